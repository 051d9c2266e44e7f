/*
 * Checks the About box without a user: its texts, icon and default button, the room its labels
 * have, and the results that OK and Esc give. Widgets are looked up by object name, so renaming
 * one in the dialog breaks these tests.
 */
#include "resources/resource_ids.h"
#include "shell/about_dlg.h"
#include "support/wait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

QString TextOf(const QDialog& box, const char* name) {
    const auto* label = box.findChild<QLabel*>(name);
    // The marker makes a comparison with an expected text fail readably when the label is missing,
    // with no null pointer used.
    return label != nullptr ? label->text() : QString("<none>");
}

TEST(AboutDlg, ShowsTheTitleVersionAndOurTwoLines) {
    CAboutDlg box;
    EXPECT_EQ(box.windowTitle(), "About Me...");
    EXPECT_EQ(TextOf(box, "versionCaption"), "Vardex Manager Version ");
    // Major 4 and minor 2 printed with "%X.%X" in place of the resource's "4.2.0.1".
    EXPECT_EQ(TextOf(box, "control1079"), "4.2");
    EXPECT_EQ(CAboutDlg::VersionText(), "4.2");
    EXPECT_FALSE(TextOf(box, "aboutLine1").isEmpty());
    EXPECT_FALSE(TextOf(box, "aboutLine2").isEmpty());
    const auto* icon = box.findChild<QLabel*>("programIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    const auto* ok = box.findChild<QPushButton*>("button1");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
}

TEST(AboutDlg, EveryTextFitsItsControl) {
    CAboutDlg box;
    box.show();
    for (QLabel* label : box.findChildren<QLabel*>()) {
        // A wrapping label may be wider on one line than its control, so only single-line texts
        // are measured.
        if (label->text().isEmpty() || label->wordWrap())
            continue;
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
            << label->objectName().toStdString();
        EXPECT_LE(label->geometry().right(), box.width()) << label->objectName().toStdString();
    }
}

TEST(AboutDlg, OkAndEscCloseTheBox) {
    for (const bool viaEsc : {false, true}) {
        CAboutDlg box;
        // exec blocks until the box closes, so the input is queued first and delivered by the
        // box's own event loop.
        QTimer::singleShot(0, &box, [&] {
            if (viaEsc) {
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&box, &esc);
            } else {
                box.findChild<QPushButton*>("button1")->click();
            }
        });
        // If the input doesn't close the box, 99 does after five seconds. It equals neither
        // expected result, so the test fails instead of hanging.
        QTimer::singleShot(5000, &box, [&] { box.done(99); });
        EXPECT_EQ(box.exec(), viaEsc ? QDialog::Rejected : QDialog::Accepted) << viaEsc;
    }
}

} // namespace
