#pragma once

#include <chrono>
#include <string>

namespace tshb::test {

// One HTTP exchange over a fresh TCP connection: the request as given (its head ends with an
// empty line), then everything the server sends until it closes, waited for at most `bound`.
struct HttpAnswer {
    int status = 0; // 0: no answer (no connection, nothing sent back in time)
    std::string head;
    std::string body;
};
HttpAnswer HttpExchange(const std::string& address, int port, const std::string& request,
                        std::chrono::milliseconds bound = std::chrono::seconds(5));
// GET path with "Connection: close".
HttpAnswer HttpGet(const std::string& address, int port, const std::string& path,
                   std::chrono::milliseconds bound = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

// `promtool check metrics` on the text: its exit status 0 and nothing else, or what it said.
struct PromtoolVerdict {
    bool ran = false; // promtool is installed and ran
    int status = -1;
    std::string output;
};
PromtoolVerdict PromtoolCheckMetrics(const std::string& text);
inline constexpr const char* kPromtool = "/usr/bin/promtool";

} // namespace tshb::test
