#include "supervision/unit_supervision.h"

#include "platform/echo_requests.h"

#include <cstdio>
#include <string>

UnitSupervision::UnitSupervision(SlotSupervisor::Hooks hooks) : m_hooks(std::move(hooks)) {}

UnitSupervision::~UnitSupervision() {
    // The slots go before the echo requests they may still have open.
    for (auto& slot : m_slots)
        slot.reset();
    m_echo.reset();
}

void UnitSupervision::Start() {
    if (!m_echoOpened) {
        m_echoOpened = true;
        std::string why;
        m_echo = plat::EchoRequests::OpenBest(why);
        if (!m_echo)
            std::fprintf(stderr,
                         "tshb: no ICMP echo available: %s; unit supervision cannot see any "
                         "unit\n",
                         why.c_str());
        for (int slot = 0; slot < kSlots; ++slot)
            m_slots[static_cast<std::size_t>(slot)] =
                std::make_unique<SlotSupervisor>(slot, m_echo.get(), m_hooks);
    }
    for (auto& slot : m_slots)
        slot->Start();
}

void UnitSupervision::Stop() {
    for (auto& slot : m_slots)
        if (slot)
            slot->Stop();
}

bool UnitSupervision::IsRunning() const {
    for (const auto& slot : m_slots)
        if (slot && slot->CurrentState() != SlotSupervisor::State::kStopped)
            return true;
    return false;
}
