#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tshb::test {

// The far end of a unit link in tests: a plain listening POSIX socket on a loopback address
// with a port of its own, served by its own thread so that it never needs the test's event
// loop. It takes one connection at a time and records every byte received while reading.
class TestPeer final {
public:
    // receiveBuffer > 0 sets SO_RCVBUF of the listening socket (and so of the connection).
    explicit TestPeer(const std::string& address, int receiveBuffer = 0);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool IsListening() const { return m_listenFd >= 0; }
    std::uint16_t Port() const { return m_port; }
    const std::string& Address() const { return m_address; }

    bool IsConnected() const;
    // The link's address as this end sees it ("" before a connection).
    std::string RemoteAddress() const;
    // Stops or resumes reading: while stopped, bytes pile up in the kernel buffers.
    void SetReading(bool on);
    std::vector<std::uint8_t> Received() const;
    std::size_t ReceivedCount() const;
    void ClearReceived();
    // Sends all bytes on the current connection (blocking); false without one.
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Ends the connection with a FIN, or with a reset when abort is true.
    void CloseConnection(bool abort = false);

private:
    void Run();

    std::string m_address;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};
    mutable std::mutex m_mutex;
    int m_connFd = -1; // guarded by m_mutex
    std::string m_remote;
    std::vector<std::uint8_t> m_received;
    std::thread m_thread;
};

// A loopback port that refuses connections: bound, never listening, held for the peer's life.
class RefusingPort final {
public:
    explicit RefusingPort(const std::string& address);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace tshb::test
