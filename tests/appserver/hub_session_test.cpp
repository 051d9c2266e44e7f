// The application session inside the real controller: the idle mode a new session gets, the bound
// of the queue toward an application that does not read, and an application's close seen while
// its receive thread is busy routing (a file transfer, a wait for room on a unit link).

#include "appserver/server_socket.h"
#include "hub/hub_fixture.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string kCloseLine = "Server close user application connection";

// ---- idle mode of a new session ----

struct IdleModeCase {
    std::uint32_t role;
    int idleMode;
    friend void PrintTo(const IdleModeCase& c, std::ostream* os) {
        *os << "HB " << c.role << ", idle mode " << c.idleMode;
    }
};

class NewSessionIdleModeTest : public HubFixture,
                               public ::testing::WithParamInterface<IdleModeCase> {};

// A Backup Slave watches its applications from the first accept on; a Normal or Backup Main hub
// does not (a Backup Main session gets its mode only when the role is pushed to it).
TEST_P(NewSessionIdleModeTest, FollowsTheHubRole) {
    SetNumber("HB", GetParam().role);
    SetNumber("Manual", 1); // no redundancy partner is started
    // The three roles run side by side, each on its own address.
    StartHub("127.0.97." + std::to_string(1 + GetParam().role));
    HoldSupervision();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    EXPECT_EQ(m_dlg->FirstSession()->GetIdleMode(), GetParam().idleMode);
}

INSTANTIATE_TEST_SUITE_P(Roles, NewSessionIdleModeTest,
                         ::testing::Values(IdleModeCase{0, 0}, IdleModeCase{1, 0},
                                           IdleModeCase{2, 2}),
                         [](const auto& testInfo) {
                             return "Role" + std::to_string(testInfo.param.role);
                         });

// ---- the queue toward an application that does not read ----

// 02 <unit> 1B FF <255 bytes> 03: the largest frame a unit sends, passed on to the application.
proto::Frame EchoFrame(std::uint8_t unit, int seq) {
    proto::Frame f(260);
    f[0] = 0x02;
    f[1] = unit;
    f[2] = 0x1B;
    f[3] = 0xFF;
    for (std::size_t i = 4; i < 259; ++i)
        f[i] = static_cast<std::uint8_t>((static_cast<std::size_t>(seq) + i) % 0x50 + 0x20);
    f[259] = 0x03;
    return f;
}

// 02 <slot> 0F FF <255 bytes> 03: a unit command of 260 bytes.
Bytes LongCommand(std::uint8_t slot, std::uint8_t fill) {
    Bytes b(260, fill);
    b[0] = 0x02;
    b[1] = slot;
    b[2] = 0x0F;
    b[3] = 0xFF;
    b[259] = 0x03;
    return b;
}

// Both fixtures read the hub's log for its close line.
class LoggingHubTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        SetNumber("Log", 1);
    }
};

class SessionQueueBoundTest : public LoggingHubTest {};

TEST_F(SessionQueueBoundTest, AnApplicationThatNeverReadsIsClosedAndTheNextOneIsServed) {
    auto& unit = AddUnit(98, 2);
    StartHub("127.0.98.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(2));
    // The hub's link is up with the handshake, before the simulator has taken the connection.
    ASSERT_TRUE(unit.WaitForConnection(5s));
    AppClient deaf; // connected, never reads
    ASSERT_TRUE(ConnectApp(deaf));
    const std::weak_ptr<CServerSocket> session = m_dlg->FirstSession();

    ::testing::internal::CaptureStderr();
    // About 10 MB toward the application, far more than its socket and the bound hold.
    ASSERT_TRUE(unit.StartStream(
        20000, 40000, [](int seq) { return EchoFrame(2, seq); }, 30s));
    std::size_t mostQueued = 0;
    const bool closed = WaitUntil(
        [&] {
            if (const auto s = session.lock())
                mostQueued = std::max(mostQueued, s->QueuedBytes());
            return !LogTextsWith(kCloseLine).empty();
        },
        20s);
    unit.StopStream();
    const std::string stderrText = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(closed) << "the session is closed once its queue is over the bound";
    EXPECT_LE(mostQueued, CServerSocket::kSendQueueLimit + 256);
    EXPECT_GT(mostQueued, CServerSocket::kSendQueueLimit / 2);
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
    EXPECT_NE(stderrText.find("does not read"), std::string::npos) << stderrText;
    EXPECT_TRUE(deaf.WaitForClose()) << "the application sees its connection closed";
    EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));

    // The application comes back and is served.
    AppClient back;
    ASSERT_TRUE(ConnectApp(back));
    ASSERT_TRUE(unit.WaitForStreamEnd(3s));
    proto::Frame marker = EchoFrame(2, 0);
    std::fill(marker.begin() + 4, marker.end() - 1, 0x7E); // no streamed frame looks like it
    ASSERT_TRUE(unit.Send(marker));
    Bytes got;
    EXPECT_TRUE(WaitUntil([&] {
        const Bytes more = back.Read(0, 0ms);
        got.insert(got.end(), more.begin(), more.end());
        return std::search(got.begin(), got.end(), marker.begin(), marker.end()) != got.end();
    })) << "the application that came back gets the unit's frames";
    EXPECT_EQ(LogTextsWith(kCloseLine).size(), 1u);
    EXPECT_EQ(LogTextsWith("Server accept user application connection").size(), 2u);
}

// ---- the application's close while its receive thread is busy ----

// A unit that connects and then never reads: the hub's link fills its socket, then its queue.
class StuckUnit final {
public:
    explicit StuckUnit(const std::string& address) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(rusim::kUnitPort);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // The connection is completed from the backlog and never accepted: nothing reads it.
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                      ::listen(m_fd, 1) == 0;
    }
    ~StuckUnit() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StuckUnit(const StuckUnit&) = delete;
    StuckUnit& operator=(const StuckUnit&) = delete;
    bool Listening() const { return m_listening; }

private:
    int m_fd = -1;
    bool m_listening = false;
};

Bytes FileRequest(std::uint8_t slot, const std::string& name) {
    Bytes f(name.size() + 4);
    f[0] = 0x02;
    f[1] = slot;
    f[2] = 0x28;
    std::copy(name.begin(), name.end(), f.begin() + 3);
    f.back() = 0x03;
    return f;
}

std::size_t DataFrames(const rusim::UnitSim& unit) {
    const auto frames = unit.ReceivedFrames();
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [](const proto::Frame& f) { return f[2] == 0x24; }));
}

class BusySessionCloseTest : public LoggingHubTest {
protected:
    // The close reaches the log soon, not when the routing is over.
    bool CloseLoggedSoon() {
        return WaitUntil([&] { return !LogTextsWith(kCloseLine).empty(); }, 1500ms);
    }
};

TEST_F(BusySessionCloseTest, CloseDuringAFileTransferStopsTheTransfer) {
    constexpr std::size_t kChunks = 4096; // 4 MiB in frames of 1024 data bytes
    auto& unit = AddUnit(99, 4);
    // A slow unit: it takes its time over every data frame.
    unit.SetFrameObserver([](const proto::Frame& f) {
        if (f.size() > 2 && f[2] == 0x24)
            std::this_thread::sleep_for(5ms);
    });
    StartHub("127.0.99.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(4));
    const auto file = WriteFile(m_dir / "big.bin", Bytes(kChunks * 1024, 0x5A));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    ASSERT_TRUE(app.Send(FileRequest(4, file.string())));
    ASSERT_TRUE(WaitUntil([&] { return DataFrames(unit) >= 10; }, 10s));
    app.Close();
    EXPECT_TRUE(CloseLoggedSoon());

    // What was already on its way still arrives; then nothing more.
    std::size_t last = DataFrames(unit);
    auto quietSince = std::chrono::steady_clock::now();
    WaitUntil(
        [&] {
            const std::size_t now = DataFrames(unit);
            if (now != last) {
                last = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > 600ms;
        },
        15s);
    EXPECT_LT(DataFrames(unit), kChunks) << "the transfer went on for nobody";
    EXPECT_EQ(m_dlg->FirstSession(), nullptr);
}

TEST_F(BusySessionCloseTest, CloseWhileWaitingForRoomOnAFullUnitLink) {
    StuckUnit unit("127.0.99.13");
    ASSERT_TRUE(unit.Listening());
    SetUnitAddress(3, "127.0.99.13");
    StartHub("127.0.99.2");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(3));
    const auto link = m_dlg->GetLink(3);
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    // 400 frames of 260 bytes for unit 3: more than its socket takes and the link's queue holds.
    Bytes frames;
    for (int i = 0; i < 400; ++i) {
        const Bytes f = LongCommand(3, static_cast<std::uint8_t>(0x40 + i % 32));
        frames.insert(frames.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(app.Send(frames));
    // The session's thread now waits for room that never comes.
    ASSERT_TRUE(
        WaitUntil([&] { return link->QueuedBytes() > CClientSocket::kWriterHoldBack; }, 10s));

    app.Close();
    EXPECT_TRUE(CloseLoggedSoon());
    EXPECT_EQ(m_dlg->FirstSession(), nullptr);
    EXPECT_EQ(m_dlg->GetLink(3), link) << "the unit link itself stays";
}

// ---- frames behind a file request ----

class FramesBehindAFileTest : public HubFixture {};

// The frames an application sends behind a file request reach their units after the whole file:
// the session reads nothing more while the transfer runs, and the UI thread takes over again
// afterwards.
TEST_F(FramesBehindAFileTest, FollowTheFilesEndFrameInOrder) {
    auto& unit = AddUnit(96, 4);
    StartHub("127.0.96.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(4));
    // The link's greeting and local address frames first.
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedFrames().size() >= 2; }));
    unit.ClearReceived();
    const auto file = WriteFile(m_dir / "eight.bin", Bytes(8 * 1024, 0x33));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const Bytes first{0x02, 0x04, 0x41, 0x03};
    const Bytes second{0x02, 0x04, 0x42, 0x03};
    Bytes piece = FileRequest(4, file.string());
    piece.insert(piece.end(), first.begin(), first.end());
    piece.insert(piece.end(), second.begin(), second.end());
    ASSERT_TRUE(app.Send(piece));
    constexpr std::size_t kExpected = 1 + 8 + 1 + 2; // header, data, end, the two frames
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedFrames().size() >= kExpected; }, 10s));
    const Bytes later{0x02, 0x04, 0x43, 0x03};
    ASSERT_TRUE(app.Send(later));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedFrames().size() >= kExpected + 1; }, 5s));

    const auto frames = unit.ReceivedFrames();
    ASSERT_EQ(frames.size(), kExpected + 1) << [&] {
        std::string codes;
        for (const auto& f : frames)
            codes += std::to_string(f[2]) + " ";
        return codes;
    }();
    EXPECT_EQ(frames[0][2], 0x23) << "the header first";
    EXPECT_EQ(DataFrames(unit), 8u);
    EXPECT_EQ(frames[9][2], 0x25) << "then the end frame";
    EXPECT_EQ(Bytes(frames[10].begin(), frames[10].end()), first);
    EXPECT_EQ(Bytes(frames[11].begin(), frames[11].end()), second);
    EXPECT_EQ(Bytes(frames[12].begin(), frames[12].end()), later);
    EXPECT_FALSE(m_dlg->FirstSession()->IsWorkerRouting());
}

// ---- the last frames of a replaced application ----

class ReplacedApplicationTest : public HubFixture {
protected:
    using Clock = std::chrono::steady_clock;
};

// An application that goes on sending while the next one connects: what it had sent when the
// next one came is routed, in order, and the next one's first frame is relayed at once, however
// fast the old one keeps sending behind that.
TEST_F(ReplacedApplicationTest, ItsLastFramesAreRoutedAndTheNextOneIsNotKeptWaiting) {
    // Well under the ~430 ms the unbounded drain took, with room for a loaded sanitizer run.
    constexpr auto kPrompt = 250ms;
    auto& oldUnit = AddUnit(95, 1);
    auto& newUnit = AddUnit(95, 2);
    StartHub("127.0.95.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(1));
    ASSERT_TRUE(OpenLink(2));
    ASSERT_TRUE(WaitUntil([&] { return oldUnit.ReceivedFrameCount() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return newUnit.ReceivedFrameCount() >= 2; }));
    oldUnit.ClearReceived();
    newUnit.ClearReceived();
    const int old = ConnectBlockingApp(5s);
    ASSERT_GE(old, 0);

    // The hub runs on this thread: these wait in its socket until the next application comes.
    std::vector<proto::Frame> last;
    Bytes lastBytes;
    for (int i = 0; i < 20; ++i) {
        last.push_back(LongCommand(1, static_cast<std::uint8_t>(0x40 + i)));
        lastBytes.insert(lastBytes.end(), last.back().begin(), last.back().end());
    }
    ASSERT_TRUE(SendAll(old, lastBytes));

    AppClient next;
    ASSERT_TRUE(next.Connect(m_listenAddress, m_listenPort));
    // Then the old one sends as fast as it can, until the hub closes its connection: frames for
    // a unit that is down, which the hub drops as fast as they come.
    Bytes burst;
    for (int i = 0; i < 4096; ++i)
        burst.insert(burst.end(), {0x02, 0x03, 0x5A, 0x03});
    std::jthread sender([&](std::stop_token stop) {
        const auto end = Clock::now() + 5s;
        for (int i = 0; i < 20000 && !stop.stop_requested() && Clock::now() < end; ++i)
            if (!SendAll(old, burst))
                return;
    });
    const Bytes first{0x02, 0x02, 0x41, 0x03};
    ASSERT_TRUE(next.Send(first));
    const auto sentAt = Clock::now();
    const bool relayed = WaitUntil([&] { return newUnit.ReceivedFrameCount() >= 1; }, 10s);
    const auto took = Clock::now() - sentAt;
    ::shutdown(old, SHUT_RDWR);
    sender.request_stop();
    sender.join();
    ::close(old);

    ASSERT_TRUE(relayed);
    EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took)
                             << " for the next application's first frame";
    EXPECT_EQ(newUnit.ReceivedFrames(), std::vector<proto::Frame>{first});
    ASSERT_TRUE(WaitUntil([&] { return oldUnit.ReceivedFrameCount() >= last.size(); }));
    const auto got = oldUnit.ReceivedFrames();
    EXPECT_TRUE(std::equal(last.begin(), last.end(), got.begin()))
        << "the frames sent before the next application came are routed first, in order";
}

} // namespace
} // namespace tshb::test
