// The 20 ms re-arm paces queued bytes out; with every queue empty it slows down so that an idle
// hub hardly wakes, and it is back at full pace as soon as bytes are queued.
#include "hub/hub_fixture.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <chrono>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

class RearmTest : public HubFixture {};

TEST_F(RearmTest, SlowsWhenIdleAndPacesQueuedBytesAtFullSpeed) {
    rusim::UnitConfig cfg;
    cfg.address = "127.0.61.14";
    cfg.unitNumber = 4;
    rusim::UnitSim unit(cfg);
    ASSERT_TRUE(unit.Start());
    SetUnitAddress(4, cfg.address);
    StartHub("127.0.61.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(4));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->RearmInterval() == CTSHBDlg::kRearmIdleMs; }));

    // 8 frames of 1030 bytes leave one 1024-byte chunk per re-arm: at the idle pace that would
    // take seconds, at 20 ms a few hundred milliseconds.
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    unit.ClearReceived();
    std::vector<std::uint8_t> frame(1030, 0x41);
    frame[0] = 0x02;
    frame[1] = 4;
    frame[2] = 0x24; // '$': 6 + 256 * byte 3 + byte 4
    frame[3] = 0x04;
    frame[4] = 0x00;
    frame.back() = 0x03;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(app.Send(frame));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->RearmInterval() == CTSHBDlg::kRearmMs; }, 2s));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 8 * frame.size(); }, 5s))
        << unit.ReceivedCount();
    EXPECT_EQ(unit.ReceivedFrameCount(), 8u);
    // Drained: back to the idle pace.
    EXPECT_TRUE(WaitUntil([&] { return m_dlg->RearmInterval() == CTSHBDlg::kRearmIdleMs; }));
}

} // namespace
} // namespace tshb::test
