#include "service/control_client.h"

#include "platform/fd_guard.h"
#include "platform/instance_lock.h"
#include "platform/write_all.h"
#include "service/control_server.h"
#include "service/hub_status.h"
#include "service/pcap_writer.h"
#include "service/wall_clock.h"
#include "service/window_protocol.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace svc {
namespace {

constexpr int kAnswerTimeoutS = 5;
constexpr std::size_t kMaxStatus = 1 << 20;

// A second start that finds the name taken asks again for this long before it judges a holder
// that takes no connection: the instant between a hub's bind and its listen, or a holder that
// has just ended.
constexpr int kRefusedTries = 10;
constexpr std::chrono::milliseconds kRefusedPause{50};

// Whether process pid runs the very program this process runs: the same file, by device and
// inode (a program rebuilt or replaced since is another).
bool RunsThisProgram(pid_t pid) {
    if (pid <= 0)
        return false;
    struct stat mine{};
    struct stat theirs{};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &mine) == 0 && ::stat(exe.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool PeerOf(int fd, ucred& peer) {
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           length == sizeof peer;
}

// The first line the other end sends, within the socket's receive time-out; at most 64 bytes.
std::string FirstLine(int fd) {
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
    return first;
}

void SetTimeouts(int fd) {
    timeval timeout{kAnswerTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Nothing the other end sends reaches the terminal as a control sequence: printable ASCII, line
// breaks and tabs pass, every other byte shows as '?' (the hub itself sends only ASCII text).
std::string Showable(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\n' && byte != '\t' && (byte < 0x20 || byte > 0x7E))
            c = '?';
    }
    return shown;
}

// Connects to the running hub and checks that the other end is one we trust: a program of this
// user, or, for root, root's own or one that runs this same program (whoever else holds the
// name is not our hub). -1 with the line to print otherwise.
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
    const uid_t me = ::geteuid();
    if (!PeerOf(fd, peer)) {
        error = "tshb: cannot tell who answers on the hub's name";
        ::close(fd);
        return -1;
    }
    if (peer.uid != me && !(me == 0 && RunsThisProgram(peer.pid))) {
        error = me == 0 ? "tshb: the program on the hub's name (uid " + std::to_string(peer.uid) +
                              ", pid " + std::to_string(peer.pid) + ") is not this tshb"
                        : "tshb: the hub running on this machine belongs to another user (uid " +
                              std::to_string(peer.uid) + ")";
        ::close(fd);
        return -1;
    }
    SetTimeouts(fd);
    // The hub's first line says whether it serves us.
    const std::string first = FirstLine(fd);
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

// Where a capture goes: standard output for "-", else the file, made afresh. -1 with the line to
// print.
int OpenCapture(const std::string& pcap, std::string& error) {
    if (pcap == "-") {
        // A capture is no text for a terminal.
        if (::isatty(STDOUT_FILENO) == 1) {
            error =
                "tshb: --pcap - writes a capture: send it to a file or a pipe (wireshark -k -i -)";
            return -1;
        }
        return STDOUT_FILENO;
    }
    const int fd = ::open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        error = "tshb: cannot write " + pcap + ": " + std::strerror(errno);
    return fd;
}

// Turns the monitor's lines into a capture's packets, each written (and so seen by a pipe's
// reader) as soon as its line is complete. Lines that are not a frame's (the hub's count of the
// lines a slow monitor lost) go to stderr.
class CaptureOutput final {
public:
    explicit CaptureOutput(int fd) : m_fd(fd) {}
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;
    ~CaptureOutput() {
        if (m_fd != STDOUT_FILENO)
            ::close(m_fd);
    }

    bool Begin() { return plat::WriteAll(m_fd, PcapFileHeader()); }

    // False once the capture cannot be written.
    bool Take(std::string_view bytes) {
        m_partial.append(bytes);
        std::size_t start = 0;
        for (auto end = m_partial.find('\n'); end != std::string::npos;
             end = m_partial.find('\n', start)) {
            const std::string_view line(m_partial.data() + start, end + 1 - start);
            start = end + 1;
            if (const auto frame = ParseMonitorLine(line, WallClockUs())) {
                if (!plat::WriteAll(m_fd, PcapRecord(frame->Passed())))
                    return false;
            } else {
                (void)plat::WriteAll(STDERR_FILENO, Showable(line));
            }
        }
        m_partial.erase(0, start);
        // No line of the hub's is this long: what is, is not the hub's, and is dropped.
        if (m_partial.size() > kMaxLine)
            m_partial.clear();
        return true;
    }

private:
    static constexpr std::size_t kMaxLine = 1 << 20;
    int m_fd;
    std::string m_partial;
};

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

ReloadAnswer AskHubToReload(std::string_view instanceName, std::string& error) {
    const plat::FdGuard hub(ConnectToHub(instanceName, error));
    if (hub.Fd() < 0)
        return error == "tshb: no hub is running on this machine" ? ReloadAnswer::kNoHub
                                                                  : ReloadAnswer::kFailed;
    // Only a hub of this very user reads the file just written; root's --set writes root's.
    ucred peer{};
    if (!PeerOf(hub.Fd(), peer) || peer.uid != ::geteuid()) {
        error = "tshb: the running hub belongs to another user and reads settings of its own";
        return ReloadAnswer::kFailed;
    }
    std::string answer;
    if (SendRequest(hub.Fd(), std::string(ControlServer::kReloadRequest) + "\n")) {
        char c = 0;
        while (answer.size() < 64 && ::recv(hub.Fd(), &c, 1, 0) == 1 &&
               (answer += c).back() != '\n') {
        }
    }
    if (answer != ControlServer::kReloaded) {
        error = "tshb: the hub did not apply the settings";
        return ReloadAnswer::kFailed;
    }
    return ReloadAnswer::kApplied;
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
    return plat::WriteAll(STDOUT_FILENO, Showable(text)) ? 0 : 1;
}

int RunMonitorClient(const std::vector<int>& watched, std::string_view instanceName,
                     const std::optional<std::string>& pcap) {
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
    std::unique_ptr<CaptureOutput> capture;
    if (pcap) {
        const int fd = OpenCapture(*pcap, error);
        if (fd < 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        capture = std::make_unique<CaptureOutput>(fd);
        if (!capture->Begin())
            return 0; // whoever read our output has gone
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
        if (capture) {
            if (!capture->Take(std::string_view(buf, static_cast<std::size_t>(n))))
                return 0;
            continue;
        }
        if (!plat::WriteAll(STDOUT_FILENO,
                            Showable(std::string_view(buf, static_cast<std::size_t>(n)))))
            return 0; // whoever read our output has gone
    }
    std::fputs("tshb: the hub has ended\n", stderr);
    return 1;
}

NameHolder JudgeNameHolder(std::string_view instanceName, std::string& line) {
    const std::string name(instanceName);
    int fd = -1;
    for (int attempt = 0; attempt < kRefusedTries; ++attempt) {
        fd = plat::InstanceLock::Connect(instanceName);
        if (fd >= 0 || (errno != ECONNREFUSED && errno != ENOENT))
            break;
        // The holder may have ended meanwhile: then the name is free for this hub.
        if (attempt + 1 < kRefusedTries)
            std::this_thread::sleep_for(kRefusedPause);
    }
    if (fd < 0) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            line = "tshb: the hub's name \"" + name +
                   "\" is held by a program that is not a hub (it takes no connection)";
        else
            line = "tshb: the hub's name \"" + name + "\" is held, and its holder does not answer";
        return NameHolder::kOther;
    }
    const plat::FdGuard holder(fd);
    ucred peer{};
    if (!PeerOf(fd, peer)) {
        line = "tshb: the hub's name \"" + name + "\" is held by a program that cannot be told";
        return NameHolder::kOther;
    }
    const std::string who = "(uid " + std::to_string(peer.uid) + ", pid " +
                            std::to_string(peer.pid) + ")";
    if (peer.uid != ::geteuid()) {
        line = "tshb: the hub's name \"" + name + "\" is held by a program of another user " + who;
        return NameHolder::kOther;
    }
    // A copy of this program, also one that is busy or stopped; else another build of the hub
    // greets as one.
    if (RunsThisProgram(peer.pid))
        return NameHolder::kOwnHub;
    SetTimeouts(fd);
    const std::string first = FirstLine(fd);
    if (first == svc::ControlServer::kGreeting || first == "busy\n")
        return NameHolder::kOwnHub;
    line = "tshb: the hub's name \"" + name + "\" is held by a program that is not a hub " + who;
    return NameHolder::kOther;
}

int ConnectWindow(std::string_view instanceName, bool show, std::string& error, bool& busy) {
    busy = false;
    const int fd = ConnectToHub(instanceName, error);
    if (fd < 0)
        return -1;
    const std::string request =
        winproto::Encode(show ? winproto::kWindowRequestShow : winproto::kWindowRequest);
    const std::string first = SendRequest(fd, request) ? FirstLine(fd) : std::string();
    if (first != winproto::Encode(winproto::kWindowAccepted)) {
        busy = first == winproto::Encode(winproto::kBusy);
        error = busy ? "tshb: the hub has its window already" : "tshb: the hub did not answer";
        ::close(fd);
        return -1;
    }
    // The window waits for the hub as long as it runs.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return fd;
}

} // namespace svc
