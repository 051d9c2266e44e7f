#include "platform/icmp_helper_echo.h"

#include "platform/stop_context.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGreetingWait = std::chrono::milliseconds(3000);
// How long past a request's own time-out the helper may take to answer it.
constexpr auto kAnswerGrace = std::chrono::milliseconds(2000);
// A helper that died is started again at most this often.
constexpr auto kRespawnPause = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxLine = 256;

bool SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the helper's first line, which says whether it can send echoes.
bool ReadGreeting(int fd, std::string& line) {
    const auto deadline = Clock::now() + kGreetingWait;
    line.clear();
    while (line.size() < kMaxLine) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
    return false;
}

// Waits a moment for our helper child to end by itself, then ends it.
void ReapChild(pid_t pid) {
    if (pid <= 0)
        return;
    for (int i = 0; i < 100; ++i) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

struct IcmpHelperEcho::Pending {
    bool done = false;
    bool answered = false;
    int error = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    icmp::EchoAnswer answer;
};

IcmpHelperEcho::IcmpHelperEcho(std::string path) : m_path(std::move(path)) {}

std::unique_ptr<IcmpHelperEcho> IcmpHelperEcho::Start(const std::string& path, std::string& why) {
    if (::access(path.c_str(), X_OK) != 0) {
        why = "tools helper tshb-ping missing (" + path + ")";
        return nullptr;
    }
    std::unique_ptr<IcmpHelperEcho> echo(new IcmpHelperEcho(path));
    std::lock_guard lock(echo->m_mutex);
    if (!echo->Spawn(why))
        return nullptr;
    return echo;
}

IcmpHelperEcho::~IcmpHelperEcho() {
    std::unique_lock lock(m_mutex);
    Retire(lock);
}

pid_t IcmpHelperEcho::ProcessId() const {
    std::lock_guard lock(m_mutex);
    return m_pid;
}

bool IcmpHelperEcho::Spawn(std::string& why) {
    m_spawnedAt = Clock::now();
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = "tools helper tshb-ping cannot be started (no socket pair)";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    std::string program = m_path;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr}; // the helper needs nothing from our environment
    // It starts with every signal at its default and none blocked, whatever this thread has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, m_path.c_str(), &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        why = "tools helper tshb-ping cannot be started (" + m_path + ")";
        return false;
    }
    std::string greeting;
    if (!ReadGreeting(pair[0], greeting) || greeting != "tshb-ping 1 ready") {
        ::close(pair[0]);
        ReapChild(pid);
        why = "tools helper tshb-ping without cap_net_raw";
        if (greeting.rfind("tshb-ping 1 fail ", 0) == 0)
            why += " (" + greeting.substr(17) + ")";
        return false;
    }
    m_fd = pair[0];
    m_pid = pid;
    m_broken = false;
    m_reader = std::thread([this, fd = pair[0]] { ReadAnswers(fd); });
    return true;
}

void IcmpHelperEcho::Retire(std::unique_lock<std::mutex>& lock) {
    const int fd = m_fd;
    const pid_t pid = m_pid;
    std::thread reader = std::move(m_reader);
    m_fd = -1;
    m_pid = -1;
    m_broken = true;
    lock.unlock(); // the reader takes the lock once more on its way out
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR); // the helper sees the end of its input and ends
    if (reader.joinable())
        reader.join();
    if (fd >= 0)
        ::close(fd);
    ReapChild(pid);
    lock.lock();
}

void IcmpHelperEcho::ReadAnswers(int fd) {
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < kMaxLine)
                    line.push_back(buffer[i]);
                continue;
            }
            std::lock_guard lock(m_mutex);
            Deliver(line);
            line.clear();
        }
    }
    std::lock_guard lock(m_mutex);
    m_broken = true;
    for (auto& [id, pending] : m_pending) {
        if (!pending->done) {
            pending->done = true;
            pending->error = EPIPE;
        }
    }
    m_answered.notify_all();
}

void IcmpHelperEcho::Deliver(const std::string& line) {
    std::uint64_t id = 0;
    char kind[16] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%" SCNu64 " %15s %n", &id, kind, &used) < 2)
        return;
    const auto found = m_pending.find(id);
    if (found == m_pending.end())
        return; // its asker gave up waiting
    Pending& pending = *found->second;
    const char* rest = line.c_str() + used;
    const std::string what = kind;
    unsigned identifier = 0;
    unsigned sequence = 0;
    if (what == "reply") {
        unsigned long status = 0;
        unsigned long size = 0;
        unsigned intact = 0;
        unsigned long rtt = 0;
        char from[INET_ADDRSTRLEN] = {};
        in_addr sender{};
        if (std::sscanf(rest, "%u %u %lu %lu %u %lu %15s", &identifier, &sequence, &status, &size,
                        &intact, &rtt, from) != 7 ||
            inet_pton(AF_INET, from, &sender) != 1)
            pending.error = EPROTO;
        pending.answered = pending.error == 0;
        pending.answer.address = sender.s_addr;
        pending.answer.identifier = static_cast<std::uint16_t>(identifier);
        pending.answer.sequence = static_cast<std::uint16_t>(sequence);
        pending.answer.status = static_cast<std::uint32_t>(status);
        pending.answer.dataSize = static_cast<std::uint32_t>(size);
        pending.answer.payloadIntact = intact == 1;
        pending.answer.roundTripMs = static_cast<std::uint32_t>(rtt);
    } else if (what == "timeout") {
        if (std::sscanf(rest, "%u %u", &identifier, &sequence) != 2)
            pending.error = EPROTO;
    } else if (what == "error") {
        int code = 0;
        pending.error = std::sscanf(rest, "%d", &code) == 1 && code > 0 ? code : EPROTO;
    } else {
        pending.error = EPROTO;
    }
    pending.identifier = static_cast<std::uint16_t>(identifier);
    pending.sequence = static_cast<std::uint16_t>(sequence);
    pending.done = true;
    m_answered.notify_all();
}

bool IcmpHelperEcho::Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                              std::uint8_t dataSize, EchoExchange& out, int& error) {
    out = EchoExchange{};
    error = 0;
    std::unique_lock lock(m_mutex);
    if (m_broken) {
        if (Clock::now() - m_spawnedAt < kRespawnPause) {
            error = EPIPE;
            return false;
        }
        m_spawnedAt = Clock::now(); // others asking meanwhile wait for the next pause
        Retire(lock);
        std::string why;
        if (!Spawn(why)) {
            error = EPIPE;
            return false;
        }
    }
    in_addr target{};
    target.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target, dotted, sizeof dotted);
    const std::uint64_t id = m_nextId++;
    char request[kMaxLine];
    std::snprintf(request, sizeof request, "%" PRIu64 " %s %u %u %u\n", id, dotted,
                  static_cast<unsigned>(ttl), static_cast<unsigned>(timeoutMs),
                  static_cast<unsigned>(dataSize));
    Pending pending;
    m_pending[id] = &pending;
    if (!SendAll(m_fd, request)) {
        m_pending.erase(id);
        error = EPIPE;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) + kAnswerGrace;
    // Waited in slices, so a stopping thread (the hub ending) gives up within one of them.
    const std::stop_token stop = CurrentStopToken();
    while (!pending.done && !stop.stop_requested() && Clock::now() < deadline)
        m_answered.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)),
                              [&] { return pending.done; });
    m_pending.erase(id);
    if (!pending.done)
        return true; // a helper that does not answer in time counts as no echo
    if (pending.error != 0) {
        error = pending.error;
        return false;
    }
    CountRequest();
    out.identifier = pending.identifier;
    out.sequence = pending.sequence;
    if (pending.answered)
        out.answers.push_back(pending.answer);
    return true;
}

} // namespace plat
