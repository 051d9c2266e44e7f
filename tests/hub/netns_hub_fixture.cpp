/*
 * Gives each test a network namespace of its own and starts simulated units inside it or in
 * further ones, skipping the test where the machine cannot support that.
 */
#include "hub/netns_hub_fixture.h"

#include "support/test_host.h"

namespace tshb::test {

void NetNsHubFixture::SetUp() {
    HubFixture::SetUp();
    // A skip returns from here with m_ns still null; TearDown runs all the same.
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    if (!IcmpAvailable())
        GTEST_SKIP() << "no ICMP echo on this machine: the hub cannot see units";
    MakeTestHost(m_ns);
}

void NetNsHubFixture::TearDown() {
    HubFixture::TearDown();
    m_unitsInside.clear();
    m_extraNs.clear();
    m_ns.reset();
}

std::unique_ptr<NetNs> NetNsHubFixture::MakeNetNs() {
    std::string why;
    auto ns = NetNs::Create(&why);
    EXPECT_NE(ns, nullptr) << why;
    return ns;
}

rusim::UnitSim* NetNsHubFixture::UnitInside(NetNs& ns, const std::string& address,
                                            std::uint8_t number) {
    rusim::UnitConfig cfg;
    cfg.address = address;
    cfg.unitNumber = number;
    auto unit = std::make_unique<rusim::UnitSim>(cfg);
    bool started = false;
    // A socket belongs to the namespace it is created in, so the unit must start inside ns.
    EXPECT_TRUE(ns.RunInside([&] { started = unit->Start(); }));
    EXPECT_TRUE(started) << address;
    m_unitsInside.push_back(std::move(unit));
    // Good until TearDown, even as the vector grows, and returned even when the start failed.
    return m_unitsInside.back().get();
}

} // namespace tshb::test
