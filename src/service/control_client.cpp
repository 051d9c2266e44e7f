#include "service/control_client.h"

#include "platform/fd_guard.h"
#include "platform/instance_lock.h"
#include "platform/write_all.h"
#include "service/control_server.h"
#include "service/hub_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace svc {
namespace {

constexpr int kAnswerTimeoutS = 5;
constexpr std::size_t kMaxStatus = 1 << 20;

// Connects to the running hub and checks that the other end is one: a program of this user or
// root (anyone else holding the name is not our hub). -1 with the line to print otherwise.
int ConnectToHub(std::string_view instanceName, std::string& error) {
    const int fd = plat::InstanceLock::Connect(instanceName);
    if (fd < 0) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            error = "tshb: no hub is running on this machine";
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            error = "tshb: the hub did not answer";
        else
            error = std::string("tshb: cannot reach the hub: ") + std::strerror(errno);
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0 && ::geteuid() != 0)) {
        error = "tshb: the hub running on this machine belongs to another user (uid " +
                std::to_string(peer.uid) + ")";
        ::close(fd);
        return -1;
    }
    timeval timeout{kAnswerTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The hub's first line says whether it serves us.
    std::string first;
    while (first.size() < 64 && (first.empty() || first.back() != '\n')) {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        first.push_back(c);
    }
    if (first != svc::ControlServer::kGreeting) {
        error = first == "busy\n"      ? "tshb: the hub serves too many status and monitor clients"
                : first == "refused\n" ? "tshb: the hub refused this user"
                                       : "tshb: the hub did not answer";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendRequest(int fd, const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::optional<std::string> FetchStatus(std::string_view instanceName, std::string& error) {
    const plat::FdGuard hub(ConnectToHub(instanceName, error));
    if (hub.Fd() < 0)
        return std::nullopt;
    const bool sent = SendRequest(hub.Fd(), "status\n");
    std::string answer;
    char buf[4096];
    while (answer.size() < kMaxStatus) {
        const ssize_t n = ::recv(hub.Fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "tshb: the hub did not answer";
            return std::nullopt;
        }
        if (n == 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    if (!sent || answer.empty()) {
        error = "tshb: the hub did not answer";
        return std::nullopt;
    }
    return answer;
}

int RunStatusClient(bool json, std::string_view instanceName) {
    std::string error;
    const auto answer = FetchStatus(instanceName, error);
    if (!answer) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto status = StatusFromJson(QByteArray::fromStdString(*answer));
    if (!status) {
        std::fputs("tshb: the hub's answer is not a status\n", stderr);
        return 1;
    }
    const std::string text = json ? StatusToJson(*status).toStdString() : StatusTable(*status);
    return plat::WriteAll(STDOUT_FILENO, text) ? 0 : 1;
}

int RunMonitorClient(const std::vector<int>& watched, std::string_view instanceName) {
    std::string error;
    const plat::FdGuard hub(ConnectToHub(instanceName, error));
    if (hub.Fd() < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string request = "monitor";
    std::string which;
    for (int slot : watched) {
        request += " " + std::to_string(slot);
        which += (which.empty() ? "" : " ") + std::to_string(slot);
    }
    request += "\n";
    std::string ack;
    if (SendRequest(hub.Fd(), request)) {
        char c = 0;
        while (ack.size() < 64 && ::recv(hub.Fd(), &c, 1, 0) == 1 && (ack += c).back() != '\n') {
        }
    }
    if (ack != "monitoring\n") {
        std::fputs("tshb: the hub would not start the monitor\n", stderr);
        return 1;
    }
    std::fprintf(stderr, "tshb: monitoring %s%s; Ctrl-C ends\n",
                 watched.empty()       ? "every slot"
                 : watched.size() == 1 ? "slot "
                                       : "slots ",
                 which.c_str());
    // From now on the lines come as the hub passes frames: no time-out.
    timeval noTimeout{0, 0};
    ::setsockopt(hub.Fd(), SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout);
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(hub.Fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!plat::WriteAll(STDOUT_FILENO, std::string_view(buf, static_cast<std::size_t>(n))))
            return 0; // whoever read our output has gone
    }
    std::fputs("tshb: the hub has ended\n", stderr);
    return 1;
}

} // namespace svc
