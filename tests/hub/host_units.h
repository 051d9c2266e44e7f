#pragma once

// Simulated units on the caller's end of a test host's network, where hubs inside the host reach
// them: the unit of slot N at .10 + N of that network.

#include "support/netns.h"

#include <memory>
#include <rusim/unit_sim.h>
#include <string>

namespace tshb::test {

std::string HostUnitAddress(const NetNs& host, int slot);
// The slot's unit, its address added to the host's end and started (echoing the frames it gets
// when `echo`); null when either failed.
std::unique_ptr<rusim::UnitSim> StartHostUnit(NetNs& host, int slot, bool echo = true);
// The settings line naming the slot's unit: "RU<slot>"="<address>".
std::string UnitSetting(int slot, const std::string& address);

} // namespace tshb::test
