#pragma once

#include "hub/hub_fixture.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tshb::test {

// A HubFixture whose units live in test hosts of their own (network namespaces), where a unit
// can stop answering echoes while its TCP stays up. Skipped where there are no namespaces (not
// root) or no ICMP echo (the hub cannot see units without it). The hub goes first at the end, so
// no link sees its unit vanish, then the units inside, then the hosts.
class NetNsHubFixture : public HubFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Another test host; nothing (and a failed expectation) when it could not be made.
    static std::unique_ptr<NetNs> MakeNetNs();
    // A simulated unit listening inside ns on address:8888, kept in m_unitsInside; a failed
    // expectation when it did not start.
    rusim::UnitSim* UnitInside(NetNs& ns, const std::string& address, std::uint8_t number);

    std::unique_ptr<NetNs> m_ns;
    std::vector<std::unique_ptr<NetNs>> m_extraNs;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_unitsInside;
};

} // namespace tshb::test
