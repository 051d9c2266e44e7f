#pragma once

#include "platform/icmp_echo.h"

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

class QSocketNotifier;

namespace plat {

// Echo requests that never block the event loop: Send puts the request on its way and returns
// at once, and the answer (or its deadline) comes back later through a notifier on the loop's
// thread, matched to its request by identifier and sequence. One descriptor serves every
// request of the process's unit supervision: its ICMP datagram socket (whose identifier is the
// kernel's, so answers are matched by sequence), its raw ICMP socket, or the pipe to a
// tshb-ping helper of its own, read on the loop. Made, used and destroyed on one thread.
class EchoRequests final : public QObject {
    Q_OBJECT
public:
    // What became of one request: as IcmpEcho::Exchange says it, with its answers.
    using Done = std::function<void(EchoAsk ask, const EchoExchange& exchange, int error)>;

    // The first method that works here (only the one given to IcmpEcho::LimitTo, if any); null
    // with every reason in `why` when none does.
    static std::unique_ptr<EchoRequests> OpenBest(std::string& why);
    static std::unique_ptr<EchoRequests> Open(IcmpMethod method, std::string& why);
    ~EchoRequests() override;
    EchoRequests(const EchoRequests&) = delete;
    EchoRequests& operator=(const EchoRequests&) = delete;

    IcmpMethod Method() const { return m_method; }

    // Sends one echo request to `address` (IPv4, network byte order). kAsked: `done` runs once,
    // later, on this thread: kAsked with the answers that came within timeoutMs, or what kept
    // the helper from asking (kRefused, or kCannotAsk when it went without answering). Anything
    // else: the request did not go, `error` says why, and `done` never runs. `id` names the
    // request for Cancel.
    EchoAsk Send(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                 std::uint8_t dataSize, Done done, std::uint64_t& id, int& error);
    // Forgets a request: its `done` never runs. Unknown ids are ignored.
    void Cancel(std::uint64_t id);
    std::size_t PendingCount() const { return m_pending.size(); }
    // The helper's process id (-1 while none runs, or for the socket methods).
    pid_t HelperProcessId() const { return m_pid; }

private:
    struct Pending;
    enum class HelperState { kNone, kGreeting, kReady };
    explicit EchoRequests(IcmpMethod method);
    bool OpenSocket(std::string& why);
    bool StartHelper(std::string& why);
    void StopHelper();
    // The helper ended or was given up: what it had open comes back as kCannotAsk. One that
    // served is started again with the next request, one that never did after a pause.
    void HelperGone(bool served);
    EchoAsk SendToHelper(std::uint64_t number, std::uint32_t address, std::uint8_t ttl,
                         std::uint32_t timeoutMs, std::uint8_t dataSize, int& error);
    bool FlushToHelper();
    void ReadSocket();
    void ReadHelper();
    void HelperLine(const std::string& line);
    void ArmDeadline();
    void ExpireDue();
    void Finish(std::uint64_t id, EchoAsk ask, int error);

    IcmpMethod m_method;
    int m_fd = -1;
    pid_t m_pid = -1;
    HelperState m_helper = HelperState::kNone;
    bool m_served = false;            // the running helper has answered a request
    int m_failedStarts = 0;           // helper starts in a row that never answered
    std::int64_t m_nextStartAtMs = 0; // steady clock: no helper start before this
    bool m_reported = false;          // this run of failures is on stderr
    std::string m_line;               // the helper's answer line read so far
    std::string m_queued;             // requests not yet written to the helper
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_deadline; // the first open request's deadline
    std::map<std::uint64_t, std::unique_ptr<Pending>> m_pending;
    std::uint64_t m_nextId = 1;
};

} // namespace plat
