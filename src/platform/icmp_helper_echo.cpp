#include "platform/icmp_helper_echo.h"

#include "platform/stop_context.h"
#include "platform/thread_name.h"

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
#include <system_error>
#include <unistd.h>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGreetingWait = std::chrono::milliseconds(3000);
// How long past a request's own time-out the helper may take to answer it.
constexpr auto kAnswerGrace = std::chrono::milliseconds(2000);
// A helper that failed is tried again after 1 s, 2 s, 4 s ... up to this pause.
constexpr auto kLongestRespawnPause = std::chrono::milliseconds(30000);
// Waits on the helper are cut into slices, so a stopping thread gives up within one of them.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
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

// Starts the helper at `path` and reads its greeting: its end of the socket pair and its pid.
bool StartHelper(const std::string& path, int& fd, pid_t& pidOut, std::string& why) {
    int ours = -1;
    pid_t pid = -1;
    if (!SpawnEchoHelper(path, ours, pid, why))
        return false;
    std::string greeting;
    if (!ReadGreeting(ours, greeting) || !IsEchoHelperGreeting(greeting, why)) {
        ::close(ours);
        ReapChild(pid);
        if (why.empty())
            why = "tools helper tshb-ping without cap_net_raw";
        return false;
    }
    fd = ours;
    pidOut = pid;
    return true;
}

} // namespace

bool IsEchoHelperGreeting(const std::string& greeting, std::string& why) {
    if (greeting == "tshb-ping 1 ready")
        return true;
    why = "tools helper tshb-ping without cap_net_raw";
    if (greeting.rfind("tshb-ping 1 fail ", 0) == 0)
        why += " (" + greeting.substr(17) + ")";
    return false;
}

bool SpawnEchoHelper(const std::string& path, int& fd, pid_t& pidOut, std::string& why) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = "tools helper tshb-ping cannot be started (no socket pair)";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    std::string program = path;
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
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        why = "tools helper tshb-ping cannot be started (" + path + ")";
        return false;
    }
    fd = pair[0];
    pidOut = pid;
    return true;
}

struct IcmpHelperEcho::Pending {
    bool done = false;
    bool lost = false; // the helper died with it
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
    std::unique_lock lock(echo->m_mutex);
    if (!echo->Spawn(lock, why))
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

std::chrono::milliseconds IcmpHelperEcho::RespawnPause(int failures) {
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    const int doublings = std::min(failures - 1, 15);
    return std::min(std::chrono::milliseconds(1000) * (1 << doublings), kLongestRespawnPause);
}

bool IcmpHelperEcho::Spawn(std::unique_lock<std::mutex>& lock, std::string& why) {
    // Starting takes up to the greeting's wait; other askers wait without the lock meanwhile.
    lock.unlock();
    int fd = -1;
    pid_t pid = -1;
    bool started = StartHelper(m_path, fd, pid, why);
    lock.lock();
    if (started) {
        try {
            m_reader = std::thread([this, fd] {
                NameThisThread("tshb-ping-read");
                ReadAnswers(fd);
            });
        } catch (const std::system_error&) {
            ::close(fd); // the helper sees the end of its input and ends
            ReapChild(pid);
            why = "tools helper tshb-ping gets no thread for its answers";
            started = false;
        }
    }
    if (!started)
        return false;
    m_fd = fd;
    m_pid = pid;
    m_broken = false;
    m_served = false;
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
    MarkBroken();
}

void IcmpHelperEcho::MarkBroken() {
    if (m_broken)
        return; // retired on purpose, or already seen to be gone
    m_broken = true;
    if (m_served) {
        // A helper that served is started again at once, for the requests it took with it.
        m_failedStarts = 0;
        m_nextStartAt = Clock::now();
    } else {
        NoteFailedStart("it ended before answering any request");
    }
    for (auto& [id, pending] : m_pending) {
        if (!pending->done) {
            pending->done = true;
            pending->lost = true;
        }
    }
    m_answered.notify_all();
}

void IcmpHelperEcho::NoteFailedStart(const std::string& why) {
    ++m_failedStarts;
    m_nextStartAt = Clock::now() + RespawnPause(m_failedStarts);
    // One failure may be chance (the helper ended by someone); two in a row are the helper's.
    if (m_failedStarts >= 2 && !m_reported) {
        m_reported = true;
        std::fprintf(stderr,
                     "tshb: ICMP helper %s keeps failing (%s); unit supervision waits for it, "
                     "trying again after pauses of up to %lld s\n",
                     m_path.c_str(), why.c_str(),
                     static_cast<long long>(kLongestRespawnPause.count() / 1000));
    }
}

bool IcmpHelperEcho::AwaitHelper(std::unique_lock<std::mutex>& lock, Clock::time_point giveUpAt) {
    const std::stop_token stop = CurrentStopToken();
    while (m_broken) {
        if (stop.stop_requested())
            return false;
        const auto now = Clock::now();
        if (!m_starting && now >= m_nextStartAt) {
            // This thread starts the next helper; the others wait for it.
            m_starting = true;
            Retire(lock);
            std::string why;
            const bool started = Spawn(lock, why);
            m_starting = false;
            if (!started)
                NoteFailedStart(why);
            m_answered.notify_all();
            continue;
        }
        // A pause that outlasts this request: it cannot be asked now, and need not wait.
        if ((!m_starting && m_nextStartAt > giveUpAt) || now >= giveUpAt)
            return false;
        auto until = std::min(giveUpAt, now + kWaitSlice);
        if (!m_starting)
            until = std::min(until, m_nextStartAt);
        m_answered.wait_until(lock, until);
    }
    return true;
}

std::optional<EchoHelperAnswer> ParseEchoHelperAnswer(const std::string& line) {
    EchoHelperAnswer out;
    char kind[16] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%" SCNu64 " %15s %n", &out.id, kind, &used) < 2)
        return std::nullopt;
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
            out.error = EPROTO;
        out.answered = out.error == 0;
        out.answer.address = sender.s_addr;
        out.answer.identifier = static_cast<std::uint16_t>(identifier);
        out.answer.sequence = static_cast<std::uint16_t>(sequence);
        out.answer.status = static_cast<std::uint32_t>(status);
        out.answer.dataSize = static_cast<std::uint32_t>(size);
        out.answer.payloadIntact = intact == 1;
        out.answer.roundTripMs = static_cast<std::uint32_t>(rtt);
    } else if (what == "timeout") {
        if (std::sscanf(rest, "%u %u", &identifier, &sequence) != 2)
            out.error = EPROTO;
    } else if (what == "error") {
        int code = 0;
        out.error = std::sscanf(rest, "%d", &code) == 1 && code > 0 ? code : EPROTO;
    } else {
        out.error = EPROTO;
    }
    out.identifier = static_cast<std::uint16_t>(identifier);
    out.sequence = static_cast<std::uint16_t>(sequence);
    return out;
}

void IcmpHelperEcho::Deliver(const std::string& line) {
    const auto parsed = ParseEchoHelperAnswer(line);
    if (!parsed)
        return;
    const auto found = m_pending.find(parsed->id);
    if (found == m_pending.end())
        return; // its asker gave up waiting
    Pending& pending = *found->second;
    pending.error = parsed->error;
    pending.answered = parsed->answered;
    pending.answer = parsed->answer;
    pending.identifier = parsed->identifier;
    pending.sequence = parsed->sequence;
    pending.done = true;
    if (pending.error != EPROTO) {
        // The helper works: a later failure starts a new run of failures.
        m_served = true;
        m_failedStarts = 0;
        m_reported = false;
    }
    m_answered.notify_all();
}

EchoAsk IcmpHelperEcho::Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                                 std::uint8_t dataSize, EchoExchange& out, int& error) {
    out = EchoExchange{};
    error = EPIPE;
    in_addr target{};
    target.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target, dotted, sizeof dotted);
    const std::stop_token stop = CurrentStopToken();
    std::unique_lock lock(m_mutex);
    // A request that the helper took with it when it died goes once more to the next helper.
    for (int round = 0; round < 2; ++round) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) + kAnswerGrace;
        if (!AwaitHelper(lock, deadline))
            return EchoAsk::kCannotAsk;
        const std::uint64_t id = m_nextId++;
        char request[kMaxLine];
        std::snprintf(request, sizeof request, "%" PRIu64 " %s %u %u %u\n", id, dotted,
                      static_cast<unsigned>(ttl), static_cast<unsigned>(timeoutMs),
                      static_cast<unsigned>(dataSize));
        Pending pending;
        m_pending[id] = &pending;
        if (!SendAll(m_fd, request)) {
            m_pending.erase(id);
            MarkBroken();
            continue;
        }
        while (!pending.done && !stop.stop_requested() && Clock::now() < deadline)
            m_answered.wait_until(lock, std::min(deadline, Clock::now() + kWaitSlice),
                                  [&] { return pending.done; });
        m_pending.erase(id);
        if (pending.lost)
            continue;
        if (!pending.done) {
            // Neither an answer nor the helper's own time-out: a helper stuck like this is
            // replaced. A thread that is stopping just leaves.
            if (!stop.stop_requested())
                MarkBroken();
            error = ETIMEDOUT;
            return EchoAsk::kCannotAsk;
        }
        if (pending.error != 0) {
            error = pending.error;
            return EchoAskForSendError(error);
        }
        error = 0;
        CountRequest();
        out.identifier = pending.identifier;
        out.sequence = pending.sequence;
        if (pending.answered)
            out.answers.push_back(pending.answer);
        return EchoAsk::kAsked;
    }
    return EchoAsk::kCannotAsk;
}

} // namespace plat
