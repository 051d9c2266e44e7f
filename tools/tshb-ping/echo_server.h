#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tshbping {

// One echo request as the hub asks for it.
struct Request {
    std::uint64_t id = 0;
    std::uint32_t address = 0; // network byte order
    std::uint8_t ttl = 0;
    std::uint32_t timeoutMs = 0;
    std::uint8_t dataSize = 0;
};

// Reads "<id> <a.b.c.d> <ttl> <timeoutMs> <size>". Only unicast IPv4 targets pass (no 0/8,
// multicast, reserved or broadcast addresses), TTL 1-255, time-out up to 60 s, size up to 255.
// `id` is set whenever the line starts with one, so that a refusal can name the request.
bool ParseRequest(const std::string& line, Request& request);

// Serves echo requests from `in` and answers on `out` until `in` ends, over one raw ICMP
// socket. Requests wait concurrently; answers go out in the order they arrive.
class EchoServer final {
public:
    explicit EchoServer(int rawSocket);
    int Run(int in, int out);

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::uint64_t id;
        std::uint16_t sequence;
        Clock::time_point sentAt;
        Clock::time_point deadline;
    };

    void Handle(const std::string& line);
    void TakeAnswers();
    void Expire();
    std::uint16_t NextSequence();
    void Answer(const std::string& text);

    int m_socket;
    int m_out = -1;
    bool m_outBroken = false;
    std::uint16_t m_identifier;
    std::uint16_t m_nextSequence = 1;
    std::vector<Waiting> m_waiting;
};

} // namespace tshbping
