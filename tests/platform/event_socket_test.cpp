#include "platform/event_socket.h"
#include "support/wait.h"

#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

namespace {

// Each notification as it arrived: kind and error code.
struct Note {
    char kind; // 'C' connect, 'R' receive, 'S' send, 'X' close, 'A' accept
    int error;
};

// An event socket that writes down its notifications and lets a test act inside them. The hook
// runs last, so it may delete the socket.
class Recorder final : public plat::EventSocket {
public:
    std::vector<Note> notes;
    std::function<void(Recorder&, const Note&)> hook;

    int Count(char kind) const {
        int n = 0;
        for (const Note& note : notes)
            n += note.kind == kind ? 1 : 0;
        return n;
    }

protected:
    void OnConnect(int error) override { Record({'C', error}); }
    void OnReceive(int error) override { Record({'R', error}); }
    void OnSend(int error) override { Record({'S', error}); }
    void OnClose(int error) override { Record({'X', error}); }
    void OnAccept(int error) override { Record({'A', error}); }

private:
    void Record(const Note& note) {
        notes.push_back(note);
        if (hook) {
            auto run = hook; // the hook may destroy this object, and with it `hook`
            run(*this, note);
        }
    }
};

// CPU time the calling thread has used so far.
double ThreadCpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The far end of a test connection: plain blocking POSIX sockets, no event loop.
class Peer {
public:
    // Listens on address:any port; rcvbuf > 0 shrinks the receive buffer of accepted sockets.
    explicit Peer(const char* address, int rcvbuf = 0) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::listen(m_listener, 5), 0);
        socklen_t length = sizeof local;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
    }
    ~Peer() {
        CloseConnection();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::uint16_t Port() const { return m_port; }
    void StopListening() {
        ::close(m_listener);
        m_listener = -1;
    }

    // Takes the connection the socket under test made (waits at most 5 s).
    bool AcceptOne() {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    void SendText(const std::string& text) const {
        ASSERT_EQ(::send(m_conn, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Everything waiting now, without blocking.
    std::string Drain() const {
        std::string all;
        char buffer[65536];
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::recv(m_conn, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // True when the far side closed the connection, in order or with a reset (bytes it had not
    // read make the kernel reset); waits at most 5 s.
    bool SeesClosed() const {
        pollfd p{m_conn, POLLIN, 0};
        char byte = 0;
        if (::poll(&p, 1, 5000) != 1)
            return false;
        const ssize_t n = ::recv(m_conn, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // The address the connection came from, as dotted text.
    std::string RemoteAddress() const {
        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        ::getpeername(m_conn, reinterpret_cast<sockaddr*>(&remote), &length);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
        return text;
    }
    void CloseConnection() {
        if (m_conn >= 0)
            ::close(m_conn);
        m_conn = -1;
    }
    // Closes with a reset instead of an orderly close.
    void ResetConnection() {
        linger hard{1, 0};
        ::setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        CloseConnection();
    }

private:
    int m_listener = -1;
    int m_conn = -1;
    std::uint16_t m_port = 0;
};

// A port on `address` that nothing listens on.
std::uint16_t UnusedPort(const char* address) {
    Peer probe(address);
    return probe.Port(); // closed again when probe goes: connects to it are refused
}

// Connects `socket` to `peer` and waits for the connect and the first OnSend.
void ConnectTo(Recorder& socket, const char* address, Peer& peer) {
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(address, peer.Port()));
    ASSERT_TRUE(peer.AcceptOne());
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == 1; }));
}

// --- connecting ---

struct ConnectCase {
    const char* name;
    const char* listenOn;
    const char* connectTo;
    friend void PrintTo(const ConnectCase& c, std::ostream* os) {
        *os << c.name << ": connect to " << c.connectTo << ", listener on " << c.listenOn;
    }
};

class EventSocketConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(EventSocketConnect, ReportsConnectThenExactlyOneSend) {
    const ConnectCase& c = GetParam();
    Peer peer(c.listenOn);
    Recorder socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(c.connectTo, peer.Port()));
    ASSERT_TRUE(peer.AcceptOne());
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == 1; }));
    SpinFor(200ms);
    ASSERT_EQ(socket.notes.size(), 2u);
    EXPECT_EQ(socket.notes[0].kind, 'C');
    EXPECT_EQ(socket.notes[0].error, 0);
    EXPECT_EQ(socket.notes[1].kind, 'S');
    EXPECT_EQ(socket.notes[1].error, 0);
    EXPECT_EQ(socket.GetLocalAddress(), peer.RemoteAddress());
    EXPECT_EQ(socket.GetPeerAddress(), c.listenOn);
}

INSTANTIATE_TEST_SUITE_P(ByAddressAndName, EventSocketConnect,
                         ::testing::Values(ConnectCase{"dotted", "127.0.4.1", "127.0.4.1"},
                                           ConnectCase{"name", "127.0.0.1", "localhost"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(EventSocket, RefusedConnectReportsTheErrorAndNothingElse) {
    const std::uint16_t port = UnusedPort("127.0.4.2");
    Recorder socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.4.2", port));
    ASSERT_TRUE(WaitUntil([&] { return !socket.notes.empty(); }));
    SpinFor(100ms);
    ASSERT_EQ(socket.notes.size(), 1u);
    EXPECT_EQ(socket.notes[0].kind, 'C');
    EXPECT_EQ(socket.notes[0].error, ECONNREFUSED);
}

TEST(EventSocket, ConnectNeedsACreatedSocket) {
    Recorder socket;
    EXPECT_FALSE(socket.Connect("127.0.4.2", 1));
    EXPECT_EQ(socket.LastError(), EBADF);
    EXPECT_EQ(socket.GetLocalAddress(), "");
}

// --- receiving and closing ---

TEST(EventSocket, ReceivesUntilThePeerClosesThenReportsOneClose) {
    Peer peer("127.0.4.3");
    Recorder socket;
    std::string received;
    socket.hook = [&](Recorder& s, const Note& note) {
        if (note.kind != 'R')
            return;
        char buffer[16];
        const int n = s.Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    };
    ConnectTo(socket, "127.0.4.3", peer);
    peer.SendText("frame one, frame two"); // more than one Receive's worth: level-triggered
    ASSERT_TRUE(WaitUntil([&] { return received == "frame one, frame two"; }));
    EXPECT_GE(socket.Count('R'), 2);
    peer.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
    const size_t notesAtClose = socket.notes.size();
    SpinFor(200ms);
    EXPECT_EQ(socket.notes.size(), notesAtClose); // silent after the close
    EXPECT_EQ(socket.notes.back().error, 0);
    // Nothing more after the close, not even for a re-arm.
    socket.AsyncSelect(plat::kEventAll);
    SpinFor(100ms);
    EXPECT_EQ(socket.notes.size(), notesAtClose);
    EXPECT_TRUE(socket.IsOpen()); // the socket stays open until closed by its owner
}

TEST(EventSocket, UnreadBytesAreReportedAgain) {
    Peer peer("127.0.4.4");
    Recorder socket;
    std::string received;
    socket.hook = [&](Recorder& s, const Note& note) {
        // Leaves the bytes alone on the first two notifications.
        if (note.kind != 'R' || s.Count('R') < 3)
            return;
        char buffer[64];
        const int n = s.Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    };
    ConnectTo(socket, "127.0.4.4", peer);
    peer.SendText("02 03 41 03");
    ASSERT_TRUE(WaitUntil([&] { return received == "02 03 41 03"; }));
    const int receives = socket.Count('R');
    SpinFor(100ms);
    EXPECT_EQ(socket.Count('R'), receives); // all read: no more notifications
}

// A session's socket is read by its own thread, not in OnReceive: the UI thread keeps being
// told, but paced, not in a busy loop, and the close still comes through once the bytes are
// gone.
TEST(EventSocket, BytesLeftForAnotherReaderAreReportedWithoutSpinning) {
    Peer peer("127.0.4.16");
    Recorder socket;
    ConnectTo(socket, "127.0.4.16", peer);
    peer.SendText("02 03 41 03");
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('R') >= 1; }));
    SpinFor(200ms);
    const int reports = socket.Count('R');
    EXPECT_GE(reports, 2);  // still level-triggered
    EXPECT_LE(reports, 60); // about one per 10 ms, not thousands
    char buffer[32];
    EXPECT_EQ(::recv(socket.Handle(), buffer, sizeof buffer, 0), 11); // the "other thread"
    peer.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
}

TEST(EventSocket, ResetByPeerReportsCloseWithTheError) {
    Peer peer("127.0.4.5");
    Recorder socket;
    ConnectTo(socket, "127.0.4.5", peer);
    peer.ResetConnection();
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
    EXPECT_EQ(socket.notes.back().error, ECONNRESET);
}

// A connection that broke while its socket listens to nothing must not keep the event loop
// awake: an event loop that spins on it burns a core for as long as the socket stays open.
TEST(EventSocket, ABrokenConnectionNobodyListensToLeavesTheLoopAsleep) {
    Peer peer("127.0.4.17");
    Recorder socket;
    ConnectTo(socket, "127.0.4.17", peer);
    ASSERT_TRUE(socket.AsyncSelect(0));
    peer.ResetConnection();
    const double before = ThreadCpuMilliseconds();
    QEventLoop loop;
    QTimer::singleShot(300ms, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_LT(ThreadCpuMilliseconds() - before, 100.0); // a spinning loop takes about 300
    EXPECT_EQ(socket.Count('X'), 0);                    // nothing selected, nothing said
    // Listening again, the socket hears of the break.
    ASSERT_TRUE(socket.AsyncSelect(plat::kEventAll));
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
    EXPECT_EQ(socket.notes.back().error, ECONNRESET);
}

// --- writable notifications ---

TEST(EventSocket, EachRearmReportsWritableExactlyOnce) {
    Peer peer("127.0.4.6");
    Recorder socket;
    ConnectTo(socket, "127.0.4.6", peer);
    SpinFor(200ms);
    ASSERT_EQ(socket.Count('S'), 1); // the connect's one, then nothing while nobody re-arms
    for (int round = 2; round <= 4; ++round) {
        ASSERT_TRUE(socket.AsyncSelect(plat::kEventAll));
        ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == round; }));
        SpinFor(100ms);
        ASSERT_EQ(socket.Count('S'), round);
    }
    // Several re-arms before the loop runs are one writable report.
    socket.AsyncSelect(plat::kEventAll);
    socket.AsyncSelect(plat::kEventAll);
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == 5; }));
    SpinFor(100ms);
    EXPECT_EQ(socket.Count('S'), 5);
    // A selection without the write bit re-arms nothing.
    socket.AsyncSelect(plat::kEventRead | plat::kEventClose);
    SpinFor(100ms);
    EXPECT_EQ(socket.Count('S'), 5);
}

TEST(EventSocket, FullPeerMakesSendShortThenRoomBringsOneSend) {
    Peer peer("127.0.4.7", 4096);
    Recorder socket;
    ASSERT_TRUE(socket.Create());
    const int small = 4096;
    ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(socket.Connect("127.0.4.7", peer.Port()));
    ASSERT_TRUE(peer.AcceptOne());
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == 1; }));

    // Fill both buffers while the peer reads nothing.
    const std::vector<char> chunk(16384, 'E');
    bool shortSend = false;
    int result = 0;
    long sent = 0;
    for (int i = 0; i < 1000; ++i) {
        result = socket.Send(chunk.data(), static_cast<int>(chunk.size()));
        if (result < 0)
            break;
        sent += result;
        shortSend = shortSend || result < static_cast<int>(chunk.size());
    }
    ASSERT_EQ(result, -1);
    EXPECT_TRUE(socket.LastError() == EWOULDBLOCK || socket.LastError() == EAGAIN);
    EXPECT_TRUE(shortSend || sent % static_cast<long>(chunk.size()) == 0);
    SpinFor(100ms);
    EXPECT_EQ(socket.Count('S'), 1); // no room yet, so no report

    long drained = 0;
    ASSERT_TRUE(WaitUntil([&] {
        drained += static_cast<long>(peer.Drain().size());
        return socket.Count('S') == 2;
    }));
    SpinFor(100ms);
    EXPECT_EQ(socket.Count('S'), 2);
    drained += static_cast<long>(peer.Drain().size());
    EXPECT_LE(drained, sent);
    EXPECT_GT(drained, 0);
}

TEST(EventSocket, SendReportsBrokenConnections) {
    Peer peer("127.0.4.8");
    Recorder socket;
    ConnectTo(socket, "127.0.4.8", peer);
    peer.ResetConnection();
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
    EXPECT_EQ(socket.Send("x", 1), -1); // no SIGPIPE either: the test would die
    EXPECT_TRUE(socket.LastError() == EPIPE || socket.LastError() == ECONNRESET);
}

// --- listening ---

TEST(EventSocket, ListenerAcceptsIntoAnotherSocket) {
    Recorder listener;
    std::unique_ptr<Recorder> accepted;
    listener.hook = [&](Recorder& l, const Note& note) {
        if (note.kind != 'A')
            return;
        accepted = std::make_unique<Recorder>();
        EXPECT_TRUE(l.Accept(*accepted));
    };
    ASSERT_TRUE(listener.Create(0, "127.0.4.9"));
    ASSERT_TRUE(listener.Listen());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&local), &length);

    Recorder client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.4.9", ntohs(local.sin_port)));
    ASSERT_TRUE(WaitUntil([&] { return accepted && accepted->Count('S') == 1; }));
    EXPECT_EQ(listener.Count('A'), 1);
    EXPECT_EQ(accepted->GetLocalAddress(), "127.0.4.9");

    // The accepted socket carries the listener's selection: reads and closes are reported.
    ASSERT_TRUE(WaitUntil([&] { return client.Count('S') == 1; }));
    ASSERT_EQ(client.Send("02 8A 2A 03", 11), 11);
    ASSERT_TRUE(WaitUntil([&] { return accepted->Count('R') >= 1; }));
    char buffer[32];
    EXPECT_EQ(accepted->Receive(buffer, sizeof buffer), 11);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return accepted->Count('X') == 1; }));

    // Nothing waiting: the accept says so, and the target stays unopened.
    Recorder none;
    EXPECT_FALSE(listener.Accept(none));
    EXPECT_TRUE(listener.LastError() == EWOULDBLOCK || listener.LastError() == EAGAIN);
    EXPECT_FALSE(none.IsOpen());
}

TEST(EventSocket, ListenerGetsItsPortBackWhileOldConnectionsLinger) {
    std::uint16_t port = 0;
    {
        Recorder listener;
        std::unique_ptr<Recorder> accepted;
        listener.hook = [&](Recorder& l, const Note& note) {
            if (note.kind == 'A') {
                accepted = std::make_unique<Recorder>();
                l.Accept(*accepted);
            }
        };
        ASSERT_TRUE(listener.Create(0, "127.0.4.10"));
        ASSERT_TRUE(listener.Listen());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        Recorder client;
        ASSERT_TRUE(client.Create());
        ASSERT_TRUE(client.Connect("127.0.4.10", port));
        ASSERT_TRUE(WaitUntil([&] { return accepted && accepted->Count('S') == 1; }));
        accepted->Close(); // the hub's side closes first and keeps the TIME_WAIT
        ASSERT_TRUE(WaitUntil([&] { return client.Count('X') == 1; }));
    }
    Recorder again;
    ASSERT_TRUE(again.Create(port, "127.0.4.10")) << again.LastError();
    EXPECT_TRUE(again.Listen());
}

// --- destroying a socket from inside its own notification ---

struct DeleteCase {
    const char* name;
    char kind; // the notification whose handler deletes the socket
    friend void PrintTo(const DeleteCase& c, std::ostream* os) { *os << "deleted in " << c.name; }
};

class EventSocketDeleteInHandler : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(EventSocketDeleteInHandler, DispatcherTouchesNothingAfterwards) {
    const DeleteCase& c = GetParam();
    Peer peer("127.0.4.11");
    const std::uint16_t refusedPort = UnusedPort("127.0.4.12");
    bool deleted = false;
    auto* socket = new Recorder;
    socket->hook = [&](Recorder& s, const Note& note) {
        if (note.kind == c.kind) {
            deleted = true;
            delete &s;
        }
    };
    ASSERT_TRUE(socket->Create());
    if (c.kind == 'C') {
        // A refused connect: the unit link destroys itself in OnConnect.
        ASSERT_TRUE(socket->Connect("127.0.4.12", refusedPort));
        ASSERT_TRUE(WaitUntil([&] { return deleted; }));
    } else {
        ASSERT_TRUE(socket->Connect("127.0.4.11", peer.Port()));
        ASSERT_TRUE(peer.AcceptOne());
        if (c.kind == 'R')
            peer.SendText("02 00 31 03");
        if (c.kind == 'X')
            peer.CloseConnection();
        ASSERT_TRUE(WaitUntil([&] { return deleted; }));
        if (c.kind != 'X') {
            EXPECT_TRUE(peer.SeesClosed()); // destruction closed the descriptor
        }
    }
    SpinFor(100ms); // the event loop runs on over the dead socket's notifiers
}

TEST(EventSocket, DeletingInASuccessfulConnectStopsTheSendThatFollows) {
    Peer peer("127.0.4.13");
    bool deleted = false;
    auto* socket = new Recorder;
    socket->hook = [&](Recorder& s, const Note& note) {
        if (note.kind == 'C') {
            deleted = true;
            delete &s; // the OnSend that follows a connect must not come
        }
    };
    ASSERT_TRUE(socket->Create());
    ASSERT_TRUE(socket->Connect("127.0.4.13", peer.Port()));
    ASSERT_TRUE(peer.AcceptOne());
    ASSERT_TRUE(WaitUntil([&] { return deleted; }));
    EXPECT_TRUE(peer.SeesClosed());
    SpinFor(100ms);
}

INSTANTIATE_TEST_SUITE_P(Notifications, EventSocketDeleteInHandler,
                         ::testing::Values(DeleteCase{"OnConnect", 'C'},
                                           DeleteCase{"OnReceive", 'R'}, DeleteCase{"OnSend", 'S'},
                                           DeleteCase{"OnClose", 'X'}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(EventSocket, DeletingTheListenerInOnAccept) {
    auto* listener = new Recorder;
    bool deleted = false;
    listener->hook = [&](Recorder& l, const Note& note) {
        if (note.kind == 'A') {
            deleted = true;
            delete &l;
        }
    };
    ASSERT_TRUE(listener->Create(0, "127.0.4.14"));
    ASSERT_TRUE(listener->Listen());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(listener->Handle(), reinterpret_cast<sockaddr*>(&local), &length);
    Recorder client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.4.14", ntohs(local.sin_port)));
    ASSERT_TRUE(WaitUntil([&] { return deleted; }));
    SpinFor(100ms);
}

// The unit link's reset: close and create afresh inside OnClose, then be destroyed later.
TEST(EventSocket, CloseAndCreateAgainInsideOnClose) {
    Peer peer("127.0.4.15");
    Recorder socket;
    socket.hook = [&](Recorder& s, const Note& note) {
        if (note.kind == 'X') {
            s.Close();
            EXPECT_TRUE(s.Create());
        }
    };
    ConnectTo(socket, "127.0.4.15", peer);
    peer.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('X') == 1; }));
    SpinFor(100ms);
    EXPECT_TRUE(socket.IsOpen());
    // Connect, send, the end of the stream (a receive that may find it) and the close, then
    // nothing: the fresh socket is quiet.
    EXPECT_EQ(socket.notes.back().kind, 'X');
    EXPECT_EQ(socket.Count('C'), 1);
    EXPECT_EQ(socket.Count('S'), 1);
    EXPECT_LE(socket.Count('R'), 1);

    // And the fresh socket works as a new one.
    Peer second("127.0.4.15");
    ASSERT_TRUE(socket.Connect("127.0.4.15", second.Port()));
    ASSERT_TRUE(second.AcceptOne());
    ASSERT_TRUE(WaitUntil([&] { return socket.Count('S') == 2; }));
    EXPECT_EQ(socket.Count('C'), 2);
}

} // namespace
