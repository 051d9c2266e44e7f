#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tshb::test {

// A user application for in-process hub tests. The hub runs on the test's own thread, so every
// wait here spins the event loop (WaitUntil) instead of blocking in the kernel.
class AppClient final {
public:
    AppClient() = default;
    ~AppClient();
    AppClient(const AppClient&) = delete;
    AppClient& operator=(const AppClient&) = delete;

    bool Connect(const std::string& address, std::uint16_t port);
    bool IsConnected() const { return m_fd >= 0; }
    bool Send(std::span<const std::uint8_t> bytes);
    bool Send(std::initializer_list<std::uint8_t> bytes) { return Send({bytes.begin(), bytes.size()}); }
    // Collects what has arrived, spinning the event loop until at least n bytes are buffered or
    // the timeout passes; returns everything buffered and empties the buffer.
    std::vector<std::uint8_t> Read(std::size_t n, std::chrono::milliseconds timeout =
                                                      std::chrono::milliseconds(3000));
    // Everything that arrives within the given time.
    std::vector<std::uint8_t> ReadFor(std::chrono::milliseconds duration);
    // True when the hub closed the connection within the timeout.
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    void Close();

private:
    void Pump();
    int m_fd = -1;
    bool m_peerClosed = false;
    std::vector<std::uint8_t> m_buffer;
};

} // namespace tshb::test
