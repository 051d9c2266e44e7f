#pragma once

#include "addressing/ping.h"
#include "platform/icmp_echo.h"

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plat {
class EchoRequests;
}

// What one probe of a slot asks: the unit's address and how patiently.
struct ProbePlan {
    std::string address;
    int attempts = 3;
    std::uint32_t timeoutMs = 1000;
};

// The supervision of one slot, on the event loop: a pass asks the controller whether and how
// the slot is to be probed, sends up to `attempts` echo requests one after the other (each
// judged as JudgeEcho judges it), tells the controller what it found, and pauses 1000 ms before
// the next pass. Nothing here waits: each step is a timer or an answer on the loop.
//   stopped ──Start──▶ [resolving a host name] ──▶ probing (attempt n of 3, or of 6) ──▶
//   pausing 1000 ms ──▶ [resolving] ──▶ probing ...
// Stop cancels the request in flight and the pause at once, from any state.
class SlotSupervisor final : public QObject {
    Q_OBJECT
public:
    enum class State { kStopped, kResolving, kProbing, kPausing };
    struct Hooks {
        // The next probe of the slot, or nothing when this pass leaves the slot alone.
        std::function<std::optional<ProbePlan>(int slot)> plan;
        // What the probe found out.
        std::function<void(int slot, ProbeResult result, const PingReply& reply)> probed;
    };
    static constexpr int kPassPauseMs = 1000;
    static constexpr std::uint8_t kTtl = 10;
    static constexpr std::uint8_t kDataSize = 32;

    // `echo` may be null (no echo method here): every probe then could not ask.
    SlotSupervisor(int slot, plat::EchoRequests* echo, const Hooks& hooks);
    ~SlotSupervisor() override;
    SlotSupervisor(const SlotSupervisor&) = delete;
    SlotSupervisor& operator=(const SlotSupervisor&) = delete;

    // The first pass starts at the next turn of the loop.
    void Start();
    void Stop();
    State CurrentState() const { return m_state; }

private:
    void BeginPass();
    // The host name's answer is in (plat::NameResolver), for the pass that asked.
    void OnResolved(unsigned pass);
    // Probes the address, or ends the pass as unanswered when there is no host to ask.
    void ProbeAddress(std::optional<std::uint32_t> address);
    // Sends attempts until one is on its way or none is left.
    void NextAttempt();
    void OnEcho(plat::EchoAsk ask, const plat::EchoExchange& exchange);
    void EndProbe(ProbeResult result, const PingReply& reply);
    void Pause(int ms);

    const int m_slot;
    plat::EchoRequests* m_echo; // not owned; outlives this
    const Hooks& m_hooks;
    State m_state = State::kStopped;
    QTimer m_pause;
    std::uint64_t m_request = 0; // the request in flight, 0 for none
    std::string m_host;
    unsigned m_pass = 0;
    std::uint32_t m_address = 0;
    int m_attemptsLeft = 0;
    std::uint32_t m_timeoutMs = 0;
    bool m_couldNotAsk = false;
};
