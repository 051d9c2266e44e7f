// The Backup Slave supervisor against a real Backup Main server (and against hosts that fail in
// each of the ways the supervisor watches for): the states it reports, its watchdog, and how
// fast a stop ends its thread.
#include "addressing/ping.h"
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_slave_talk.h"
#include "redundancy/slave_talk_owner.h"
#include "support/netns.h"
#include "support/test_host.h"
#include "support/wait.h"
#include "units/test_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the supervisor tells the controller.
class RecordingOwner final : public ISlaveTalkOwner {
public:
    void PostMainStateMessage(int state) override {
        // A report from the thread may be held up here, to keep the thread from ending.
        if (std::this_thread::get_id() != m_uiThread && holdThread.load()) {
            threadHeld = true;
            for (int i = 0; i < 100 && holdThread.load(); ++i)
                std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(m_guard);
        m_states.push_back(state);
    }
    void ShowServerError() override {
        ++notices;
        onlineAtNotice = talk != nullptr && talk->IsMainOnline();
    }
    std::vector<int> States() const {
        const std::lock_guard lock(m_guard);
        return m_states;
    }
    int Count(int state) const {
        const auto states = States();
        return static_cast<int>(std::count(states.begin(), states.end(), state));
    }
    int Last() const {
        const auto states = States();
        return states.empty() ? -2 : states.back();
    }
    void Clear() {
        const std::lock_guard lock(m_guard);
        m_states.clear();
    }

    CBackupSlaveTalk* talk = nullptr;
    std::atomic<bool> holdThread{false};
    std::atomic<bool> threadHeld{false};
    int notices = 0;
    bool onlineAtNotice = true;

private:
    const std::thread::id m_uiThread = std::this_thread::get_id();
    mutable std::mutex m_guard;
    std::vector<int> m_states;
};

// A main hub's heartbeat port, on a loopback address or inside a test host, served by a plain
// thread: it answers each read with '1', as the Backup Main server does, until it is told to
// fall silent (a hung main: it still takes connections, and bytes are still taken from it).
class HeartbeatServer final {
public:
    // Port 0: one of the system's choosing.
    HeartbeatServer(const std::string& address, std::uint16_t port) {
        Listen(address, port);
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    HeartbeatServer(NetNs& ns, std::uint16_t port) {
        ns.RunInside([&] { Listen("0.0.0.0", port); });
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~HeartbeatServer() {
        m_thread.request_stop();
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    HeartbeatServer(const HeartbeatServer&) = delete;
    HeartbeatServer& operator=(const HeartbeatServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    void SetAnswering(bool on) { m_answering = on; }
    int Accepted() const { return m_accepted.load(); }

private:
    void Listen(const std::string& address, std::uint16_t port) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::listen(m_listen, 5);
        socklen_t length = sizeof local;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
    }

    void Serve(const std::stop_token& stop) {
        for (int accepted = 0; accepted < 100 && !stop.stop_requested(); ++accepted) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++m_accepted;
            char buffer[64];
            timeval wait{0, 100'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            for (int turn = 0; turn < 3000 && !stop.stop_requested(); ++turn) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
                if (n > 0 && m_answering.load())
                    ::send(fd, "1", 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_answering{true};
    std::atomic<int> m_accepted{0};
    std::jthread m_thread;
};

// A port that takes no new connections: one filler connection fills its accept queue, so the
// next connect's SYNs are dropped and the connect waits for its whole time-out.
class FullListener final {
public:
    explicit FullListener(const std::string& address) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::listen(m_listen, 0);
        socklen_t length = sizeof local;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_filler, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~FullListener() {
        ::close(m_filler);
        ::close(m_listen);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

class BackupSlaveTalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CPing::LoadIcmp())
            GTEST_SKIP() << "no ICMP echo on this machine";
    }
    void TearDown() override { m_talk.reset(); }

    CBackupSlaveTalk& Start(const std::string& mainAddress, std::uint16_t port) {
        m_talk = std::make_unique<CBackupSlaveTalk>(&m_owner, port);
        m_owner.talk = m_talk.get();
        m_talk->SetMainAddress(mainAddress);
        m_talk->StartSupervisor();
        return *m_talk;
    }

    bool WaitOnline(std::chrono::milliseconds bound = 10s) {
        return WaitUntil([&] { return m_owner.Count(1) >= 1 && m_talk->IsMainOnline(); }, bound);
    }

    RecordingOwner m_owner;
    std::unique_ptr<CBackupSlaveTalk> m_talk;
};

TEST_F(BackupSlaveTalkTest, MainReachableIsOnlineAndReportedAtEachAnsweredHeartbeat) {
    const std::string address = "127.0.88.1";
    CBackupMainServer server;
    server.StartServer(CBackupMainServer::kPort, address);
    // Until its thread's first report, a supervisor counts the main as online.
    EXPECT_TRUE(CBackupSlaveTalk(&m_owner).IsMainOnline());
    auto& talk = Start(address, CBackupMainServer::kPort);
    ASSERT_TRUE(WaitOnline());
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(1) >= 4; }, 10s));
    const auto states = m_owner.States();
    EXPECT_EQ(states.front(), 0);
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
    EXPECT_TRUE(talk.IsWatchdogRunning());
    EXPECT_NE(server.GetSlave(), nullptr);
}

TEST_F(BackupSlaveTalkTest, NoServerListeningIsOfflineEachPass) {
    auto& talk = Start("127.0.88.2", CBackupMainServer::kPort);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 3; }, 10s));
    EXPECT_EQ(m_owner.Count(1), 0);
    EXPECT_FALSE(talk.IsMainOnline());
}

TEST_F(BackupSlaveTalkTest, ServerClosingMarksTheMainOfflineAndTheSearchFindsItAgain) {
    const std::string address = "127.0.88.3";
    CBackupMainServer server;
    server.StartServer(CBackupMainServer::kPort, address);
    auto& talk = Start(address, CBackupMainServer::kPort);
    ASSERT_TRUE(WaitOnline());
    m_owner.Clear();

    server.StopServer();
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 2; }, 10s));
    EXPECT_FALSE(talk.IsMainOnline());
    // The thread's stop of the watchdog reaches the UI thread as posted work.
    EXPECT_TRUE(WaitUntil([&] { return !talk.IsWatchdogRunning(); }));

    server.StartServer(CBackupMainServer::kPort, address);
    EXPECT_TRUE(WaitUntil([&] { return m_owner.Last() == 1 && talk.IsMainOnline(); }, 10s));
}

// A hung main's kernel still completes the connect and takes the heartbeats: that alone does
// not make the main online. Before, the receive that got nothing counted as a good turn, and
// the slave stood by for a main that answered nothing.
TEST_F(BackupSlaveTalkTest, MainThatTakesTheConnectionButAnswersNothingIsNotOnline) {
    TestPeer silentMain("127.0.88.4");
    auto& talk = Start("127.0.88.4", silentMain.Port());
    // Three heartbeats, each asked again on the one connection.
    ASSERT_TRUE(WaitUntil([&] { return silentMain.ReceivedCount() >= 3; }, 10s));
    EXPECT_EQ(m_owner.Count(1), 0);
    EXPECT_GE(m_owner.Count(0), 3);
    EXPECT_FALSE(talk.IsMainOnline());
    EXPECT_FALSE(talk.IsWatchdogRunning());

    // Its first answer makes it online.
    ASSERT_TRUE(silentMain.Send({'1'}));
    EXPECT_TRUE(WaitOnline());
    EXPECT_EQ(m_owner.notices, 0);
}

// A main that stops answering while its host still answers echoes and its port still takes
// the heartbeats (a hung hub) is offline once it has been silent for more than 4 s, and stays
// so until it answers again.
TEST_F(BackupSlaveTalkTest, MainThatFallsSilentIsOfflineUntilItAnswersAgain) {
    HeartbeatServer main("127.0.88.11", 0);
    auto& talk = Start("127.0.88.11", main.Port());
    ASSERT_TRUE(WaitOnline());
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(1) >= 2; }, 10s));
    m_owner.Clear();

    main.SetAnswering(false);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.notices == 1; }, 15s));
    EXPECT_FALSE(m_owner.onlineAtNotice);
    EXPECT_FALSE(talk.IsMainOnline());
    EXPECT_NE(m_owner.Count(0), 0);
    // Still silent: the search finds the host and the port, and keeps it offline.
    const int accepted = main.Accepted();
    ASSERT_TRUE(WaitUntil([&] { return main.Accepted() > accepted; }, 10s));
    SpinFor(3s);
    EXPECT_EQ(m_owner.Last(), 0);
    EXPECT_FALSE(talk.IsMainOnline());

    main.SetAnswering(true);
    EXPECT_TRUE(WaitUntil([&] { return m_owner.Last() == 1 && talk.IsMainOnline(); }, 10s));
    EXPECT_EQ(m_owner.notices, 1);
}

TEST_F(BackupSlaveTalkTest, HostThatStopsAnsweringEchoesIsOffline) {
    std::unique_ptr<NetNs> ns;
    MakeTestHost(ns);
    if (!ns)
        return;
    HeartbeatServer main(*ns, CBackupMainServer::kPort);
    auto& talk = Start(ns->Address(), CBackupMainServer::kPort);
    ASSERT_TRUE(WaitOnline());
    m_owner.Clear();

    ASSERT_TRUE(ns->SetIcmpEchoIgnored(true));
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 1; }, 10s));
    EXPECT_FALSE(talk.IsMainOnline());
    // Still searching: one more 0 comes after the failed echoes and the pause.
    EXPECT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 2; }, 10s));
    EXPECT_EQ(m_owner.Last(), 0);
}

// The watchdog counts the main offline by itself; before, it waited for a person to dismiss
// the "server error" box first.
TEST_F(BackupSlaveTalkTest, WatchdogMarksTheMainOfflineAtOnceAndTellsTheUser) {
    const std::string address = "127.0.88.5";
    CBackupMainServer server;
    server.StartServer(CBackupMainServer::kPort, address);
    auto& talk = Start(address, CBackupMainServer::kPort);
    ASSERT_TRUE(WaitOnline());

    const struct {
        std::chrono::seconds since;
        bool fires;
    } borders[] = {{4s, false}, {5s, true}};
    for (const auto& b : borders) {
        SCOPED_TRACE(b.since.count());
        ASSERT_TRUE(WaitUntil([&] { return talk.IsMainOnline(); }, 10s));
        m_owner.Clear();
        talk.SetLastReplyForTest(Clock::now() - b.since);
        talk.OnTimer(CBackupSlaveTalk::TIMER_WATCHDOG);
        EXPECT_EQ(m_owner.notices, b.fires ? 1 : 0);
        if (b.fires) {
            EXPECT_FALSE(talk.IsMainOnline());
            EXPECT_FALSE(m_owner.onlineAtNotice);
            // The watchdog's 0; a heartbeat turn on the thread may have told 1 just before it.
            const auto states = m_owner.States();
            EXPECT_NE(std::find(states.begin(), states.end(), 0), states.end());
            EXPECT_FALSE(talk.IsWatchdogRunning());
        }
    }
}

// A watchdog tick that came late (this process was stopped, say, for longer than the limit)
// finds a stale last answer that says nothing of the main. It has the thread check with one
// heartbeat exchange: a main that answers stays online, one that does not is offline.
TEST_F(BackupSlaveTalkTest, LateWatchdogTickChecksWithTheMainBeforeCountingItOffline) {
    for (const bool answering : {true, false}) {
        SCOPED_TRACE(answering);
        HeartbeatServer main("127.0.88.12", 0);
        m_owner.notices = 0;
        m_owner.Clear();
        auto& talk = Start("127.0.88.12", main.Port());
        ASSERT_TRUE(WaitOnline());
        m_owner.Clear();

        main.SetAnswering(answering);
        const auto now = Clock::now();
        talk.SetLastReplyForTest(now - 7s);
        talk.SetLastTickForTest(now - 7s);
        talk.OnTimer(CBackupSlaveTalk::TIMER_WATCHDOG);
        EXPECT_EQ(m_owner.notices, 0);
        EXPECT_TRUE(talk.IsMainOnline());
        EXPECT_EQ(m_owner.Count(0), 0);
        if (answering) {
            ASSERT_TRUE(WaitUntil([&] { return !talk.IsCheckPending(); }, 10s));
            SpinFor(2500ms); // one more watchdog tick
            EXPECT_EQ(m_owner.notices, 0);
            EXPECT_TRUE(talk.IsMainOnline());
            EXPECT_EQ(m_owner.Count(0), 0);
            EXPECT_NE(m_owner.Count(1), 0);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return m_owner.notices == 1; }, 10s));
            EXPECT_FALSE(talk.IsMainOnline());
            EXPECT_NE(m_owner.Count(0), 0);
        }
        m_talk.reset();
    }
}

TEST_F(BackupSlaveTalkTest, StopDuringTheHeartbeatEndsTheThreadAtOnce) {
    const std::string address = "127.0.88.6";
    CBackupMainServer server;
    server.StartServer(CBackupMainServer::kPort, address);
    auto& talk = Start(address, CBackupMainServer::kPort);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(1) >= 3; }, 10s));

    const auto asked = Clock::now();
    talk.StopSupervisor();
    EXPECT_LT(Clock::now() - asked, 500ms);
    ASSERT_TRUE(WaitUntil([&] { return talk.HasEnded(); }, 1000ms));
    EXPECT_FALSE(talk.IsCleanupRunning());
    EXPECT_EQ(m_owner.Last(), -1);
    EXPECT_FALSE(talk.IsWatchdogRunning());
    const int before = static_cast<int>(m_owner.States().size());
    SpinFor(300ms);
    EXPECT_EQ(static_cast<int>(m_owner.States().size()), before);
}

// A connect that would wait its full 5 s ends on the stop; before, the thread held the
// supervisor that long, and the UI thread waited a second for it.
TEST_F(BackupSlaveTalkTest, StopDuringAFiveSecondConnectEndsTheThreadAtOnce) {
    const std::string address = "127.0.88.7";
    FullListener full(address);
    auto& talk = Start(address, full.Port());
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 1; }));
    SpinFor(500ms); // the echo has come back; the connect waits
    EXPECT_EQ(m_owner.Count(0), 1);

    const auto asked = Clock::now();
    talk.StopSupervisor();
    EXPECT_LT(Clock::now() - asked, 500ms);
    ASSERT_TRUE(WaitUntil([&] { return talk.HasEnded(); }, 1000ms));
    EXPECT_EQ(m_owner.Last(), -1);
}

// The stop runs on the event loop at every role change and waits for nothing: a thread held up
// in a step is cleaned up once it ends (timer 2, or the end the thread posts); until then the
// supervisor says it must not be deleted. The stop used to wait 100 ms for such a thread.
TEST_F(BackupSlaveTalkTest, ThreadThatEndsLateIsCleanedUpOnceItEndsAndTheStopWaitsForNothing) {
    auto& talk = Start("127.0.88.10", CBackupMainServer::kPort);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 1; }));
    m_owner.holdThread = true;
    ASSERT_TRUE(WaitUntil([&] { return m_owner.threadHeld.load(); }, 5s));

    // The old stop waited 100 ms for the held thread, every time; this one returns at once.
    const auto asked = Clock::now();
    talk.StopSupervisor();
    EXPECT_LT(Clock::now() - asked, 95ms);
    EXPECT_FALSE(talk.HasEnded());
    EXPECT_TRUE(talk.IsCleanupRunning());
    EXPECT_EQ(m_owner.Count(-1), 1);

    m_owner.holdThread = false;
    ASSERT_TRUE(WaitUntil([&] { return talk.HasEnded(); }, 3s));
    EXPECT_FALSE(talk.IsCleanupRunning());
    EXPECT_EQ(m_owner.Last(), -1);
    EXPECT_EQ(m_owner.Count(-1), 2);
}

TEST_F(BackupSlaveTalkTest, NewMainAddressIsUsedWithoutARestart) {
    const std::string address = "127.0.88.8";
    CBackupMainServer server;
    server.StartServer(CBackupMainServer::kPort, address);
    auto& talk = Start("127.0.88.9", CBackupMainServer::kPort);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(0) >= 1; }));
    talk.SetMainAddress(address);
    EXPECT_TRUE(WaitOnline());
    EXPECT_EQ(talk.GetMainAddress(), address);
}

} // namespace
} // namespace tshb::test
