// The IP Setting dialog through the controller and its real status window on the offscreen
// platform: menu command 32771 freezes the controller and opens the dialog below the window,
// what it loads and saves, Escape, Clear IP and Cancel, and its automatic scan of a test host's
// /24 (the only range any test here scans).
#include "addressing/ping.h"
#include "addressing/scan_address.h"
#include "hub_window_fixture.h"
#include "platform/reg_file.h"
#include "resources/resource_ids.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "settings/settings_readers.h"
#include "shell/ip_address_edit.h"
#include "shell/ip_map_dlg.h"
#include "support/netns.h"
#include "support/wait.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

constexpr int kUp = res::kIconUnitUp;
constexpr int kDown = res::kIconUnitDown;

// Answers the next message box with `answer`, keeping its caption and text.
class BoxAnswer final {
public:
    explicit BoxAnswer(QMessageBox::StandardButton answer) {
        QObject::connect(&m_poll, &QTimer::timeout, [this, answer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                caption = box->windowTitle().toStdString();
                text = box->text().toStdString();
                buttons = box->standardButtons();
                m_poll.stop();
                box->button(answer)->click();
            } else if (++m_polls > 500) {
                m_poll.stop();
            }
        });
        m_poll.start(10);
    }
    std::string caption;
    std::string text;
    QMessageBox::StandardButtons buttons;

private:
    QTimer m_poll;
    int m_polls = 0;
};

class IpMapDlgTest : public HubWindowFixture {
protected:
    std::filesystem::path SettingsFile() const { return m_dir / "config" / "tshb" / "user.reg"; }
    std::string SettingsText() const {
        std::ifstream in(SettingsFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The values under the settings key, as the file holds them now.
    std::map<std::string, std::string> StoredTexts() const {
        std::map<std::string, std::string> values;
        const auto file = plat::RegFile::Parse(SettingsText());
        if (!file)
            return values;
        if (const auto* key = file->FindKey("HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB"))
            for (const plat::RegFileValue& v : key->values)
                if (!v.data.empty())
                    values[v.name] = std::string(v.data.begin(), v.data.end() - 1);
        return values;
    }

    // Menu command 32771, "&IP -> RU#".
    CIPMapDlg* OpenFromMenu() {
        for (QAction* action : m_window->findChildren<QAction*>())
            if (action->data().toInt() == res::kCmdIpSetting) {
                action->trigger();
                break;
            }
        return m_window->IpMapDialog();
    }
    template <typename T> static T* Control(CIPMapDlg& dlg, int id) {
        return dlg.findChild<T*>(QStringLiteral("control%1").arg(id));
    }
    static QPushButton* Button(CIPMapDlg& dlg, int id) { return Control<QPushButton>(dlg, id); }
    static QCheckBox* RU7k(CIPMapDlg& dlg, int slot) {
        return Control<QCheckBox>(dlg, CIPMapDlg::kCheckIdFirst + slot);
    }
    static CIpAddressEdit* IpBox(CIPMapDlg& dlg, int slot) {
        return Control<CIpAddressEdit>(dlg, CIPMapDlg::kIpBoxIds[static_cast<std::size_t>(slot)]);
    }
    static CIpAddressEdit* Box(CIPMapDlg& dlg, int id) { return Control<CIpAddressEdit>(dlg, id); }
    bool WaitDestroyed() {
        return WaitUntil([&] { return m_window->IpMapDialog() == nullptr; });
    }
    // expectedPrefix: the local address's prefix before the dialog opens; prefixNow, when given,
    // the prefix once it is open (the dialog may have taken that one if the machine's interfaces
    // changed meanwhile).
    void CheckFirstOpening(const std::string& listenAddress, const std::string& expectedPrefix,
                           const std::function<std::string()>& prefixNow = {});
};

TEST_F(IpMapDlgTest, MenuCommandFreezesTheStatusWindowUntilTheDialogCloses) {
    // Unit 0 up before the dialog opens.
    rusim::UnitSim unit(rusim::UnitConfig{.address = "127.0.195.10", .unitNumber = 0});
    ASSERT_TRUE(unit.Start());
    WriteSettingText("RU0", "127.0.195.10");
    StartHub("127.0.195.1");
    ASSERT_TRUE(WaitUntil([&] { return m_window->SlotIcon(0) == kUp; }, 10s));
    m_window->move(40, 30);

    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(m_dlg->IsFrozen());
    // Directly below the status window.
    EXPECT_EQ(dlg->frameGeometry().left(), m_window->frameGeometry().left());
    EXPECT_EQ(dlg->frameGeometry().top(), m_window->frameGeometry().bottom() + 1);
    // The link closes, but the status window shows the states copied at opening, and no new
    // link is made while frozen.
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetLink(0) == nullptr; }));
    SpinFor(1500ms);
    EXPECT_EQ(m_dlg->GetLink(0), nullptr);
    EXPECT_EQ(m_window->SlotIcon(0), kUp);
    EXPECT_EQ(m_window->SlotIcon(5), kDown);

    // A click on slot 5's RU7k box previews it as a unit, and shows "Connect to HB7000".
    RU7k(*dlg, 5)->click();
    EXPECT_EQ(m_window->SlotIcon(5), kUp);
    EXPECT_EQ(m_window->SlotIcon(0), kUp);
    EXPECT_TRUE(IpBox(*dlg, 5)->isHidden());
    EXPECT_FALSE(Control<QLabel>(*dlg, CIPMapDlg::kLabelIdFirst + 5)->isHidden());

    // The dialog follows the status window.
    m_window->move(60, 50);
    ASSERT_TRUE(
        WaitUntil([&] { return dlg->frameGeometry().left() == m_window->frameGeometry().left(); }));
    EXPECT_EQ(dlg->frameGeometry().top(), m_window->frameGeometry().bottom() + 1);

    // Cancel: the live states again, and the link comes back.
    Button(*dlg, CIPMapDlg::kIdCancel)->click();
    EXPECT_FALSE(m_dlg->IsFrozen());
    EXPECT_EQ(m_window->SlotIcon(5), kDown);
    EXPECT_TRUE(WaitDestroyed());
    EXPECT_TRUE(WaitUntil([&] { return m_window->SlotIcon(0) == kUp; }, 10s));
    EXPECT_EQ(ReadSettingText("RU5"), "");
}

TEST_F(IpMapDlgTest, TheSlotsTheHb7000ReportsShowInThePreview) {
    // Unit 6 behind the HB7000; unit 2 has an address of its own, and the HB7000 reports it too.
    rusim::HubSim hb7000(rusim::HubConfig{.address = "127.0.195.80"});
    hb7000.SetUnitState(2, rusim::kHubUnitOnline);
    hb7000.SetUnitState(6, rusim::kHubUnitOnline);
    ASSERT_TRUE(hb7000.Start());
    WriteSettingText("RU2", "127.0.195.82");
    WriteSettingText("RU6", "HB");
    WriteSettingText("HBIP", "127.0.195.80");
    StartHub("127.0.195.8");
    ASSERT_TRUE(WaitUntil([&] { return m_window->SlotIcon(2) == res::kIconUnitSeenByHub; }, 10s));

    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->HubReportedSlots(), (std::vector<std::uint16_t>{2, 6}));
    EXPECT_EQ(m_window->SlotIcon(2), res::kIconUnitSeenByHub);
    // The first recomputation (a click on slot 9's box, and again to undo it).
    RU7k(*dlg, 9)->click();
    EXPECT_EQ(m_window->SlotIcon(9), kUp);
    RU7k(*dlg, 9)->click();
    EXPECT_EQ(m_window->SlotIcon(9), kDown);
    EXPECT_EQ(m_window->SlotIcon(2), res::kIconUnitSeenByHub);
    EXPECT_EQ(m_window->SlotIcon(6), kUp);
    // An address typed into slot 6's place once it is unchecked: its own address, reported too.
    RU7k(*dlg, 6)->click();
    IpBox(*dlg, 6)->SetText("127.0.195.86");
    EXPECT_EQ(m_window->SlotIcon(6), res::kIconUnitSeenByHub);
}

TEST_F(IpMapDlgTest, OpeningNearTheWorkAreasBottomMovesTheStatusWindowUpFirst) {
    StartHub("127.0.195.7");
    ASSERT_TRUE(WaitUntil([&] { return m_window->isVisible(); }));
    const QRect work = m_window->screen()->availableGeometry();
    m_window->move(70, work.height() - m_window->frameGeometry().height() - 10);
    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    const QRect main = m_window->frameGeometry();
    EXPECT_EQ(main.left(), 70);
    EXPECT_EQ(main.top() + main.height() + dlg->frameGeometry().height(), work.height());
    EXPECT_EQ(dlg->frameGeometry().top(), main.bottom() + 1);
    EXPECT_EQ(dlg->frameGeometry().left(), main.left());
}

// The first opening on an empty store: every entry empty, the twenty values created with the
// empty text, and the scan range of this computer's network (nothing when it has no address on
// a network: a box cannot hold a bare "0").
void IpMapDlgTest::CheckFirstOpening(const std::string& listenAddress,
                                     const std::string& expectedPrefix,
                                     const std::function<std::string()>& prefixNow) {
    StartHub(listenAddress);
    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    const IpMapFields fields = dlg->Fields();
    const auto rangeFrom = [](const std::string& prefix) {
        return prefix.empty() ? std::string() : prefix + "0";
    };
    const std::string later = prefixNow ? prefixNow() : expectedPrefix;
    const std::string& prefix = fields.from == rangeFrom(later) ? later : expectedPrefix;
    EXPECT_EQ(fields.entries, SlotEntries{});
    EXPECT_EQ(fields.hubIp, "");
    EXPECT_EQ(fields.from, rangeFrom(prefix));
    EXPECT_EQ(fields.to, prefix.empty() ? "" : prefix + "255");
    std::map<std::string, std::string> expected;
    for (int slot = 0; slot < 16; ++slot)
        expected["RU" + std::to_string(slot)] = "";
    expected["HBIP"] = expected["CheckStart"] = expected["CheckEnd"] = "";
    std::map<std::string, std::string> stored = StoredTexts();
    std::erase_if(stored, [&](const auto& v) { return !expected.contains(v.first); });
    EXPECT_EQ(stored, expected);
    // A default range differs from the stored empty texts: Save and Exit writes it.
    EXPECT_EQ(dlg->HasChanges(), !prefix.empty());
    Button(*dlg, CIPMapDlg::kIdSaveAndExit)->click();
    EXPECT_EQ(ReadSettingText("CheckStart"), fields.from);
    EXPECT_EQ(ReadSettingText("CheckEnd"), fields.to);
    EXPECT_FALSE(m_dlg->IsFrozen());
    EXPECT_TRUE(WaitDestroyed());
}

// Whatever this machine's network and host name are.
TEST_F(IpMapDlgTest, FirstOpeningOnAnEmptyStoreTakesThisComputersRangeAndCreatesTheValues) {
    // Tests beside this one add and remove test-host interfaces on a shared test machine: an
    // address that changed while the dialog opened may be the one it took.
    const std::string local = LocalAddress();
    EXPECT_FALSE(local.starts_with("127.")) << local;
    CheckFirstOpening("127.0.195.2", AddressPrefix(local),
                      [] { return AddressPrefix(LocalAddress()); });
}

// On a test host whose one network is the veth pair with its default route: the range is that
// network's, not the loopback network that the host name may resolve to.
TEST_F(IpMapDlgTest, FirstOpeningOnATestHostTakesTheRangeOfItsDefaultRoute) {
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    std::string why;
    const auto ns = NetNs::Create(&why);
    ASSERT_NE(ns, nullptr) << why;
    ASSERT_TRUE(ns->AddDefaultRoute());
    const auto inside = ns->EnterOnThisThread();
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(LocalAddress(), ns->Address());
    CheckFirstOpening("127.0.195.12", AddressPrefix(ns->Address()));
}

TEST_F(IpMapDlgTest, SaveAndExitWritesOnlyWhenSomethingDiffersAndTheHubTakesItOver) {
    WriteSettingText("RU1", "127.0.195.21");
    WriteSettingText("RU2", "HB");
    WriteSettingText("HBIP", "127.0.195.30");
    WriteSettingText("CheckStart", "198.18.9.1");
    WriteSettingText("CheckEnd", "198.18.9.40");
    StartHub("127.0.195.3");

    // Right after opening nothing differs: nothing is written.
    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->EntryText(1), "127.0.195.21");
    EXPECT_EQ(dlg->EntryText(2), "HB");
    EXPECT_TRUE(IpBox(*dlg, 2)->isHidden());
    EXPECT_FALSE(dlg->HasChanges());
    const std::string before = SettingsText();
    Button(*dlg, CIPMapDlg::kIdSaveAndExit)->click();
    EXPECT_EQ(SettingsText(), before);
    EXPECT_FALSE(m_dlg->IsFrozen());
    ASSERT_TRUE(WaitDestroyed());

    // Another program changed RU4 meanwhile; the dialog shows it, and a change of the To box
    // alone saves every value and has the hub take RU4 over too.
    WriteSettingText("RU4", "127.0.195.24");
    EXPECT_EQ(m_dlg->GetUnitAddress(4), "");
    dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->EntryText(4), "127.0.195.24");
    Box(*dlg, CIPMapDlg::kIdTo)->SetText("198.18.9.50");
    // Slot 6 behind the HB7000, slot 1 checked and unchecked again: its address stays.
    RU7k(*dlg, 6)->click();
    RU7k(*dlg, 1)->click();
    EXPECT_EQ(dlg->EntryText(1), "HB");
    RU7k(*dlg, 1)->click();
    EXPECT_TRUE(dlg->HasChanges());
    Button(*dlg, CIPMapDlg::kIdSaveAndExit)->click();
    EXPECT_EQ(ReadSettingText("CheckEnd"), "198.18.9.50");
    EXPECT_EQ(ReadSettingText("RU6"), "HB");
    EXPECT_EQ(ReadSettingText("RU1"), "127.0.195.21");
    EXPECT_EQ(m_dlg->GetUnitAddress(4), "127.0.195.24");
    EXPECT_EQ(m_dlg->GetUnitAddress(6), "HB");
    EXPECT_TRUE(WaitDestroyed());
}

TEST_F(IpMapDlgTest, EscapeHidesTheDialogAndReopeningKeepsItsCheckedBoxes) {
    WriteSettingText("RU3", "127.0.195.43");
    StartHub("127.0.195.4");
    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    RU7k(*dlg, 3)->click(); // not saved
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(dlg, &escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(m_dlg->IsFrozen());
    SpinFor(50ms);
    ASSERT_EQ(m_window->IpMapDialog(), dlg); // only hidden

    // Reopened: the same dialog, slot 3 still checked, so its stored address goes to the first
    // free slot.
    ASSERT_EQ(OpenFromMenu(), dlg);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(m_dlg->IsFrozen());
    EXPECT_EQ(dlg->EntryText(3), "HB");
    EXPECT_EQ(dlg->EntryText(0), "127.0.195.43");

    // The close box is Escape's twin.
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(m_dlg->IsFrozen());
    SpinFor(50ms);
    EXPECT_EQ(m_window->IpMapDialog(), dlg);
    EXPECT_EQ(ReadSettingText("RU3"), "127.0.195.43");
}

TEST_F(IpMapDlgTest, ClearIpAsksFirstAndCancelThenLeavesTheStoreAsItWas) {
    WriteSettingText("RU1", "127.0.195.51");
    WriteSettingText("RU2", "HB");
    WriteSettingText("HBIP", "127.0.195.60");
    StartHub("127.0.195.5");
    CIPMapDlg* dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);

    {
        BoxAnswer no(QMessageBox::No);
        Button(*dlg, CIPMapDlg::kIdClearIp)->click();
        EXPECT_EQ(no.caption, "Message");
        EXPECT_EQ(no.text, "Do you want clear all IP text box?");
        EXPECT_EQ(no.buttons, QMessageBox::Yes | QMessageBox::No);
    }
    EXPECT_EQ(dlg->EntryText(1), "127.0.195.51");
    {
        BoxAnswer yes(QMessageBox::Yes);
        Button(*dlg, CIPMapDlg::kIdClearIp)->click();
        EXPECT_EQ(yes.text, "Do you want clear all IP text box?");
    }
    EXPECT_EQ(dlg->Fields().entries, SlotEntries{});
    EXPECT_EQ(dlg->Fields().hubIp, "");
    EXPECT_FALSE(IpBox(*dlg, 2)->isHidden());
    EXPECT_TRUE(m_dlg->IsFrozen());

    const std::string before = SettingsText();
    Button(*dlg, CIPMapDlg::kIdCancel)->click();
    EXPECT_EQ(SettingsText(), before);
    EXPECT_FALSE(m_dlg->IsFrozen());
    ASSERT_TRUE(WaitDestroyed());

    // A new dialog with the stored entries.
    dlg = OpenFromMenu();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->EntryText(1), "127.0.195.51");
    EXPECT_EQ(dlg->EntryText(2), "HB");
    EXPECT_EQ(dlg->Fields().hubIp, "127.0.195.60");
}

// ---- the automatic scan, of a test host's /24 only ---------------------------------------------

class IpMapScanTest : public IpMapDlgTest {
protected:
    void SetUp() override {
        IpMapDlgTest::SetUp();
        if (!NetNs::Available())
            GTEST_SKIP() << NetNs::kUnavailableReason;
        if (!CPing::LoadIcmp())
            GTEST_SKIP() << "no ICMP echo on this machine";
        std::string why;
        m_ns = NetNs::Create(&why);
        ASSERT_NE(m_ns, nullptr) << why;
        // Unit 2 at .10, an HB7000 at .12 with unit 4 online.
        for (const int hostByte : {10, 12})
            ASSERT_TRUE(m_ns->AddAddress(m_ns->AddressAt(hostByte)));
        bool started = false;
        ASSERT_TRUE(m_ns->RunInside([&] {
            m_unit = std::make_unique<rusim::UnitSim>(
                rusim::UnitConfig{.address = m_ns->AddressAt(10), .unitNumber = 2});
            m_hb7000 =
                std::make_unique<rusim::HubSim>(rusim::HubConfig{.address = m_ns->AddressAt(12)});
            m_hb7000->SetUnitState(4, rusim::kHubUnitOnline);
            started = m_unit->Start() && m_hb7000->Start();
        }));
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        IpMapDlgTest::TearDown();
        m_unit.reset();
        m_hb7000.reset();
        m_ns.reset();
    }

    // The dialog with the test host's /24 as its range.
    CIPMapDlg* OpenOnTestHost() {
        WriteSettingText("CheckStart", m_ns->AddressAt(1));
        WriteSettingText("CheckEnd", m_ns->AddressAt(254));
        WriteSettingText("RU9", "127.0.195.99"); // cleared by the scan
        StartHub("127.0.195.6");
        CIPMapDlg* dlg = OpenFromMenu();
        if (dlg != nullptr) {
            EXPECT_EQ(dlg->Fields().from, m_ns->AddressAt(1));
            EXPECT_EQ(dlg->Fields().to, m_ns->AddressAt(254));
        }
        return dlg;
    }

    // Presses Auto Check, answers the confirmation with Yes and, once the scan runs, calls
    // duringScan; returns when the handler has.
    void RunAutoCheck(CIPMapDlg& dlg, const std::function<void()>& duringScan) {
        BoxAnswer yes(QMessageBox::Yes);
        QTimer poll;
        int polls = 0;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!yes.text.empty() && dlg.IsScanning()) {
                poll.stop();
                EXPECT_EQ(Button(dlg, CIPMapDlg::kIdAutoCheck)->text(), "Stop");
                EXPECT_FALSE(Control<QProgressBar>(dlg, CIPMapDlg::kIdProgress)->isHidden());
                if (duringScan)
                    duringScan();
            } else if (++polls > 1000) {
                poll.stop();
            }
        });
        poll.start(5);
        Button(dlg, CIPMapDlg::kIdAutoCheck)->click();
        EXPECT_EQ(yes.caption, "Confirm");
        EXPECT_EQ(yes.text, ScanConfirmationText());
    }

    std::unique_ptr<NetNs> m_ns;
    std::unique_ptr<rusim::UnitSim> m_unit;
    std::unique_ptr<rusim::HubSim> m_hb7000;
};

TEST_F(IpMapScanTest, AutoCheckFillsTheEntriesAndThePreviewWhileTheDialogStaysLive) {
    CIPMapDlg* dlg = OpenOnTestHost();
    ASSERT_NE(dlg, nullptr);
    bool sawScan = false;
    RunAutoCheck(*dlg, [&] {
        sawScan = true;
        // Every other slot shows "no unit" while the scan runs.
        EXPECT_EQ(m_window->SlotIcon(9), kDown);
    });
    EXPECT_TRUE(sawScan);
    EXPECT_FALSE(dlg->IsScanning());
    EXPECT_EQ(Button(*dlg, CIPMapDlg::kIdAutoCheck)->text(), "Auto Check");
    EXPECT_TRUE(Control<QProgressBar>(*dlg, CIPMapDlg::kIdProgress)->isHidden());
    EXPECT_EQ(dlg->EntryText(2), m_ns->AddressAt(10));
    EXPECT_EQ(dlg->EntryText(4), "HB");
    EXPECT_EQ(dlg->EntryText(9), "");
    EXPECT_EQ(dlg->Fields().hubIp, m_ns->AddressAt(12));
    EXPECT_TRUE(m_dlg->IsFrozen());
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(m_window->SlotIcon(slot), slot == 2 || slot == 4 ? kUp : kDown) << slot;
    // The scan writes nothing; Save and Exit does.
    EXPECT_EQ(ReadSettingText("RU2"), "");
    Button(*dlg, CIPMapDlg::kIdSaveAndExit)->click();
    EXPECT_EQ(ReadSettingText("RU2"), m_ns->AddressAt(10));
    EXPECT_EQ(ReadSettingText("RU4"), "HB");
    EXPECT_EQ(ReadSettingText("RU9"), "");
    EXPECT_EQ(ReadSettingText("HBIP"), m_ns->AddressAt(12));
}

TEST_F(IpMapScanTest, SaveAndExitDuringAScanWaitsForItAndSavesWhatItFound) {
    CIPMapDlg* dlg = OpenOnTestHost();
    ASSERT_NE(dlg, nullptr);
    RunAutoCheck(*dlg, [&] {
        Button(*dlg, CIPMapDlg::kIdSaveAndExit)->click();
        // Not closed yet: the scan first stops.
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_TRUE(m_dlg->IsFrozen());
    });
    // The results found until the stop are placed and saved, then the dialog goes.
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(m_dlg->IsFrozen());
    EXPECT_EQ(ReadSettingText("RU9"), "");
    EXPECT_EQ(ReadSettingText("CheckStart"), m_ns->AddressAt(1));
    EXPECT_TRUE(WaitDestroyed());
}

TEST_F(IpMapScanTest, StopEndsTheScanAndTheDialogStaysOpen) {
    CIPMapDlg* dlg = OpenOnTestHost();
    ASSERT_NE(dlg, nullptr);
    RunAutoCheck(*dlg, [&] { Button(*dlg, CIPMapDlg::kIdAutoCheck)->click(); });
    EXPECT_FALSE(dlg->IsScanning());
    EXPECT_EQ(Button(*dlg, CIPMapDlg::kIdAutoCheck)->text(), "Auto Check");
    EXPECT_TRUE(Control<QProgressBar>(*dlg, CIPMapDlg::kIdProgress)->isHidden());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(m_dlg->IsFrozen());
    EXPECT_EQ(dlg->EntryText(9), ""); // cleared when the scan began
}

TEST_F(IpMapScanTest, TheHubsExitStopsTheScan) {
    CIPMapDlg* dlg = OpenOnTestHost();
    ASSERT_NE(dlg, nullptr);
    bool ended = false;
    QObject::connect(m_dlg.get(), &CTSHBDlg::Ended, [&] { ended = true; });
    RunAutoCheck(*dlg, [&] { m_dlg->OnMenuExit(); });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(dlg->IsScanning());
    EXPECT_FALSE(dlg->isVisible());
}

} // namespace
} // namespace tshb::test
