#include "supervision/slot_supervisor.h"

#include "platform/echo_requests.h"
#include "platform/name_resolver.h"

#include <QPointer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The host text buffer of the probe holds 255 characters.
constexpr std::size_t kMaxHostText = 255;

// The two addresses never probed: the limited broadcast, and 0.0.0.0, which on this system would
// reach this very machine.
bool IsProbed(std::uint32_t address) {
    return address != INADDR_NONE && address != INADDR_ANY;
}

} // namespace

SlotSupervisor::SlotSupervisor(int slot, plat::EchoRequests* echo, const Hooks& hooks)
    : m_slot(slot), m_echo(echo), m_hooks(hooks) {
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, [this] { BeginPass(); });
}

SlotSupervisor::~SlotSupervisor() {
    Stop();
}

void SlotSupervisor::Start() {
    if (m_state != State::kStopped)
        return;
    Pause(0);
}

void SlotSupervisor::Stop() {
    m_pause.stop();
    if (m_request != 0 && m_echo != nullptr)
        m_echo->Cancel(m_request);
    m_request = 0;
    m_state = State::kStopped;
}

void SlotSupervisor::Pause(int ms) {
    m_state = State::kPausing;
    m_pause.start(ms);
}

void SlotSupervisor::BeginPass() {
    std::optional<ProbePlan> plan;
    try {
        plan = m_hooks.plan(m_slot);
    } catch (...) {
        // A failed pass leaves the slot as it was; the next pass tries again.
    }
    if (m_state != State::kPausing)
        return; // stopped by the controller meanwhile
    if (!plan) {
        Pause(kPassPauseMs);
        return;
    }
    m_state = State::kProbing;
    m_attemptsLeft = plan->attempts;
    m_timeoutMs = plan->timeoutMs;
    m_couldNotAsk = false;
    m_host = plan->address;
    if (m_host.size() > kMaxHostText) {
        ProbeAddress(std::nullopt);
        return;
    }
    // A host name is looked up off the loop; the pass goes on when its answer is in.
    const unsigned pass = ++m_pass;
    const auto known = plat::NameResolver::Lookup(m_host, [self = QPointer(this), pass] {
        if (self != nullptr)
            self->OnResolved(pass);
    });
    if (!known) {
        m_state = State::kResolving;
        return;
    }
    ProbeAddress(*known);
}

void SlotSupervisor::OnResolved(unsigned pass) {
    if (m_state != State::kResolving || pass != m_pass)
        return; // stopped, or a later pass
    m_state = State::kProbing;
    const auto known = plat::NameResolver::Known(m_host);
    ProbeAddress(known ? *known : std::nullopt);
}

void SlotSupervisor::ProbeAddress(std::optional<std::uint32_t> address) {
    if (!address || !IsProbed(*address)) {
        // No host to ask: silence, as from a host that never answers (without any echo
        // method, though, nothing could be asked at all).
        const bool couldAsk = m_echo != nullptr || m_attemptsLeft <= 0;
        EndProbe(couldAsk ? ProbeResult::kNoAnswer : ProbeResult::kCannotAsk, {});
        return;
    }
    m_address = *address;
    NextAttempt();
}

void SlotSupervisor::NextAttempt() {
    while (m_state == State::kProbing && m_attemptsLeft > 0) {
        --m_attemptsLeft;
        if (m_echo == nullptr) {
            m_couldNotAsk = true;
            continue;
        }
        std::uint64_t id = 0;
        int error = 0;
        const plat::EchoAsk ask = m_echo->Send(
            m_address, kTtl, m_timeoutMs, kDataSize,
            [this](plat::EchoAsk answered, const plat::EchoExchange& exchange, int) {
                OnEcho(answered, exchange);
            },
            id, error);
        if (ask == plat::EchoAsk::kAsked) {
            m_request = id;
            return; // the answer, or its deadline, comes back on the loop
        }
        if (ask == plat::EchoAsk::kCannotAsk)
            m_couldNotAsk = true;
    }
    if (m_state != State::kProbing)
        return;
    // Silence counts only when every attempt was really asked.
    EndProbe(m_couldNotAsk ? ProbeResult::kCannotAsk : ProbeResult::kNoAnswer, {});
}

void SlotSupervisor::OnEcho(plat::EchoAsk ask, const plat::EchoExchange& exchange) {
    m_request = 0;
    if (m_state != State::kProbing)
        return;
    if (ask == plat::EchoAsk::kAsked) {
        const EchoVerdict verdict =
            JudgeEcho(exchange.answers, exchange.identifier, exchange.sequence, kDataSize);
        if (verdict.good) {
            EndProbe(ProbeResult::kAnswered, verdict.reply);
            return;
        }
    } else if (ask == plat::EchoAsk::kCannotAsk) {
        m_couldNotAsk = true;
    }
    NextAttempt();
}

void SlotSupervisor::EndProbe(ProbeResult result, const PingReply& reply) {
    try {
        m_hooks.probed(m_slot, result, reply);
    } catch (...) {
        // As a failed pass: the slot stays as it was.
    }
    if (m_state == State::kProbing)
        Pause(kPassPauseMs);
}
