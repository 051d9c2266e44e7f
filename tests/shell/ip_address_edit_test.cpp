/*
 * Tests the four-field address box both through its own functions and by key events sent to the
 * focused widget. A field value of -1 means empty, and a box with four empty fields is blank and
 * has an empty text. The typing fixture places a plain line edit after the box, so that a test can
 * see the focus leave it.
 */
#include "shell/ip_address_edit.h"
#include "support/wait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

using tshb::test::WaitUntil;

TEST(IpAddressEdit, StartsBlankAndReportsTheEmptyText) {
    CIpAddressEdit edit;
    EXPECT_TRUE(edit.IsBlank());
    EXPECT_EQ(edit.Text(), "");
    for (int i = 0; i < CIpAddressEdit::kFields; ++i)
        EXPECT_EQ(edit.Field(i), -1) << i;
}

TEST(IpAddressEdit, SetTextFillsTheFieldsOrLeavesTheBoxBlank) {
    // Outer spaces and leading zeros are accepted, and 018 is read as decimal 18. A part above
    // 255, a part that is no number or a wrong count of parts leaves all four fields empty.
    const struct {
        const char* given;
        const char* text;
        std::array<int, 4> fields;
    } cases[] = {
        {"198.18.0.1", "198.18.0.1", {198, 18, 0, 1}},
        {"255.255.255.255", "255.255.255.255", {255, 255, 255, 255}},
        {"0.0.0.0", "0.0.0.0", {0, 0, 0, 0}},
        {" 198.18.2.3 ", "198.18.2.3", {198, 18, 2, 3}},
        {"198.018.002.3", "198.18.2.3", {198, 18, 2, 3}},
        {"", "", {-1, -1, -1, -1}},
        {"256.1.1.1", "", {-1, -1, -1, -1}},
        {"1.2.3", "", {-1, -1, -1, -1}},
        {"1.2.3.4.5", "", {-1, -1, -1, -1}},
        {"HB", "", {-1, -1, -1, -1}},
        {"a.b.c.d", "", {-1, -1, -1, -1}},
        {"1.2.3.1000", "", {-1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        CIpAddressEdit edit;
        // A valid address goes in first, so a refused text has to clear the old fields; a box that
        // merely ignored it would fail.
        edit.SetText("9.9.9.9");
        edit.SetText(c.given);
        EXPECT_EQ(edit.Text(), c.text) << c.given;
        EXPECT_EQ(edit.IsBlank(), std::string(c.text).empty()) << c.given;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(edit.Field(i), c.fields[static_cast<std::size_t>(i)]) << c.given << " " << i;
    }
}

TEST(IpAddressEdit, APartlyFilledBoxCountsItsEmptyFieldsAsZero) {
    CIpAddressEdit edit;
    edit.SetField(0, 192);
    edit.SetField(2, 7);
    EXPECT_FALSE(edit.IsBlank());
    EXPECT_EQ(edit.Text(), "192.0.7.0");
    // SetField lowers 300 to 255, whereas SetText refuses a whole address for one part that is too
    // large.
    edit.SetField(3, 300);
    EXPECT_EQ(edit.Field(3), 255);
    edit.Clear();
    EXPECT_TRUE(edit.IsBlank());
}

class IpAddressTyping : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(&edit);
        // Placed after the box, this line is where Tab goes from the last field.
        layout->addWidget(&after);
        after.setObjectName("after");
        window.show();
        window.activateWindow();
        ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
        edit.setFocus();
    }
    void TearDown() override {
        // The box and the line after it belong to the test, not to the window.
        edit.setParent(nullptr);
        after.setParent(nullptr);
    }

    // Sends each character as a press and a release. The target is looked up anew for each one, so
    // after a key that moves the focus the next character reaches the new field.
    void Type(const QString& keys) {
        for (const QChar ch : keys) {
            int key = ch.unicode();
            if (ch == '\t')
                key = Qt::Key_Tab;
            else if (ch == '\b')
                key = Qt::Key_Backspace;
            else if (ch.isLetter())
                key = ch.toUpper().unicode();
            // Tab and backspace act by key code alone; other characters also carry the text to
            // insert.
            const QString text = ch == '\t' || ch == '\b' ? QString() : QString(ch);
            // The application has no focus widget while the window is inactive, but the window
            // still remembers its own.
            QWidget* target =
                QApplication::focusWidget() ? QApplication::focusWidget() : window.focusWidget();
            ASSERT_NE(target, nullptr);
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &release);
        }
    }

    QWidget* Focused() { return window.focusWidget(); }

    QWidget window;
    CIpAddressEdit edit;
    QLineEdit after;
};

TEST_F(IpAddressTyping, DotAndTabMoveToTheNextFieldAndThreeDigitsToo) {
    // In "1..2" the second dot meets an empty field and doesn't move on, so 2 lands in the second
    // field and the last two count as 0.
    const struct {
        const char* keys;
        const char* text;
    } cases[] = {
        {"98.18.2.3", "98.18.2.3"},
        {"98\t18\t2\t3", "98.18.2.3"},
        {"198018001002", "198.18.1.2"},     // full fields move on by themselves
        {"999.1.1.1", "255.1.1.1"},         // above 255 is 255
        {"1x.2-.3 .4", "1.2.3.4"},          // only digits are taken
        {"198.018.001.002", "198.18.1.2"}, // a dot right after a full field is no extra step
        {"1..2", "1.2.0.0"},
    };
    for (const auto& c : cases) {
        edit.Clear();
        // The previous case may have ended in another field, so each one starts from the first.
        edit.FieldEdit(0)->setFocus();
        Type(c.keys);
        EXPECT_EQ(edit.Text(), c.text) << c.keys;
    }
}

TEST_F(IpAddressTyping, TabFromTheLastFieldLeavesTheBoxAndBackspaceGoesBack) {
    edit.FieldEdit(0)->setFocus();
    Type("1.2.3.4");
    EXPECT_EQ(Focused(), edit.FieldEdit(3));
    // The first backspace empties the last field; the second finds it empty and only moves back,
    // leaving the 3 in the field before it.
    Type("\b\b");
    EXPECT_EQ(edit.Field(3), -1);
    EXPECT_EQ(Focused(), edit.FieldEdit(2));
    Type("\b");
    EXPECT_EQ(edit.Text(), "1.2.0.0");
    // The focus is in the third field, now empty: 9 goes there, Tab moves on, 7 fills the last
    // field, and the final Tab leaves the box.
    Type("9\t7\t");
    EXPECT_EQ(edit.Text(), "1.2.9.7");
    EXPECT_EQ(Focused(), &after);
}

TEST(IpAddressEdit, EveryChangeIsSignalled) {
    CIpAddressEdit edit;
    int changed = 0;
    QObject::connect(&edit, &CIpAddressEdit::Changed, [&] { ++changed; });
    edit.SetText("1.2.3.4");
    // Signals come per field and not per call: four for SetText, one for SetField and four more
    // for emptying the box, 9 in total.
    EXPECT_EQ(changed, 4);
    edit.SetField(1, 9);
    EXPECT_EQ(changed, 5);
    edit.SetText("");
    EXPECT_EQ(changed, 9);
}

} // namespace
