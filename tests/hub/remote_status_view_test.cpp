// The hub's side of a window in a process of its own: the messages on the socket, a window that
// attaches late and gets the whole state, a window that stops reading and never holds the hub up
// (the queue stays bounded, and the whole state follows once it reads again), and the window's
// commands as the controller takes them.
#include "hub/recording_hub.h"
#include "hub/remote_status_view.h"
#include "service/window_protocol.h"
#include "support/wait.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using winproto::Message;
using winproto::ViewState;

TEST(WindowProtocol, TextsAndNumbersSurviveTheLine) {
    for (const std::string text :
         {"", "Vardex Manager", "a\nb", "back\\slash\\n", "\r\n\\", "trailing \\", "  spaces  "}) {
        const std::string line = winproto::EncodeText("notice", text);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << text;
        const Message message = winproto::Decode(std::string_view(line).substr(0, line.size() - 1));
        EXPECT_EQ(message.verb, "notice");
        EXPECT_EQ(winproto::UnescapeText(message.rest), text);
    }
    struct Case {
        const char* text;
        std::size_t max;
        std::optional<std::vector<int>> want;
    };
    const std::vector<Case> cases = {
        {"1 2 3", 16, std::vector<int>{1, 2, 3}},
        {"", 16, std::vector<int>{}},
        {" 7  8 ", 16, std::vector<int>{7, 8}},
        {"1 x", 16, std::nullopt},
        {"12a", 16, std::nullopt},
        {"1 2 3", 2, std::nullopt},
        {"99999999999", 16, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winproto::ParseInts(c.text, c.max), c.want) << c.text;
}

TEST(WindowProtocol, LinesSplitAcrossReadsAndAnOverlongLineFails) {
    winproto::LineReader reader;
    std::string line;
    reader.Append("slot 1 14", 9);
    EXPECT_FALSE(reader.Next(line));
    reader.Append("4\ntitle x\nsh", 12);
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "slot 1 144");
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "title x");
    EXPECT_FALSE(reader.Next(line));
    reader.Append("ow normal\n", 10);
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "show normal");

    winproto::LineReader flooded;
    const std::string junk(winproto::kMaxLine + 1, 'x');
    flooded.Append(junk.data(), junk.size());
    EXPECT_FALSE(flooded.Next(line));
    EXPECT_TRUE(flooded.Failed());
}

TEST(WindowProtocol, TheWholeStateRebuildsItself) {
    ViewState state;
    for (int slot = 0; slot < winproto::kSlots; ++slot)
        state.icons[static_cast<std::size_t>(slot)] = 144 + slot % 3;
    state.title = "Vardex Manager - Main\nOnline";
    state.show = winproto::Show::kMinimized;
    state.tray = winproto::Tray::kHidden;
    winproto::LineReader reader;
    const std::string encoded = winproto::EncodeState(state);
    reader.Append(encoded.data(), encoded.size());
    ViewState rebuilt;
    std::string line;
    while (reader.Next(line)) {
        const Message message = winproto::Decode(line);
        if (message.verb != "full") {
            EXPECT_TRUE(winproto::ApplyToState(message, rebuilt)) << line;
        }
    }
    EXPECT_EQ(rebuilt, state);
}

// The window's end of a socket pair: reads only when told to, and keeps what it was told.
class WindowEnd {
public:
    explicit WindowEnd(int fd) : m_fd(fd) {}
    ~WindowEnd() { ::close(m_fd); }
    // Reads everything the socket holds now.
    bool ReadAvailable() {
        char buffer[8192];
        bool any = false;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return any;
            any = true;
            m_reader.Append(buffer, static_cast<std::size_t>(n));
            std::string line;
            while (m_reader.Next(line)) {
                const Message message = winproto::Decode(line);
                lines.push_back(line);
                if (message.verb == "full")
                    ++fulls;
                else if (message.verb == "notice")
                    notices.push_back(winproto::UnescapeText(message.rest));
                else
                    winproto::ApplyToState(message, state);
            }
        }
    }
    void Send(const std::string& text) {
        ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    int Fd() const { return m_fd; }

    ViewState state;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
    int fulls = 0;

private:
    int m_fd;
    winproto::LineReader m_reader;
};

struct Pair {
    int hub = -1;
    int window = -1;
};

Pair MakePair(int bufferBytes = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (bufferBytes > 0)
        for (const int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {fds[0], fds[1]};
}

TEST(RemoteStatusView, AWindowThatAttachesLateGetsTheStateAndTheNoticeItMissed) {
    RemoteStatusView view([](const Message&) {});
    view.SetTitle("Vardex Manager");
    view.SetSlotIcon(3, 144);
    view.AddTrayIcon();
    view.HideTrayIcon();
    view.ShowNormal();
    view.ShowNotice("server error");
    const Pair pair = MakePair();
    WindowEnd window(pair.window);
    ASSERT_TRUE(view.Attach(pair.hub));
    ASSERT_TRUE(WaitUntil([&] { return window.ReadAvailable() || !window.lines.empty(); }));
    SpinFor(50ms);
    window.ReadAvailable();
    ASSERT_FALSE(window.lines.empty());
    EXPECT_EQ(window.lines.front(), "window");
    EXPECT_EQ(window.state, view.State());
    EXPECT_EQ(window.state.icons[3], 144);
    EXPECT_EQ(window.state.tray, winproto::Tray::kHidden);
    EXPECT_NE(std::find(window.lines.begin(), window.lines.end(), "notice server error"),
              window.lines.end());

    // Only changes go out afterwards; a second window is turned away.
    window.lines.clear();
    view.SetSlotIcon(3, 144);
    view.SetTitle("Vardex Manager");
    view.SetSlotIcon(4, 145);
    SpinFor(50ms);
    window.ReadAvailable();
    EXPECT_EQ(window.lines, std::vector<std::string>{"slot 4 145"});
    const Pair second = MakePair();
    WindowEnd other(second.window);
    EXPECT_FALSE(view.Attach(second.hub));
    other.ReadAvailable();
    EXPECT_EQ(other.lines, std::vector<std::string>{"busy"});
}

TEST(RemoteStatusView, AWindowThatStopsReadingNeverHoldsTheHubUpAndCatchesUpInFull) {
    RemoteStatusView view([](const Message&) {});
    const Pair pair = MakePair(4096);
    WindowEnd window(pair.window);
    ASSERT_TRUE(view.Attach(pair.hub));
    // The window reads nothing while the hub changes its state far beyond what the socket and
    // the queue hold; every call returns at once.
    const auto start = std::chrono::steady_clock::now();
    std::size_t mostPending = 0;
    for (int i = 0; i < 40000; ++i) {
        view.SetSlotIcon(i % winproto::kSlots, 144 + (i / winproto::kSlots) % 3);
        if (i % 1000 == 0)
            view.SetTitle("Vardex Manager " + std::to_string(i));
        mostPending = std::max(mostPending, view.PendingBytes());
        // A dialog asked for while the window does not read is not lost with the state.
        if (i == 30000) {
            EXPECT_FALSE(view.RunOptions());
        }
    }
    view.ShowNotice("server error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_LE(mostPending, RemoteStatusView::kMaxPending);
    EXPECT_GE(view.Overflows(), 1);

    // Reading again, the window ends with what the hub shows now, the notice included.
    ASSERT_TRUE(WaitUntil(
        [&] {
            window.ReadAvailable();
            return window.fulls >= 2 && window.state == view.State() && view.PendingBytes() == 0;
        },
        10s));
    EXPECT_EQ(window.notices, std::vector<std::string>{"server error"});
    EXPECT_EQ(std::count(window.lines.begin(), window.lines.end(), "run options"), 1);
    // Once caught up, changes go one by one again.
    window.lines.clear();
    view.SetSlotIcon(0, view.State().icons[0] == 144 ? 146 : 144);
    ASSERT_TRUE(WaitUntil([&] {
        window.ReadAvailable();
        return !window.lines.empty();
    }));
    EXPECT_EQ(window.lines.size(), 1u);
    EXPECT_EQ(window.state, view.State());
}

TEST(RemoteStatusView, TheWindowsCommandsReachTheControllerAndItsEndLeavesTheFreeze) {
    RecordingHub hub;
    RemoteStatusView* viewPtr = nullptr;
    WindowCommandServer server(
        hub, hub, [&] { hub.calls.emplace_back("apply-options"); },
        [&] { return viewPtr->IpSetting() != nullptr; });
    bool lost = false;
    RemoteStatusView view([&](const Message& message) { EXPECT_TRUE(server.Handle(message)); },
                          [&] { lost = true; });
    viewPtr = &view;
    const Pair pair = MakePair();
    auto window = std::make_unique<WindowEnd>(pair.window);
    ASSERT_TRUE(view.Attach(pair.hub));
    ASSERT_NE(view.OpenIpSetting(hub), nullptr);
    window->Send("cmd ip-setting\nfreeze 1\npreview 1 1 0 2 0 0 0 0 0 0 0 0 0 0 0 0\n"
                 "close-links\nreload\ncmd options\noptions-applied\nsize 1\ncmd show\n"
                 "cmd about\ncmd tray-exit\n");
    const std::vector<std::string> want = {"ip-setting", "freeze 1", "refresh",       "close-links",
                                           "reload",     "options",  "apply-options", "size 1",
                                           "show",       "about",    "tray-exit"};
    ASSERT_TRUE(WaitUntil([&] { return hub.calls.size() >= want.size(); }));
    EXPECT_EQ(hub.calls, want);
    EXPECT_EQ(hub.frozen,
              (std::vector<std::uint16_t>{1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(server.Handle({"cmd", "format-disk"}));
    EXPECT_FALSE(server.Handle({"preview", "1 2 x"}));

    // The dialog is open when the window goes: the freeze ends and the dialog is let go.
    hub.calls.clear();
    window.reset();
    ASSERT_TRUE(WaitUntil([&] { return lost; }));
    EXPECT_FALSE(view.HasWindow());
    server.OnWindowLost();
    EXPECT_EQ(hub.calls, (std::vector<std::string>{"freeze 0", "ipmap-closed"}));
    // Without a window the view keeps the state and opens no dialog.
    view.SetSlotIcon(5, 144);
    EXPECT_EQ(view.State().icons[5], 144);
    view.DestroyIpSetting();
    EXPECT_EQ(view.OpenIpSetting(hub), nullptr);
}

// The freeze holds back every new unit link, and only the IP Setting dialog ends it: a window
// may not start one with no dialog open, and a freeze it started ends when it goes, also after
// the dialog has gone without a "freeze 0". Before, either left the hub frozen for good.
TEST(RemoteStatusView, AWindowCannotLeaveTheHubFrozen) {
    struct Case {
        const char* name;
        bool dialogOpen;  // while the window says "freeze 1"
        bool dialogGoes;  // the dialog is let go before the window ends
        bool freezeTaken; // the controller froze
    };
    for (const Case c :
         {Case{"no dialog", false, false, false}, Case{"dialog open", true, false, true},
          Case{"dialog gone first", true, true, true}}) {
        SCOPED_TRACE(c.name);
        RecordingHub hub;
        RemoteStatusView* viewPtr = nullptr;
        WindowCommandServer server(
            hub, hub, [] {}, [&] { return viewPtr->IpSetting() != nullptr; });
        bool lost = false;
        RemoteStatusView view([&](const Message& message) { server.Handle(message); },
                              [&] { lost = true; });
        viewPtr = &view;
        const Pair pair = MakePair();
        auto window = std::make_unique<WindowEnd>(pair.window);
        ASSERT_TRUE(view.Attach(pair.hub));
        if (c.dialogOpen) {
            ASSERT_NE(view.OpenIpSetting(hub), nullptr);
        }
        window->Send("freeze 1\ncmd show\n");
        ASSERT_TRUE(WaitUntil([&] { return !hub.calls.empty() && hub.calls.back() == "show"; }));
        EXPECT_EQ(std::count(hub.calls.begin(), hub.calls.end(), "freeze 1"),
                  c.freezeTaken ? 1 : 0);
        if (c.dialogGoes)
            view.DestroyIpSetting();

        hub.calls.clear();
        window.reset();
        ASSERT_TRUE(WaitUntil([&] { return lost; }));
        server.OnWindowLost();
        const bool unfrozen = std::count(hub.calls.begin(), hub.calls.end(), "freeze 0") == 1;
        EXPECT_EQ(unfrozen, c.freezeTaken) << "a freeze was taken and must end, or none was";
    }
}

} // namespace
} // namespace tshb::test
