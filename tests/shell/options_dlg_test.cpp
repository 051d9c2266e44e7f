// The Options dialog's window on the offscreen platform: what it shows for the stored settings,
// the radio buttons' show and hide rules, and what OK and Cancel store.
#include "platform/autostart.h"
#include "settings/settings_readers.h"
#include "shell/ip_address_edit.h"
#include "shell/options_dlg.h"
#include "support/wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using tshb::test::WaitUntil;

// A settings world of the test's own (the user file and the autorun entry's folder).
class OptionsDlgTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder, and both variables must point into it before the test body
    // writes a setting or builds a dialog. The name template is a writable array because mkdtemp
    // replaces the six X characters in place.
    void SetUp() override {
        char pattern[] = "/tmp/tshb-options-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (m_root / "xdg").c_str(), 1);
    }
    // This runs even when SetUp stopped early; m_root is then still empty and nothing is removed.
    // The error_code overload keeps a failed removal from throwing out of the test.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // A file that does not exist reads as an empty string, so comparing two results also notices a
    // file that has been created in between.
    std::string UserFile() const {
        std::ifstream in(m_root / "config" / "tshb" / "user.reg");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Finds a control by its object name, so id 1036 looks for "control1036". The result is null
    // when there is no such child or when it is not a T, which also makes the lookup a check of
    // the control's type.
    template <typename T> static T* Control(COptionsDlg& dlg, int id) {
        return dlg.findChild<T*>(QStringLiteral("control%1").arg(id));
    }
    static QCheckBox* Check(COptionsDlg& dlg, int id) { return Control<QCheckBox>(dlg, id); }
    static QRadioButton* Radio(COptionsDlg& dlg, int id) { return Control<QRadioButton>(dlg, id); }
    // Asks isHidden() and not isVisible(), because the children of a dialog that has not been
    // shown are all invisible, whatever the role rules did. A control that does not exist counts
    // as not shown.
    static bool Shown(COptionsDlg& dlg, int id) {
        QWidget* control = Control<QWidget>(dlg, id);
        return control != nullptr && !control->isHidden();
    }

    std::filesystem::path m_root;
};

TEST_F(OptionsDlgTest, HasEveryControlOfTheResource) {
    COptionsDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Options...");
    const std::pair<int, const char*> texts[] = {
        {1, "OK"},
        {2, "Cancel"},
        {1036, "Automaticly Run When OS boot"},
        {1037, "Add ICON to tray"},
        {1055, "Minimize window when start."},
        {1064, "Normal HB"},
        {1065, "Backup Main HB"},
        {1066, "Backup slave HB"},
        {1075, "Manually set to active when main offline"},
        {1076, "Write log information to vdxmanager.log"},
    };
    for (const auto& [id, text] : texts) {
        // QAbstractButton is the common base of the push buttons, check boxes and radio buttons,
        // so one table can cover all three kinds.
        auto* button = Control<QAbstractButton>(dlg, id);
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->text(), text) << id;
    }
    ASSERT_NE(Control<QLabel>(dlg, 1074), nullptr);
    EXPECT_EQ(Control<QLabel>(dlg, 1074)->text(), "Main Server IP:");
    ASSERT_NE(Control<CIpAddressEdit>(dlg, 1073), nullptr);
    EXPECT_TRUE(Control<QPushButton>(dlg, 1)->isDefault());
    // The dialog's own focusWidget() names the child that will take the focus, so this works
    // without showing the window.
    EXPECT_EQ(dlg.focusWidget(), Control<QWidget>(dlg, 1));
}

TEST_F(OptionsDlgTest, EveryLabelFitsItsControl) {
    COptionsDlg dlg;
    dlg.show();
    ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible(); }));
    for (QAbstractButton* button : dlg.findChildren<QAbstractButton*>()) {
        // The size hint includes the box or circle beside the text and the style's margins, so a
        // label can be too long here even if its bare text would fit.
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        EXPECT_LE(button->geometry().right(), dlg.width()) << button->text().toStdString();
    }
    // A QLabel is not a QAbstractButton and the loop above passes it by, so its text is measured
    // directly.
    auto* label = Control<QLabel>(dlg, 1074);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
}

struct RoleCase {
    const char* stored; // the "HB" line of the user file, or nullptr for none
    int checked;        // control id of the checked radio button, 0: none
    bool mainServer;
    bool manual;
    // googletest finds this friend by argument lookup and prints the row with it in failure
    // messages, instead of dumping the struct's bytes.
    friend void PrintTo(const RoleCase& c, std::ostream* os) {
        *os << "HB " << (c.stored != nullptr ? c.stored : "not stored") << ", button " << c.checked;
    }
};

class OptionsRoleTest : public OptionsDlgTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(OptionsRoleTest, StoredRoleSelectsItsButtonAndShowsItsControls) {
    const RoleCase& c = GetParam();
    if (c.stored != nullptr)
        WriteSettingNumber("HB", static_cast<std::uint32_t>(std::stoul(c.stored)));
    // The role has to be stored before this line: the dialog has taken its state from the settings
    // by the time the constructor returns.
    COptionsDlg dlg;
    for (const int id : {1064, 1065, 1066})
        EXPECT_EQ(Radio(dlg, id)->isChecked(), id == c.checked) << id;
    EXPECT_EQ(Shown(dlg, 1073), c.mainServer);
    EXPECT_EQ(Shown(dlg, 1074), c.mainServer);
    EXPECT_EQ(Shown(dlg, 1075), c.manual);
}

// A missing value acts like 0. The Main Server IP box and its label show for role 2 alone, while
// the manual check box shows for every row but role 0. The unknown role 7 therefore checks no
// button but still shows the manual check box.
INSTANTIATE_TEST_SUITE_P(Roles, OptionsRoleTest,
                         ::testing::Values(RoleCase{nullptr, 1064, false, false},
                                           RoleCase{"0", 1064, false, false},
                                           RoleCase{"1", 1065, false, true},
                                           RoleCase{"2", 1066, true, true},
                                           RoleCase{"7", 0, false, true}),
                         [](const auto& row) {
                             // Test names must be unique and made of letters and digits, so the
                             // rows become "NotStored", "Stored0", "Stored7" and so on.
                             return row.param.stored != nullptr
                                        ? "Stored" + std::string(row.param.stored)
                                        : std::string("NotStored");
                         });

TEST_F(OptionsDlgTest, RadioClicksShowAndHideWhatDependsOnThem) {
    WriteSettingNumber("HB", 1);
    WriteSettingNumber("Manual", 1);
    WriteSettingText("MainIP", "198.18.4.2");
    COptionsDlg dlg;
    // The order covers moves between the roles in both directions, and clicks 1066 twice in a row
    // to show that a click on the button already checked changes nothing.
    const struct {
        int clicked;
        bool mainServer;
        bool manual;
    } clicks[] = {{1066, true, true}, {1064, false, false}, {1065, false, true},
                  {1066, true, true}, {1066, true, true},   {1064, false, false}};
    for (const auto& c : clicks) {
        Radio(dlg, c.clicked)->click();
        EXPECT_EQ(Shown(dlg, 1073), c.mainServer) << c.clicked;
        EXPECT_EQ(Shown(dlg, 1074), c.mainServer) << c.clicked;
        EXPECT_EQ(Shown(dlg, 1075), c.manual) << c.clicked;
    }
    // Hidden controls keep what they hold, and OK stores it.
    EXPECT_TRUE(Check(dlg, 1075)->isChecked());
    EXPECT_EQ(Control<CIpAddressEdit>(dlg, 1073)->Text(), "198.18.4.2");
    dlg.accept();
    EXPECT_EQ(ReadHubRole(), 0);
    // The check box 1075 is checked and "Manual" holds 1, yet false is expected: this reader has
    // the opposite sense to the check box.
    EXPECT_FALSE(ReadAutoRedundancy());
    EXPECT_EQ(ReadMainIP(), "198.18.4.2");
}

// A check box is checked for a stored 1, not for just any value other than zero. OK then writes
// what the box shows, so a stored 5 becomes 0 even though nobody touched the control.
TEST_F(OptionsDlgTest, AFlagOfFiveShowsUncheckedAndOkStoresZero) {
    for (const char* name : {"Auto", "ShowIcon", "Min", "Manual", "Log"})
        WriteSettingNumber(name, 5);
    WriteSettingNumber("HB", 2);
    COptionsDlg dlg;
    for (const int id : {1036, 1037, 1055, 1075, 1076})
        EXPECT_FALSE(Check(dlg, id)->isChecked()) << id;
    dlg.accept();
    for (const char* name : {"Auto", "ShowIcon", "Min", "Manual", "Log"})
        EXPECT_EQ(ReadSettingNumber(name), 0u) << name;
}

TEST_F(OptionsDlgTest, OkStoresEveryControlAndTheAutorunEntry) {
    COptionsDlg dlg;
    for (const int id : {1036, 1037, 1055, 1075, 1076})
        Check(dlg, id)->click();
    Radio(dlg, 1066)->click();
    Control<CIpAddressEdit>(dlg, 1073)->SetText("198.18.9.2");
    // exec() blocks, so the click is queued first and runs once the dialog's own event loop has
    // started.
    QTimer::singleShot(0, &dlg, [&] { Control<QPushButton>(dlg, 1)->click(); });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    for (const char* name : {"Auto", "ShowIcon", "Min", "Manual", "Log"})
        EXPECT_EQ(ReadSettingNumber(name), 1u) << name;
    EXPECT_EQ(ReadHubRole(), 2);
    EXPECT_EQ(ReadMainIP(), "198.18.9.2");
    // The hub program beside this one (the window's hub, when it runs in a hub's window).
    char self[4096];
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length. A test at /b/bin/x_test expects the entry /b/bin/tshb.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    const std::string selfPath(self, static_cast<std::size_t>(n));
    EXPECT_EQ(plat::ReadAutostartEntry(), selfPath.substr(0, selfPath.rfind('/')) + "/tshb");

    // Off again: the entry stays, empty.
    COptionsDlg again;
    EXPECT_TRUE(Check(again, 1036)->isChecked());
    Check(again, 1036)->click();
    again.accept();
    EXPECT_EQ(ReadSettingNumber("Auto"), 0u);
    // An empty string means that the entry is there but holds nothing. An entry that was never
    // written has no value at all, which is what the Cancel test expects.
    EXPECT_EQ(plat::ReadAutostartEntry(), std::string());
}

// The stored 7 matches no radio button, and OK does not keep it: "no selection" is stored as -1
// would be in 32 bits.
TEST_F(OptionsDlgTest, NoRoleSelectedStoresAllBitsSet) {
    WriteSettingNumber("HB", 7);
    COptionsDlg dlg;
    dlg.accept();
    EXPECT_EQ(ReadSettingNumber("HB"), 0xFFFFFFFFu);
    // A blank Main Server IP box stores the empty text.
    EXPECT_EQ(ReadMainIP(), "");
}

TEST_F(OptionsDlgTest, CancelEscAndTheCloseBoxStoreNothing) {
    for (const int way : {0, 1, 2}) {
        WriteSettingNumber("HB", 1);
        WriteSettingNumber("Log", 1);
        WriteSettingText("MainIP", "198.18.1.2");
        COptionsDlg dlg;
        // Taken after the constructor has run, so the comparison covers just what the clicks and
        // the way of closing did.
        const std::string opened = UserFile();
        for (const int id : {1036, 1037, 1055, 1075, 1076})
            Check(dlg, id)->click();
        Radio(dlg, 1066)->click();
        Control<CIpAddressEdit>(dlg, 1073)->SetText("198.18.3.3");
        QTimer::singleShot(0, &dlg, [&] {
            if (way == 0) {
                Control<QPushButton>(dlg, 2)->click();
            } else if (way == 1) {
                // Sent straight to the dialog, so the test does not depend on which control has
                // the keyboard focus.
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&dlg, &esc);
            } else {
                dlg.close();
            }
        });
        // A guard against hanging: if the chosen way does not end exec(), this does so after five
        // seconds, and the result 99 fails the comparison with Rejected. The timer belongs to the
        // dialog and is gone with it.
        QTimer::singleShot(5000, &dlg, [&] { dlg.done(99); });
        EXPECT_EQ(dlg.exec(), QDialog::Rejected) << way;
        EXPECT_EQ(UserFile(), opened) << way;
        EXPECT_FALSE(plat::ReadAutostartEntry().has_value()) << way;
        EXPECT_EQ(ReadHubRole(), 1) << way;
    }
}

} // namespace
