// The patient probe after an '&' frame: a unit busy with the frame may fall silent for a while,
// so the next probe of its slot waits six attempts of 12 s instead of three of 1 s, and keeps
// the link when an answer comes within them; the probe after that is an ordinary one again.
// The unit lives in a network namespace of its own, where echoes can be switched off.
#include "hub/netns_hub_fixture.h"
#include "platform/icmp_echo.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"
#include "support/wait.h"
#include "units/client_socket.h"

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An ordinary probe of a silent unit: the pause, three 1 s attempts, and room to spare.
constexpr auto kOrdinaryDropBound = 10s;
// Past the first 12 s attempt of the patient probe.
constexpr auto kPastFirstAttempt = 16s;

class PatientProbeTest : public NetNsHubFixture {
protected:
    static std::uint64_t Echoes() { return plat::IcmpEcho::RequestsSent(); }
};

TEST_F(PatientProbeTest, AfterAnAmpersandFrameASilentUnitKeepsItsLinkThenOrdinaryProbesResume) {
    rusim::UnitSim* unit = UnitInside(*m_ns, m_ns->Address(), 4);
    ASSERT_FALSE(HasFailure()) << "the unit did not start";
    SetUnitAddress(4, m_ns->Address());
    SetNumber("Log", 1);
    StartHub("127.0.171.1");
    ASSERT_TRUE(WaitLinkUp(4, 10s));
    const auto link = m_dlg->GetLink(4);
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    // The '&' frame and the unit's silence both come before its next probe: the loop is held
    // meanwhile, so that no ordinary probe sees the silence first.
    HoldSupervision();
    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(true));
    ASSERT_TRUE(app.Send(Bytes{0x02, 0x04, 0x26, 0x10, 0x20, 0x41, 0x42, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->IsSlowProbeDue(4); }));
    const std::uint64_t before = Echoes();
    m_dlg->StartReconnectThread();

    // An ordinary probe would have sent three echoes and dropped the link by now.
    SpinFor(5s);
    EXPECT_FALSE(m_dlg->IsSlowProbeDue(4));
    EXPECT_EQ(Echoes() - before, 1u);
    EXPECT_EQ(m_dlg->GetLink(4), link);

    // The unit answers the second attempt, 12 s after the first: the link stays.
    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(false));
    ASSERT_TRUE(WaitUntil([&] { return Echoes() - before >= 2; }, kPastFirstAttempt));
    SpinFor(1500ms); // the next, ordinary probe finds the link up
    EXPECT_EQ(m_dlg->GetLink(4), link);
    EXPECT_EQ(unit->AcceptCount(), 1);
    EXPECT_TRUE(LogTextsWith("Connection closed").empty());

    // The flag went with that probe: silence is now judged by three 1 s attempts again.
    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(true));
    const std::uint64_t silentFrom = Echoes();
    ASSERT_TRUE(WaitLinkDown(4, kOrdinaryDropBound));
    EXPECT_LE(Echoes() - silentFrom, 4u); // three, and perhaps one answered just before
    EXPECT_EQ(LogTextsWith("Address:#04 Connection closed").size(), 1u);
}

} // namespace
} // namespace tshb::test
