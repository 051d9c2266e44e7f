// Units that stop answering the echo probe: the hub drops a unit that falls silent although its
// TCP is still up, takes it back when it answers again, and leaves addresses that never answer
// idle without holding up the other slots. The units live in network namespaces of their own,
// where echoes can be switched off.
#include "hub/netns_hub_fixture.h"
#include "resources/resource_ids.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A silent address costs a probe pass three echo time-outs of a second each, then the pause.
constexpr auto kDropBound = 10s;
constexpr auto kConnectBound = 10s;

class UnreachableUnitTest : public NetNsHubFixture {
protected:
    int CountLog(const std::string& text) const {
        const auto texts = LogTexts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    // Log lines about one slot.
    std::vector<std::string> SlotLines(int slot) const {
        const std::string prefix =
            "Address:#" + std::string(slot < 10 ? "0" : "") + std::to_string(slot) + " ";
        std::vector<std::string> lines;
        for (const auto& text : LogTexts())
            if (text.rfind(prefix, 0) == 0)
                lines.push_back(text);
        return lines;
    }

    // A connection of our own to the unit's port: the unit number query comes back.
    static bool TcpAnswers(const std::string& address, std::uint8_t number) {
        AppClient client;
        if (!client.Connect(address, 8888) || !client.Send({0x02, 0x00, 0x31, 0x03}))
            return false;
        return client.Read(4) == Bytes{0x02, number, 0x31, 0x03};
    }
};

TEST_F(UnreachableUnitTest, UnitThatStopsAnsweringEchoesIsDroppedAndTakenBackWhenItAnswers) {
    const std::string address = m_ns->Address();
    rusim::UnitSim* unit = UnitInside(*m_ns, address, 3);
    SetUnitAddress(3, address);
    SetNumber("Log", 1);
    StartHub("127.0.41.1");
    ASSERT_TRUE(WaitLinkUp(3, kConnectBound));
    ASSERT_TRUE(unit->WaitForConnection(kConnectBound));
    EXPECT_EQ(CountLog("Address:#03 Connected"), 1);
    EXPECT_EQ(m_view.icons[3], res::kIconUnitUp);

    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(true));
    ASSERT_TRUE(WaitLinkDown(3, kDropBound));
    // The hub closed the link, not the unit, and the unit's TCP still works.
    EXPECT_TRUE(unit->WaitForDisconnection(2s));
    EXPECT_TRUE(TcpAnswers(address, 3));
    EXPECT_EQ(CountLog("Address:#03 Connection closed"), 1);
    EXPECT_EQ(m_view.icons[3], res::kIconUnitDown);
    EXPECT_EQ(m_dlg->GetUnitState(3), 16);
    // Counted as a silent unit's reset, not as a peer's close.
    EXPECT_EQ(m_dlg->Counters().Resets(3, svc::LinkReset::kSilent), 1u);
    EXPECT_EQ(m_dlg->Counters().Resets(3, svc::LinkReset::kClosed), 0u);

    // While it stays silent the hub does not come back: a full probe pass goes by.
    SpinFor(3500ms);
    EXPECT_EQ(m_dlg->GetLink(3), nullptr);
    EXPECT_EQ(CountLog("Address:#03 Connected"), 1);

    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(false));
    ASSERT_TRUE(WaitLinkUp(3, kConnectBound));
    EXPECT_TRUE(WaitUntil([&] { return CountLog("Address:#03 Connected") == 2; }));
    EXPECT_EQ(m_view.icons[3], res::kIconUnitUp);
    EXPECT_TRUE(unit->WaitForConnection(kConnectBound));
}

TEST_F(UnreachableUnitTest, SilentAddressesStayIdleQuietlyAndHoldUpNoOtherSlot) {
    // Two kinds of address that never answer: hosts that ignore echoes, and no host at all.
    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(true));
    const std::vector<std::string> silent = {m_ns->Address(), m_ns->AddressAt(3),
                                             m_ns->AddressAt(40), m_ns->AddressAt(41)};
    ASSERT_TRUE(m_ns->AddAddress(m_ns->AddressAt(3)));
    for (int slot = 0; slot < static_cast<int>(silent.size()); ++slot)
        SetUnitAddress(slot, silent[static_cast<std::size_t>(slot)]);

    // The reachable unit comes after all of them in slot order.
    m_extraNs.push_back(MakeNetNs());
    ASSERT_NE(m_extraNs.back(), nullptr);
    NetNs& live = *m_extraNs.back();
    UnitInside(live, live.Address(), 4);
    SetUnitAddress(4, live.Address());
    SetNumber("Log", 1);
    StartHub("127.0.41.2");

    // Probed one after the other, the four silent slots would cost twelve seconds before slot 4
    // got its turn.
    ASSERT_TRUE(WaitLinkUp(4, 5s));
    EXPECT_EQ(CountLog("Address:#04 Connected"), 1);

    // Let every silent slot run through a whole failed probe pass.
    SpinFor(3500ms);
    for (int slot = 0; slot < static_cast<int>(silent.size()); ++slot) {
        SCOPED_TRACE(silent[static_cast<std::size_t>(slot)]);
        EXPECT_EQ(m_dlg->GetLink(slot), nullptr);
        EXPECT_TRUE(m_dlg->IsUnitIdle(slot));
        EXPECT_EQ(m_view.icons[static_cast<std::size_t>(slot)], res::kIconUnitDown);
        EXPECT_EQ(SlotLines(slot), std::vector<std::string>{});
    }
    EXPECT_NE(m_dlg->GetLink(4), nullptr);
}

} // namespace
} // namespace tshb::test
