// tshb-ping: sends the hub's ICMP echo requests when the hub itself may not. It opens one raw
// ICMP socket with the cap_net_raw that scripts/install-probe gave this file, then drops every
// privilege and capability before it reads a single request. It only ever sends echo requests,
// to unicast IPv4 addresses, one per request line of its parent (see echo_server.h and
// src/platform/icmp_helper_echo.h for the lines), and ends when its input ends.
#include "echo_server.h"
#include "platform/icmp_packet.h"
#include "privileges.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The helper forbids itself new processes and tracing, which the leak check at exit needs.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Descriptors 0-2 must exist before the socket is opened, or the socket would become one.
void EnsureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", O_RDWR);
    }
}

void OnlyEchoAnswers(int fd) {
    using namespace plat::icmp;
    icmp_filter filter{};
    filter.data = ~((1U << kTypeEchoReply) | (1U << kTypeUnreachable) | (1U << kTypeSourceQuench) |
                    (1U << kTypeTimeExceeded) | (1U << kTypeParameterProblem));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    EnsureStandardDescriptors();
    const int sock = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int openError = errno;
    std::string why;
    const bool dropped = tshbping::DropPrivileges(why);
    // Nothing inherited beyond the standard descriptors and our socket.
    if (sock > 3)
        ::close_range(3, static_cast<unsigned>(sock - 1), 0);
    ::close_range(static_cast<unsigned>(std::max(sock, 2) + 1), ~0U, 0);
    if (sock < 0) {
        Say("tshb-ping 1 fail " + std::to_string(openError) + " " + std::strerror(openError));
        return 1;
    }
    if (!dropped) {
        Say("tshb-ping 1 fail " + std::to_string(EPERM) + " " + why);
        return 1;
    }
    tshbping::LimitResources();
    OnlyEchoAnswers(sock);
    Say("tshb-ping 1 ready");
    return tshbping::EchoServer(sock).Run(STDIN_FILENO, STDOUT_FILENO);
}
