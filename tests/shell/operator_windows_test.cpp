// The event log and frames windows with the hub's own lines: each monitor line cut into its
// fields, the filters, the bounds, and the count of frames the hub could not hand over.
#include "service/frame_tap.h"
#include "shell/event_log_window.h"
#include "shell/frames_window.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Builds a line with the hub's own MonitorLine, so the parser and the windows are tested against
// the format the hub writes and not a copy of it. The time is fixed; slot, way and bytes vary.
QString Line(int slot, svc::FrameWay way, const std::vector<std::uint8_t>& bytes) {
    svc::PassedFrame frame;
    frame.timeUs = 1'700'000'000'123'456;
    frame.slot = slot;
    frame.way = way;
    // The frame points into the caller's vector and owns nothing, so the line has to be made while
    // `bytes` is alive.
    frame.bytes = bytes.data();
    frame.len = static_cast<int>(bytes.size());
    std::string line = svc::MonitorLine(frame);
    line.pop_back(); // its break
    return QString::fromStdString(line);
}

// Takes each frame to text and back: Line writes it, ParseMonitorLine cuts it up, and the fields
// must match what went in.
TEST(MonitorLine, EveryKindOfFrameIsCutIntoItsFields) {
    struct Case {
        int slot;
        svc::FrameWay way;
        std::vector<std::uint8_t> bytes;
        const char* slotText;
        const char* direction;
        int address;
        int code;
    };
    // In each case the address is the frame's second byte and the code its third: 02 0C 1B ...
    // gives address 12 and code 0x1B. The slot is given separately, so kHubItself reads "hub" and
    // kNoSlot reads "-" whatever the address byte holds.
    const Case cases[] = {
        {3, svc::FrameWay::kAppToUnit, {0x02, 0x03, 0x41, 0x03}, "3", "app->unit", 3, 0x41},
        {12,
         svc::FrameWay::kUnitToApp,
         {0x02, 0x0C, 0x1B, 0x02, 0x41, 0x42, 0x03},
         "12",
         "unit->app",
         12,
         0x1B},
        {svc::FrameTap::kHubItself,
         svc::FrameWay::kAppToHub,
         {0x02, 0x8A, 0x43, 0x03},
         "hub",
         "app->hub",
         0x8A,
         0x43},
        {svc::FrameTap::kHubItself,
         svc::FrameWay::kHubReply,
         {0x02, 0x8A, 0x11, 0x80, 0x03},
         "hub",
         "hub reply",
         0x8A,
         0x11},
        {16, svc::FrameWay::kHubPoll, {0x02, 0x8A, 0x2A, 0x03}, "16", "HB7000 poll", 0x8A, 0x2A},
        {svc::FrameTap::kNoSlot,
         svc::FrameWay::kUnitToApp,
         {0x02, 0xFF, 0x10, 0x03},
         "-",
         "unit->app",
         0xFF,
         0x10},
    };
    for (const Case& c : cases) {
        const QString line = Line(c.slot, c.way, c.bytes);
        SCOPED_TRACE(line.toStdString());
        const auto frame = ParseMonitorLine(line);
        // Stops the test here, as the lines below dereference the optional.
        ASSERT_TRUE(frame.has_value());
        // Only the width of the time is pinned, not its value.
        EXPECT_EQ(frame->time.size(), 15);
        EXPECT_EQ(frame->slot, QString::fromLatin1(c.slotText));
        EXPECT_EQ(frame->direction, QString::fromLatin1(c.direction));
        EXPECT_EQ(frame->length, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(frame->address, c.address);
        EXPECT_EQ(frame->code, c.code);
        // One piece per byte holds only with single spaces and none at the end: "02 03 41 03"
        // splits into 4.
        EXPECT_EQ(frame->bytes.split(QLatin1Char(' ')).size(), static_cast<int>(c.bytes.size()));
        // The two kinds of line must exclude each other, or a frame would also be counted as a
        // loss.
        EXPECT_FALSE(ParseLostLine(line).has_value());
    }
    const QString lost = QString::fromStdString(svc::LostLine(1'700'000'000'000'000, 1234));
    EXPECT_EQ(ParseLostLine(lost.trimmed()), 1234u);
    EXPECT_FALSE(ParseMonitorLine(lost.trimmed()).has_value());
}

// One window runs through all the steps, so each filter, row and count carries over to the next
// step.
TEST(FramesWindow, FiltersBySlotAndDirectionAndCountsWhatTheHubDropped) {
    CFramesWindow window;
    window.AddMonitorLine(Line(3, svc::FrameWay::kAppToUnit, {0x02, 0x03, 0x41, 0x03}));
    window.AddMonitorLine(Line(4, svc::FrameWay::kAppToUnit, {0x02, 0x04, 0x42, 0x03}));
    window.AddMonitorLine(Line(4, svc::FrameWay::kUnitToApp, {0x02, 0x04, 0x43, 0x03}));
    // Three rows have two breaks between them; the last row has none after it.
    EXPECT_EQ(window.ShownText().count(QLatin1Char('\n')), 2);
    EXPECT_TRUE(window.ShownText().contains(QStringLiteral("\t3\tapp->unit\t3\t65 'A'\t\t4\t")));

    window.SetSlotFilter(4);
    EXPECT_FALSE(window.ShownText().contains(QStringLiteral("02 03 41 03")));
    EXPECT_EQ(window.ShownText().count(QLatin1Char('\n')), 1);
    // The filters add up: of slot 4's two rows only the one from the unit is left. An empty text
    // would also split into one piece, so the row's bytes are checked too.
    window.SetDirectionFilter(QStringLiteral("unit->app"));
    EXPECT_EQ(window.ShownText().split(QLatin1Char('\n')).size(), 1);
    EXPECT_TRUE(window.ShownText().endsWith(QStringLiteral("02 04 43 03")));

    // Paused, new frames wait; they come when it goes on.
    window.SetPaused(true);
    // This frame passes both filters, so only the pause can keep it out.
    window.AddMonitorLine(Line(4, svc::FrameWay::kUnitToApp, {0x02, 0x04, 0x44, 0x03}));
    EXPECT_FALSE(window.ShownText().contains(QStringLiteral("02 04 44 03")));
    window.SetPaused(false);
    EXPECT_TRUE(window.ShownText().contains(QStringLiteral("02 04 44 03")));

    window.AddMonitorLine(
        QString::fromStdString(svc::LostLine(1'700'000'000'000'000, 7)).trimmed());
    window.AddMonitorLine(
        QString::fromStdString(svc::LostLine(1'700'000'000'000'000, 5)).trimmed());
    // The losses are summed, 7 + 5, and the note is shown although both filters are still set.
    EXPECT_EQ(window.NotShown(), 12u);
    EXPECT_TRUE(window.ShownText().endsWith(
        QStringLiteral("12 frames were not shown: the window did not keep up")));

    // The filters come off first, since the frames added next, slot 5 towards the unit, match
    // neither.
    window.SetSlotFilter(-1);
    window.SetDirectionFilter(QString());
    for (int i = 0; i < CFramesWindow::kMaxRows + 10; ++i)
        window.AddMonitorLine(Line(5, svc::FrameWay::kAppToUnit, {0x02, 0x05, 0x41, 0x03}));
    // kMaxRows rows have kMaxRows - 1 breaks between them, and the note about the 12 lost frames
    // adds one more.
    EXPECT_EQ(window.ShownText().count(QLatin1Char('\n')), CFramesWindow::kMaxRows);
}

TEST(EventLogWindow, FiltersBySlotAndKeepsItsLastLines) {
    CEventLogWindow window;
    window.AddLine(QStringLiteral("10:00:00 01-04-2027 Server accept user application connection"));
    window.AddLine(QStringLiteral("10:00:01 01-04-2027 Address:#03 Connected"));
    window.AddLine(QStringLiteral("10:00:02 01-04-2027 Address:#13 Connection closed"));
    // The slot is read from "Address:#13" as well as from "slot 7"; a line with neither gives -1,
    // and the digits of "HB7000" are not taken for a slot.
    EXPECT_EQ(EventLogSlot(QStringLiteral("10:00:02 01-04-2027 Address:#13 Connected")), 13);
    EXPECT_EQ(EventLogSlot(QStringLiteral("10:00:02 01-04-2027 Exit VDXManager")), -1);
    EXPECT_EQ(EventLogSlot(QStringLiteral("10:00:02 01-04-2027 tshb: slot 7 link down")), 7);
    EXPECT_EQ(EventLogSlot(QStringLiteral("10:00:02 01-04-2027 tshb: HB7000 link down")), -1);
    window.SetSlotFilter(13);
    EXPECT_EQ(window.ShownText(),
              QStringLiteral("10:00:02 01-04-2027 Address:#13 Connection closed"));
    window.AddLine(QStringLiteral("10:00:03 01-04-2027 Address:#03 Connection closed"));
    EXPECT_FALSE(window.ShownText().contains(QStringLiteral("#03")));
    window.SetSlotFilter(-1);
    // The line added under the filter was hidden, not dropped: 3 + 1 lines are back.
    EXPECT_EQ(window.ShownText().split(QLatin1Char('\n')).size(), 4);
    // Exactly enough new lines to fill the window, which pushes out all four earlier ones, #13
    // among them.
    for (std::size_t i = 0; i < CEventLogWindow::kMaxLines; ++i)
        window.AddLine(QStringLiteral("10:00:04 01-04-2027 Address:#05 Connected"));
    const QStringList lines = window.ShownText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), static_cast<int>(CEventLogWindow::kMaxLines));
    EXPECT_FALSE(window.ShownText().contains(QStringLiteral("#13")));
}

} // namespace

namespace {

// Both windows keep their size and place in the window program's settings, for the next time.
TEST(OperatorWindows, RememberTheirSizeAndPlace) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Has to come before the windows are made, as it does not affect QSettings objects that
    // already exist. It holds for the whole process, so later tests in this program keep this
    // path.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    const QRect placed(140, 90, 700, 420);
    {
        // The inner block destroys the first pair, so the second can know the geometry only from
        // the stored settings.
        CEventLogWindow log;
        CFramesWindow frames;
        for (QWidget* window : {static_cast<QWidget*>(&log), static_cast<QWidget*>(&frames)}) {
            window->setGeometry(placed);
            window->show();
            window->hide();
        }
    }
    CEventLogWindow log;
    CFramesWindow frames;
    log.Present();
    frames.Present();
    EXPECT_EQ(log.geometry(), placed);
    EXPECT_EQ(frames.geometry(), placed);
    // Shows that the settings went to the temporary directory and not to the user's own.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("tshb/tshb-window.conf"))));
}

} // namespace
