#pragma once

#include "supervision/slot_supervisor.h"

#include <array>
#include <memory>

namespace plat {
class EchoRequests;
}

// The supervision of the sixteen unit slots and the HB7000 slot, all on the event loop of the
// thread that makes it: one SlotSupervisor per slot, each on its own schedule so that a silent
// address never holds up the others, and one set of echo requests that they share.
class UnitSupervision final {
public:
    static constexpr int kSlots = 17;
    explicit UnitSupervision(SlotSupervisor::Hooks hooks);
    ~UnitSupervision();
    UnitSupervision(const UnitSupervision&) = delete;
    UnitSupervision& operator=(const UnitSupervision&) = delete;

    // Opens the process's echo method the first time (one line on stderr when there is none),
    // then starts every slot that is stopped.
    void Start();
    // Stops every slot; probes in flight are cancelled, nothing is waited for.
    void Stop();
    bool IsRunning() const;
    const plat::EchoRequests* Echo() const { return m_echo.get(); }

private:
    SlotSupervisor::Hooks m_hooks;
    bool m_echoOpened = false;
    std::unique_ptr<plat::EchoRequests> m_echo;
    std::array<std::unique_ptr<SlotSupervisor>, kSlots> m_slots;
};
