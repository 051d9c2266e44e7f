#pragma once

#include "platform/icmp_echo.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace plat {

// Echo requests through the tshb-ping helper: a child process that alone holds cap_net_raw and
// serves requests over a socket pair, one line each way:
//   request  "<id> <a.b.c.d> <ttl> <timeoutMs> <size>"
//   answer   "<id> reply <ident> <seq> <status> <size> <intact> <rttMs> <a.b.c.d>",
//            "<id> timeout <ident> <seq>" or "<id> error <errno>"
// Any number of threads may have requests open at once; a reader thread hands each answer to
// the thread that asked. A helper that dies is started again on a later request.
class IcmpHelperEcho final : public IcmpEcho {
public:
    // Starts the helper at `path`; null with the reason in `why` when it is missing or cannot
    // send echoes.
    static std::unique_ptr<IcmpHelperEcho> Start(const std::string& path, std::string& why);
    ~IcmpHelperEcho() override;
    IcmpHelperEcho(const IcmpHelperEcho&) = delete;
    IcmpHelperEcho& operator=(const IcmpHelperEcho&) = delete;

    IcmpMethod Method() const override { return IcmpMethod::kHelper; }
    bool Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                  std::uint8_t dataSize, EchoExchange& out, int& error) override;

    // The helper's process id (-1 while none runs), for checks of what it holds.
    pid_t ProcessId() const;

private:
    struct Pending;
    explicit IcmpHelperEcho(std::string path);
    // Both under m_mutex.
    bool Spawn(std::string& why);
    void Retire(std::unique_lock<std::mutex>& lock);
    void ReadAnswers(int fd);
    void Deliver(const std::string& line);

    const std::string m_path;
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_answered;
    std::map<std::uint64_t, Pending*> m_pending;
    std::uint64_t m_nextId = 1;
    int m_fd = -1;
    pid_t m_pid = -1;
    bool m_broken = false;
    std::chrono::steady_clock::time_point m_spawnedAt{};
    std::thread m_reader;
};

} // namespace plat
