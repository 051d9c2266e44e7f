// The relay from end to end inside one process: application → hub → simulated unit and back.
#include "hub/hub_fixture.h"
#include "protocol/frames.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RelaySmokeTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        if (!IcmpAvailable())
            GTEST_SKIP() << "no ICMP echo on this machine: the hub cannot see units";
    }
};

TEST_F(RelaySmokeTest, TypicalRequestReachesUnitAndAnswerComesBack) {
    rusim::UnitConfig cfg;
    cfg.address = "127.0.10.13";
    cfg.unitNumber = 3;
    rusim::UnitSim unit(cfg);
    ASSERT_TRUE(unit.Start());
    SetUnitAddress(3, "127.0.10.13");
    StartHub("127.0.10.1");
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(WaitLinkUp(3));
    // The unit connected frame is the application's first news of the unit.
    EXPECT_EQ(app.Read(4), (Bytes{0x02, 0x03, 0x17, 0x03}));

    // Handshake: greeting, then the local address frame with the hub's address on that link.
    const std::string local = m_dlg->GetLink(3)->GetLocalAddress();
    Bytes expected = proto::LinkGreeting(3);
    const proto::Frame address = proto::LocalAddress(3, local);
    expected.insert(expected.end(), address.begin(), address.end());
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= expected.size(); }));
    EXPECT_EQ(unit.Received(), expected);
    unit.ClearReceived();

    ASSERT_TRUE(app.Send({0x02, 0x03, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 4; }));
    EXPECT_EQ(unit.Received(), (Bytes{0x02, 0x03, 0x41, 0x03}));

    // A unit frame comes back with the slot in byte 1.
    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x07, 0x11, 0x41, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x03, 0x11, 0x41, 0x03}));
}

TEST_F(RelaySmokeTest, EchoingUnitAnswersComeBack) {
    rusim::UnitConfig cfg;
    cfg.address = "127.0.10.22";
    cfg.unitNumber = 2;
    cfg.echo = true;
    rusim::UnitSim unit(cfg);
    ASSERT_TRUE(unit.Start());
    SetUnitAddress(2, "127.0.10.22");
    StartHub("127.0.10.2");
    ASSERT_TRUE(WaitLinkUp(2));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send({0x02, 0x02, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x02, 0x1B, 0x04, 0x02, 0x02, 0x41, 0x03, 0x03}));
}

} // namespace
} // namespace tshb::test
