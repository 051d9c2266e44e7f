// Routing of application frames to the unit links, and of unit frames back to the application:
// real sessions and links over loopback, simulated units and an HB7000 as the far ends.
#include "hub/hub_fixture.h"
#include "protocol/rewrites.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <map>
#include <memory>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An '&' frame for the address with `count` data bytes (none of them ETX), and its rewrite.
Bytes AmpersandFrame(std::uint8_t address, int count) {
    Bytes f{0x02, address, 0x26, 0x10, 0x20};
    for (int i = 0; i < count; ++i)
        f.push_back(static_cast<std::uint8_t>(0x20 + i % 0x50));
    f.push_back(0x03);
    return f;
}

Bytes WrappedAmpersand(std::uint8_t address, int count) {
    Bytes f{0x02, address, 0x26, 0x10, 0x20, 0x64, 0x1F, static_cast<std::uint8_t>(count)};
    for (int i = 0; i < count; ++i)
        f.push_back(static_cast<std::uint8_t>(0x20 + i % 0x50));
    f.push_back(0x03);
    return f;
}

// A frame no rule treats specially; sent behind a case, its arrival shows that everything the
// case produced on that link has arrived before it.
Bytes Sentinel(std::uint8_t address) {
    return {0x02, address, 0x5A, 0x03};
}

bool EndsWith(const Bytes& bytes, const Bytes& tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

// Frames the HB7000 link carried, without the hub's own state polls (they come every 2 s).
std::vector<proto::Frame> WithoutPolls(const std::vector<proto::Frame>& frames) {
    std::vector<proto::Frame> kept;
    for (const auto& f : frames)
        if (f != Bytes{0x02, 0x8A, 0x2A, 0x03})
            kept.push_back(f);
    return kept;
}

class RoutingTest : public HubFixture {
protected:
    // Opens the links of every simulated unit and forgets their handshakes.
    void OpenUnitLinks() {
        for (auto& [slot, unit] : m_units) {
            ASSERT_TRUE(OpenLink(slot)) << "slot " << slot;
            ASSERT_TRUE(WaitUntil([&] { return unit->ReceivedFrameCount() >= 2; }));
            unit->ClearReceived();
        }
    }

};

struct RouteCase {
    const char* name;
    Bytes sent;
    std::map<int, Bytes> expected; // slot -> bytes that reach that unit
};

TEST_F(RoutingTest, EachFrameReachesTheUnitsItsAddressNames) {
    for (int slot : {0, 1, 5})
        AddUnit(20, slot);
    // Slot 9 is configured but has no unit: its link never comes up.
    SetUnitAddress(9, "127.0.20.19");
    StartHub("127.0.20.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const RouteCase cases[] = {
        {"one unit", {0x02, 0x01, 0x41, 0x03}, {{1, {0x02, 0x01, 0x41, 0x03}}}},
        {"broadcast",
         {0x02, 0xEF, 0x41, 0x03},
         {{0, {0x02, 0x00, 0x41, 0x03}},
          {1, {0x02, 0x01, 0x41, 0x03}},
          {5, {0x02, 0x05, 0x41, 0x03}}}},
        {"'2' with data",
         {0x02, 0x05, 0x32, 0x41, 0x42, 0x43, 0x03},
         {{5, {0x02, 0x05, 0x32, 0x03, 0x41, 0x42, 0x43, 0x03}}}},
        {"'2' without data", {0x02, 0x05, 0x32, 0x03}, {{5, {0x02, 0x05, 0x32, 0x00, 0x03}}}},
        {"broadcast '2'",
         {0x02, 0xEF, 0x32, 0x41, 0x03},
         {{0, {0x02, 0x00, 0x32, 0x01, 0x41, 0x03}},
          {1, {0x02, 0x01, 0x32, 0x01, 0x41, 0x03}},
          {5, {0x02, 0x05, 0x32, 0x01, 0x41, 0x03}}}},
        {"'&'",
         {0x02, 0x01, 0x26, 0x10, 0x20, 0x41, 0x42, 0x03},
         {{1, {0x02, 0x01, 0x26, 0x10, 0x20, 0x64, 0x1F, 0x02, 0x41, 0x42, 0x03}}}},
        {"'&' of 247 data bytes fills 256 bytes",
         AmpersandFrame(1, 247),
         {{1, WrappedAmpersand(1, 247)}}},
        {"'&' of 248 data bytes is dropped", AmpersandFrame(1, 248), {}},
        {"broadcast '&'",
         AmpersandFrame(0xEF, 3),
         {{0, WrappedAmpersand(0, 3)}, {1, WrappedAmpersand(1, 3)}, {5, WrappedAmpersand(5, 3)}}},
        {"broadcast '&' of 248 data bytes is dropped", AmpersandFrame(0xEF, 248), {}},
        {"address 20", {0x02, 0x14, 0x41, 0x03}, {}},
        {"'&' for address 200", AmpersandFrame(200, 2), {}},
        {"address 16 with an ordinary code", {0x02, 0x10, 0x41, 0x03}, {}},
        {"a slot without a link", {0x02, 0x09, 0x41, 0x03}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes burst = c.sent;
        for (const auto& [slot, unit] : m_units)
            burst = Concat({burst, Sentinel(static_cast<std::uint8_t>(slot))});
        ASSERT_TRUE(app.Send(burst));
        for (auto& [slot, unit] : m_units) {
            const Bytes sentinel = Sentinel(static_cast<std::uint8_t>(slot));
            ASSERT_TRUE(WaitUntil([&] { return EndsWith(unit->Received(), sentinel); }))
                << "slot " << slot;
            const auto it = c.expected.find(slot);
            const Bytes want = Concat({it == c.expected.end() ? Bytes{} : it->second, sentinel});
            EXPECT_EQ(unit->Received(), want) << "slot " << slot;
            unit->ClearReceived();
        }
    }
}

TEST_F(RoutingTest, AmpersandMarksUpSlotsForASlowProbe) {
    AddUnit(25, 1);
    AddUnit(25, 2);
    SetUnitAddress(7, "127.0.25.17"); // configured, never up
    StartHub("127.0.25.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    auto& unit1 = *m_units[1];

    // To one up slot, then to a slot without a link; the sentinel behind them shows both were
    // routed.
    ASSERT_TRUE(app.Send(Concat({AmpersandFrame(1, 2), AmpersandFrame(7, 2), Sentinel(1)})));
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(unit1.Received(), Sentinel(1)); }));
    EXPECT_TRUE(m_dlg->IsSlowProbeDue(1));
    EXPECT_FALSE(m_dlg->IsSlowProbeDue(2));
    EXPECT_FALSE(m_dlg->IsSlowProbeDue(7));

    // A broadcast marks every up slot and only those.
    m_dlg->SetSlowProbeDue(1, false);
    ASSERT_TRUE(app.Send(Concat({AmpersandFrame(0xEF, 2), Sentinel(2)})));
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(m_units[2]->Received(), Sentinel(2)); }));
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(m_dlg->IsSlowProbeDue(slot), slot == 1 || slot == 2) << "slot " << slot;

    // Other frames mark nothing.
    m_dlg->SetSlowProbeDue(1, false);
    m_dlg->SetSlowProbeDue(2, false);
    ASSERT_TRUE(app.Send(Concat({Bytes{0x02, 0x01, 0x32, 0x41, 0x03}, Sentinel(1)})));
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(unit1.Received(), Sentinel(1)); }));
    EXPECT_FALSE(m_dlg->IsSlowProbeDue(1));

    // The next probe of the slot is the patient one, and it takes the flag.
    ASSERT_TRUE(app.Send(Concat({AmpersandFrame(1, 2), Sentinel(1)})));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->IsSlowProbeDue(1); }));
    m_dlg->StartReconnectThread();
    EXPECT_TRUE(WaitUntil([&] { return !m_dlg->IsSlowProbeDue(1); }, 5000ms));
}

TEST_F(RoutingTest, UnitsBehindTheHb7000UseItsLinkWithTheirUnitNumber) {
    rusim::HubConfig hubCfg;
    hubCfg.address = "127.0.21.2";
    rusim::HubSim hub(hubCfg);
    ASSERT_TRUE(hub.Start());
    SetUnitAddress(16, "127.0.21.2");
    SetUnitAddress(3, "HB");
    SetUnitAddress(6, "HB");
    auto& direct = AddUnit(21, 1);
    StartHub("127.0.21.1");
    HoldSupervision();
    OpenUnitLinks();
    ASSERT_TRUE(OpenLink(16));
    ASSERT_TRUE(WaitUntil([&] { return hub.ReceivedFrameCount() >= 2; }));
    hub.ClearReceived();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const Bytes sent = Concat({{0x02, 0x03, 0x41, 0x03},
                               {0x02, 0x06, 0x32, 0x41, 0x03},
                               {0x02, 0xEF, 0x42, 0x03},
                               AmpersandFrame(3, 1),
                               Sentinel(3),
                               Sentinel(1)});
    ASSERT_TRUE(app.Send(sent));
    ASSERT_TRUE(WaitUntil([&] {
        const auto frames = WithoutPolls(hub.ReceivedFrames());
        return !frames.empty() && frames.back() == Sentinel(3);
    }));
    const std::vector<proto::Frame> viaHub{
        {0x02, 0x03, 0x41, 0x03}, {0x02, 0x06, 0x32, 0x01, 0x41, 0x03},
        {0x02, 0x03, 0x42, 0x03}, {0x02, 0x06, 0x42, 0x03},
        WrappedAmpersand(3, 1),   Sentinel(3),
    };
    EXPECT_EQ(WithoutPolls(hub.ReceivedFrames()), viaHub);
    // The direct unit gets its own share of the broadcast and nothing of the others.
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(direct.Received(), Sentinel(1)); }));
    EXPECT_EQ(direct.Received(), Concat({{0x02, 0x01, 0x42, 0x03}, Sentinel(1)}));

    // A frame from the HB7000 keeps the unit number the HB7000 wrote; a direct unit's frame gets
    // its slot.
    ASSERT_TRUE(hub.Send(Bytes{0x02, 0x05, 0x11, 0x41, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x05, 0x11, 0x41, 0x03}));
    ASSERT_TRUE(direct.Send(Bytes{0x02, 0x0C, 0x11, 0x42, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x01, 0x11, 0x42, 0x03}));
}

// A broadcast whose sixteen copies, all for units behind the HB7000, take that one link past
// what its queue holds at once: every copy still reaches the HB7000, in slot order.
struct HubBroadcastCase {
    const char* name;
    Bytes sent;
    // The copy for one slot, as it reaches the HB7000.
    Bytes (*copyFor)(const Bytes& sent, std::uint8_t slot);
};

Bytes SameFrameFor(const Bytes& sent, std::uint8_t slot) {
    Bytes copy = sent;
    copy[1] = slot;
    return copy;
}

Bytes LengthByteFormFor(const Bytes& sent, std::uint8_t slot) {
    Bytes copy = proto::LengthByteForm({sent.data(), sent.size()});
    copy[1] = slot;
    return copy;
}

Bytes WrappedAmpersandFor(const Bytes& sent, std::uint8_t slot) {
    return WrappedAmpersand(slot, static_cast<int>(sent.size()) - 6);
}

// 02 EF 24 01 00 <count data bytes> 03, the data without ETX.
Bytes LongBroadcast(std::uint8_t code, int count) {
    Bytes f{0x02, 0xEF, code, static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count & 0xFF)};
    for (int i = 0; i < count; ++i)
        f.push_back(static_cast<std::uint8_t>(0x20 + i % 0x50));
    f.push_back(0x03);
    return f;
}

// '2' with `count` data bytes for every unit: 02 EF 32 <data> 03.
Bytes TwoBroadcast(int count) {
    Bytes f{0x02, 0xEF, 0x32};
    for (int i = 0; i < count; ++i)
        f.push_back(static_cast<std::uint8_t>(0x20 + i % 0x50));
    f.push_back(0x03);
    return f;
}

TEST_F(RoutingTest, EveryCopyOfALongBroadcastReachesTheHb7000ForEachSlot) {
    rusim::HubConfig hubCfg;
    hubCfg.address = "127.0.26.2";
    rusim::HubSim hub(hubCfg);
    ASSERT_TRUE(hub.Start());
    SetUnitAddress(16, "127.0.26.2");
    for (int slot = 0; slot < 16; ++slot)
        SetUnitAddress(slot, "HB");
    StartHub("127.0.26.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(16));
    ASSERT_TRUE(WaitUntil([&] { return hub.ReceivedFrameCount() >= 2; }));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const HubBroadcastCase cases[] = {
        {"'$' of 262 bytes (4192 for the link)", LongBroadcast(0x24, 256), SameFrameFor},
        {"'2' of 604 bytes (9680 for the link)", TwoBroadcast(600), LengthByteFormFor},
        {"'&' wrapped to 256 bytes (4096 for the link)", AmpersandFrame(0xEF, 247),
         WrappedAmpersandFor},
        {"'$' of 1030 bytes (16480 for the link)", LongBroadcast(0x24, 1024), SameFrameFor},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.ClearReceived();
        ASSERT_TRUE(app.Send(Concat({c.sent, Sentinel(15)})));
        std::vector<proto::Frame> want;
        for (std::uint8_t slot = 0; slot < 16; ++slot)
            want.push_back(c.copyFor(c.sent, slot));
        want.push_back(Sentinel(15));
        ASSERT_TRUE(WaitUntil([&] {
            const auto frames = WithoutPolls(hub.ReceivedFrames());
            return !frames.empty() && frames.back() == Sentinel(15);
        })) << WithoutPolls(hub.ReceivedFrames()).size() << " frames arrived";
        const auto got = WithoutPolls(hub.ReceivedFrames());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "frame " << i;
    }
}

TEST_F(RoutingTest, StandbyDropsUnitFramesButAnswersHubCommands) {
    SetNumber("HB", 1); // Backup Main
    SetNumber("Manual", 1);
    rusim::HubConfig hubCfg;
    hubCfg.address = "127.0.22.2";
    rusim::HubSim hub(hubCfg);
    ASSERT_TRUE(hub.Start());
    SetUnitAddress(16, "127.0.22.2");
    SetUnitAddress(3, "HB");
    StartHub("127.0.22.1");
    HoldSupervision();
    // Standby leaves the HB7000 link up, so a frame for unit 3 could still go out on it.
    ASSERT_TRUE(OpenLink(16));
    ASSERT_TRUE(WaitUntil([&] { return hub.ReceivedFrameCount() >= 2; }));
    hub.ClearReceived();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    ASSERT_TRUE(app.Send(Concat({{0x02, 0x8A, 0x42, 0x03}, // 'B': standby
                                 {0x02, 0x03, 0x41, 0x03},
                                 {0x02, 0xEF, 0x41, 0x03},
                                 {0x02, 0x03, 0x32, 0x41, 0x03},
                                 AmpersandFrame(3, 1),
                                 {0x02, 0x8A, 0x43, 0x03},     // 'C'
                                 {0x02, 0x8A, 0x2B, 0x03}}))); // '+', passed to the HB7000
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x8F, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return !WithoutPolls(hub.ReceivedFrames()).empty(); }));
    EXPECT_EQ(WithoutPolls(hub.ReceivedFrames()),
              (std::vector<proto::Frame>{{0x02, 0x8A, 0x2B, 0x03}}));
    EXPECT_TRUE(m_dlg->IsUnitLinkUp(3));
}

TEST_F(RoutingTest, UnitFramesWithoutAnApplicationAreDropped) {
    auto& unit = AddUnit(23, 3);
    StartHub("127.0.23.1");
    HoldSupervision();
    // The link's own unit connected frame, and a unit frame, both while no application is there.
    OpenUnitLinks();
    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x07, 0x11, 0x41, 0x03, 0x02, 0x07, 0x14, 0x55, 0x03}));
    // The status frame behind it shows the link has handled the first frame.
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetLink(3)->GetUnitStatusByte() == 0x55; }));

    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x07, 0x11, 0x42, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x03, 0x11, 0x42, 0x03}));
    EXPECT_TRUE(app.ReadFor(100ms).empty());
}

TEST_F(RoutingTest, ASecondApplicationReplacesTheFirst) {
    SetNumber("Log", 1);
    auto& unit = AddUnit(24, 4);
    StartHub("127.0.24.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient first;
    ASSERT_TRUE(ConnectApp(first));
    AppClient second;
    ASSERT_TRUE(ConnectApp(second));
    EXPECT_TRUE(first.WaitForClose());

    // What the first one sends now goes nowhere; the second one's frames are relayed.
    first.Send({0x02, 0x04, 0x41, 0x03});
    ASSERT_TRUE(second.Send(Sentinel(4)));
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(unit.Received(), Sentinel(4)); }));
    EXPECT_EQ(unit.Received(), Sentinel(4));

    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x04, 0x11, 0x41, 0x03}));
    EXPECT_EQ(second.Read(5), (Bytes{0x02, 0x04, 0x11, 0x41, 0x03}));
    EXPECT_TRUE(first.ReadFor(50ms).empty());

    EXPECT_EQ(LogTextsWith("user application"),
              (std::vector<std::string>{"Server accept user application connection",
                                        "Server close user application connection",
                                        "Server accept user application connection"}));
}

// The hub takes the new connection before it has read what the old one sent (both were ready
// in one turn of its event loop): the old session's frames still reach the unit, and the new
// one's follow them; a hub command among them is answered to the old application.
TEST_F(RoutingTest, AReplacedApplicationsUnreadFramesAreRoutedBeforeTheNewOnes) {
    auto& unit = AddUnit(27, 4);
    StartHub("127.0.27.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient first;
    ASSERT_TRUE(ConnectApp(first));

    const Bytes fromFirst = Concat({{0x02, 0x04, 0x41, 0x03},
                                    {0x02, 0x8A, 0x43, 0x03}, // 'C'
                                    {0x02, 0x04, 0x42, 0x03}});
    ASSERT_TRUE(first.Send(fromFirst));
    AppClient second;
    ASSERT_TRUE(second.Connect(m_listenAddress, m_listenPort));
    // The kernel holds both: the first's frames unread, the second waiting to be accepted.
    m_dlg->OnAcceptApplication();
    ASSERT_TRUE(second.Send(Sentinel(4)));

    ASSERT_TRUE(WaitUntil([&] { return EndsWith(unit.Received(), Sentinel(4)); }));
    EXPECT_EQ(unit.Received(),
              Concat({{0x02, 0x04, 0x41, 0x03}, {0x02, 0x04, 0x42, 0x03}, Sentinel(4)}));
    EXPECT_EQ(first.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    EXPECT_TRUE(first.WaitForClose());
}

} // namespace
} // namespace tshb::test
