#pragma once

#include "platform/icmp_echo.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace plat {

// Starts the helper at `path` with one end of a socket pair as its input and output: our end
// in `fd` (close-on-exec) and its pid, without waiting for its greeting line.
bool SpawnEchoHelper(const std::string& path, int& fd, pid_t& pid, std::string& why);
// One answer line of the helper, read.
struct EchoHelperAnswer {
    std::uint64_t id = 0; // the request's number
    bool answered = false; // a reply (or an error about the request from a router)
    int error = 0;         // errno value of an "error" line, EPROTO for a line not understood
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    icmp::EchoAnswer answer;
};
// Nothing for a line without a request number and kind.
std::optional<EchoHelperAnswer> ParseEchoHelperAnswer(const std::string& line);
// Whether the helper's first line says it can send echoes; why not in `why`.
bool IsEchoHelperGreeting(const std::string& greeting, std::string& why);

// Echo requests through the tshb-ping helper: a child process that alone holds cap_net_raw and
// serves requests over a socket pair, one line each way:
//   request  "<id> <a.b.c.d> <ttl> <timeoutMs> <size>"
//   answer   "<id> reply <ident> <seq> <status> <size> <intact> <rttMs> <a.b.c.d>",
//            "<id> timeout <ident> <seq>" or "<id> error <errno>"
// Any number of threads may have requests open at once; a reader thread hands each answer to
// the thread that asked. A helper that dies is started again for the requests that need it: a
// request it took with it is sent once more to the new helper. A helper that keeps failing is
// tried again after growing pauses and reported once on stderr; requests meanwhile come back
// as kCannotAsk, which says nothing about their hosts.
class IcmpHelperEcho final : public IcmpEcho {
public:
    // Starts the helper at `path`; null with the reason in `why` when it is missing or cannot
    // send echoes.
    static std::unique_ptr<IcmpHelperEcho> Start(const std::string& path, std::string& why);
    ~IcmpHelperEcho() override;
    IcmpHelperEcho(const IcmpHelperEcho&) = delete;
    IcmpHelperEcho& operator=(const IcmpHelperEcho&) = delete;

    IcmpMethod Method() const override { return IcmpMethod::kHelper; }
    EchoAsk Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                     std::uint8_t dataSize, EchoExchange& out, int& error) override;

    // The helper's process id (-1 while none runs), for checks of what it holds.
    pid_t ProcessId() const;

    // The pause before the next start after `failures` starts in a row that failed.
    static std::chrono::milliseconds RespawnPause(int failures);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending;
    explicit IcmpHelperEcho(std::string path);
    // All with `lock` held on m_mutex; the first three let it go while they wait.
    bool Spawn(std::unique_lock<std::mutex>& lock, std::string& why);
    void Retire(std::unique_lock<std::mutex>& lock);
    // Waits until a helper serves (starting one when it is this thread's turn); false when
    // none will before giveUpAt or the thread is asked to stop.
    bool AwaitHelper(std::unique_lock<std::mutex>& lock, Clock::time_point giveUpAt);
    // The helper is gone: its open requests are lost, and when the next start may be tried.
    void MarkBroken();
    void NoteFailedStart(const std::string& why);
    void ReadAnswers(int fd);
    void Deliver(const std::string& line);

    const std::string m_path;
    mutable std::mutex m_mutex;         // guards everything below
    std::condition_variable m_answered; // an answer came, or the helper came or went
    std::map<std::uint64_t, Pending*> m_pending;
    std::uint64_t m_nextId = 1;
    int m_fd = -1;
    pid_t m_pid = -1;
    bool m_broken = false;   // no helper serves: the next request starts one
    bool m_starting = false; // a thread is starting one, without the lock
    bool m_served = false;   // the running helper has answered a request
    int m_failedStarts = 0;  // starts in a row whose helper never answered
    bool m_reported = false; // this run of failures is on stderr
    Clock::time_point m_nextStartAt{};
    std::thread m_reader;
};

} // namespace plat
