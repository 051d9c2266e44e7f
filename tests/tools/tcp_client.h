#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rusim::test {

// A plain blocking TCP client in the hub's place, with bounded waits.
class TcpClient final {
public:
    // 0 and a connected client, or the errno of the failed connect (ECONNREFUSED, ...).
    static TcpClient Connect(const std::string& address, std::uint16_t port);

    TcpClient() = default;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    ~TcpClient();

    bool IsConnected() const { return m_fd >= 0; }
    int Error() const { return m_error; }

    bool Send(std::span<const std::uint8_t> bytes);
    // Exactly n bytes, or what arrived before the timeout or the end of the stream.
    std::vector<std::uint8_t> Read(std::size_t n, std::chrono::milliseconds timeout);
    // True when the other side closed the connection within the timeout (data before the end
    // is read and dropped).
    bool WaitForEnd(std::chrono::milliseconds timeout);
    void Close();

private:
    int m_fd = -1;
    int m_error = 0;
};

} // namespace rusim::test
