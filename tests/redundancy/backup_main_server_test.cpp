// The Backup Main server on a loopback address, against plain client sockets of the test: its
// answer to heartbeats and its one slave at a time.
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_main_talk_sock.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// The tests share this port and keep apart by using a different loopback address each.
constexpr std::uint16_t kPort = 8123;

// A non-blocking client connection, read through the test's event loop waits.
class SlaveClient final {
public:
    explicit SlaveClient(const std::string& address) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        // Connects while the socket still blocks, so the outcome is known when the constructor
        // returns. The kernel completes the connection before the server accepts it, which is why
        // the tests still wait for GetSlave().
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL, 0) | O_NONBLOCK);
    }
    ~SlaveClient() { ::close(m_fd); }
    SlaveClient(const SlaveClient&) = delete;
    SlaveClient& operator=(const SlaveClient&) = delete;

    bool Connected() const { return m_connected; }
    // True when the kernel took the whole text in one call. MSG_NOSIGNAL turns a send to a closed
    // connection into an error instead of a signal that would end the test program.
    bool Send(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads what has arrived; false once the server closed the connection.
    bool Pump() {
        // Reads until nothing is left, since the text may arrive in pieces. A result of 0 means
        // the server closed in order; an error other than "nothing there yet" also counts as
        // closed. Text received before the close is kept.
        char buffer[64];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_closed = true;
            return !m_closed;
        }
    }
    // Reads first, as Received() does, so that a wait which polls it sees new events.
    bool Closed() {
        Pump();
        return m_closed;
    }
    const std::string& Received() {
        Pump();
        return m_received;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

TEST(BackupMainServerTest, AnswersEachReadOnceWithOne) {
    const std::string address = "127.0.87.1";
    CBackupMainServer server;
    ASSERT_TRUE(server.StartServer(kPort, address));
    SlaveClient slave(address);
    ASSERT_TRUE(slave.Connected());
    ASSERT_TRUE(WaitUntil([&] { return server.GetSlave() != nullptr; }));

    ASSERT_TRUE(slave.Send("1"));
    ASSERT_TRUE(WaitUntil([&] { return slave.Received() == "1"; }));
    // Several heartbeats that arrive together get one answer.
    ASSERT_TRUE(slave.Send("111"));
    // The text adds up over the test: the first answer plus a single one for the three heartbeats.
    ASSERT_TRUE(WaitUntil([&] { return slave.Received() == "11"; }));
    // The wait above ends as soon as the second answer is in; this leaves time for a surplus one
    // to show up.
    SpinFor(200ms);
    EXPECT_EQ(slave.Received(), "11");
    EXPECT_FALSE(server.GetSlave()->IsReplyDue());
}

TEST(BackupMainServerTest, NewSlaveConnectionReplacesTheOld) {
    const std::string address = "127.0.87.2";
    CBackupMainServer server;
    server.StartServer(kPort, address);
    SlaveClient first(address);
    ASSERT_TRUE(WaitUntil([&] { return server.GetSlave() != nullptr; }));

    SlaveClient second(address);
    ASSERT_TRUE(second.Connected());
    // The first client sent nothing and did not close, so the end of its connection comes from the
    // server taking the second.
    ASSERT_TRUE(WaitUntil([&] { return first.Closed(); }));
    EXPECT_NE(server.GetSlave(), nullptr);
    ASSERT_TRUE(second.Send("1"));
    ASSERT_TRUE(WaitUntil([&] { return second.Received() == "1"; }));
    // The answer went to the new slave alone, and the old one was closed without a byte.
    EXPECT_EQ(first.Received(), "");
}

TEST(BackupMainServerTest, StopClosesTheSlaveAndTheListener) {
    const std::string address = "127.0.87.3";
    CBackupMainServer server;
    server.StartServer(kPort, address);
    SlaveClient slave(address);
    ASSERT_TRUE(WaitUntil([&] { return server.GetSlave() != nullptr; }));

    server.StopServer();
    // The slave is gone as soon as the stop returns, while the client learns of it through its
    // socket and has to wait.
    EXPECT_EQ(server.GetSlave(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return slave.Closed(); }));
    SlaveClient late(address);
    // With the listener closed, the kernel refuses the connection at once.
    EXPECT_FALSE(late.Connected());
}

TEST(BackupMainServerTest, PortInUseLeavesTheHubWithoutAServer) {
    const std::string address = "127.0.87.4";
    CBackupMainServer first;
    first.StartServer(kPort, address);
    CBackupMainServer second;
    // The start reports true even though the address and port are taken, so its result does not
    // tell whether the server listens.
    EXPECT_TRUE(second.StartServer(kPort, address));
    EXPECT_FALSE(second.IsOpen() && second.GetSlave() != nullptr);
    SlaveClient slave(address);
    // Once the first server has the client, the second has had its chance to take it, which gives
    // the check below its meaning.
    ASSERT_TRUE(WaitUntil([&] { return first.GetSlave() != nullptr; }));
    EXPECT_EQ(second.GetSlave(), nullptr);
}

} // namespace
} // namespace tshb::test
