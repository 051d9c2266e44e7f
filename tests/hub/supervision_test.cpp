// Unit supervision with the real reconnect loop: echo probes of loopback addresses, links that
// come and go with their simulators, address changes, the HB7000 link and its unit table, the
// status icons, and the frozen mode of the IP Setting dialog.
#include "hub/hub_fixture.h"
#include "platform/icmp_echo.h"
#include "resources/resource_ids.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<proto::Frame>;
using namespace std::chrono_literals;

// More than two passes of the reconnect loop (one per second): long enough to show that a slot
// the loop would connect stays without a link.
constexpr auto kTwoPasses = 2200ms;

std::string Slot(int slot) {
    char text[16];
    std::snprintf(text, sizeof text, "Address:#%02d ", slot);
    return text;
}

class SupervisionTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        if (!IcmpAvailable())
            GTEST_SKIP() << "no ICMP echo on this machine: the hub cannot see units";
    }

    static std::string Address(int block, int host) {
        return "127.0." + std::to_string(block) + "." + std::to_string(host);
    }

    rusim::HubSim& AddHb7000(int block) {
        rusim::HubConfig cfg;
        cfg.address = Address(block, 2);
        m_hub = std::make_unique<rusim::HubSim>(cfg);
        EXPECT_TRUE(m_hub->Start());
        SetUnitAddress(16, cfg.address);
        return *m_hub;
    }

    int Icon(int slot) const { return m_view.icons[static_cast<std::size_t>(slot)]; }

    // Index of the first log text equal to text, or -1.
    int LogIndex(const std::string& text) const {
        const auto texts = LogTexts();
        const auto it = std::find(texts.begin(), texts.end(), text);
        return it == texts.end() ? -1 : static_cast<int>(it - texts.begin());
    }

    std::size_t LogCount(const std::string& text) const {
        const auto texts = LogTexts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }

    // Starts the hub as StartHub does, with every address and port of its own choosing;
    // applications connect to appAddress.
    void StartHubWith(const HubNetConfig& net, const std::string& appAddress) {
        m_listenAddress = appAddress;
        m_listenPort = net.listenPort;
        m_dlg = std::make_unique<CTSHBDlg>(&m_view, net);
        m_dlg->OnInitDialog();
    }

    void StopHub() {
        m_dlg->Shutdown();
        m_dlg.reset();
        SpinFor(20ms); // deletions queued on this thread
    }

    static std::size_t Lines(const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::unique_ptr<rusim::HubSim> m_hub;
};

TEST_F(SupervisionTest, ReachableUnitsAreConnectedWithTheirHandshake) {
    SetNumber("Log", 1);
    for (int slot : {0, 7, 15})
        AddUnit(50, slot);
    StartHub(Address(50, 1));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    for (auto& [slot, unit] : m_units) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_TRUE(WaitLinkUp(slot));
        const auto s = static_cast<std::uint8_t>(slot);
        const std::string local = m_dlg->GetLink(slot)->GetLocalAddress();
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, local.c_str(), &parsed), 1) << local;
        // Greeting, then the hub's own address on this connection as dotted text.
        Bytes want{0x02, s, 0x11, 0x03, 0x02, s, 0x27, static_cast<std::uint8_t>(local.size())};
        for (const char ch : local)
            want.push_back(static_cast<std::uint8_t>(ch));
        want.push_back(0x03);
        ASSERT_TRUE(WaitUntil([&] { return unit->ReceivedCount() >= want.size(); }));
        EXPECT_EQ(unit->Received(), want);
        EXPECT_EQ(unit->AcceptCount(), 1);
        EXPECT_EQ(Icon(slot), res::kIconUnitUp);
        ASSERT_TRUE(WaitUntil([&] { return LogIndex(Slot(slot) + "Connected") >= 0; }));
        const int found = LogIndex(Slot(slot) + "VDXManager find this address, connecting to it");
        EXPECT_GE(found, 0);
        EXPECT_LT(found, LogIndex(Slot(slot) + "Connected"));
    }
    // Each link announces itself to the application.
    const Bytes got = app.Read(12);
    ASSERT_EQ(got.size(), 12u);
    Frames announced;
    for (std::size_t i = 0; i < got.size(); i += 4)
        announced.emplace_back(got.begin() + static_cast<long>(i),
                               got.begin() + static_cast<long>(i + 4));
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(
        announced,
        (Frames{{0x02, 0x00, 0x17, 0x03}, {0x02, 0x07, 0x17, 0x03}, {0x02, 0x0F, 0x17, 0x03}}));
    // Slots without an address, and the HB7000 without a unit behind it, get no link.
    for (int slot = 0; slot <= 16; ++slot) {
        if (m_units.contains(slot))
            continue;
        EXPECT_EQ(m_dlg->GetLink(slot), nullptr) << "slot " << slot;
        if (slot < 16) {
            EXPECT_EQ(Icon(slot), res::kIconUnitDown) << "slot " << slot;
        }
    }
}

TEST_F(SupervisionTest, AStoppedUnitsLinkClosesAndComesBackWithIt) {
    SetNumber("Log", 1);
    auto& unit = AddUnit(51, 2);
    auto& other = AddUnit(51, 3);
    StartHub(Address(51, 1));
    ASSERT_TRUE(WaitLinkUp(2));
    ASSERT_TRUE(WaitLinkUp(3));
    const auto otherLink = m_dlg->GetLink(3);
    EXPECT_EQ(Icon(2), res::kIconUnitUp);

    // The TCP close ends the link at once (the loopback address still answers the probe).
    unit.Stop();
    ASSERT_TRUE(WaitLinkDown(2, 3000ms));
    EXPECT_EQ(Icon(2), res::kIconUnitDown);
    EXPECT_GE(LogCount(Slot(2) + "Connection closed"), 1u);
    EXPECT_EQ(m_dlg->GetLink(3), otherLink);

    ASSERT_TRUE(unit.Restart());
    ASSERT_TRUE(WaitLinkUp(2));
    EXPECT_EQ(Icon(2), res::kIconUnitUp);
    // The hub's connect completes with the handshake, before the simulator has taken the
    // connection off its listen queue.
    EXPECT_TRUE(WaitUntil([&] { return unit.AcceptCount() >= 2; }, 2000ms));
    EXPECT_EQ(unit.AcceptCount(), 2);
    EXPECT_EQ(LogCount(Slot(2) + "Connected"), 2u);
    EXPECT_EQ(other.AcceptCount(), 1);
    EXPECT_EQ(LogCount(Slot(3) + "Connection closed"), 0u);
}

TEST_F(SupervisionTest, AnAddressChangeClosesOnlyThatSlotsLink) {
    for (int slot : {1, 2, 3})
        AddUnit(52, slot);
    rusim::UnitConfig movedCfg;
    movedCfg.address = Address(52, 22);
    movedCfg.unitNumber = 2;
    rusim::UnitSim moved(movedCfg);
    ASSERT_TRUE(moved.Start());
    StartHub(Address(52, 1));
    for (int slot : {1, 2, 3})
        ASSERT_TRUE(WaitLinkUp(slot)) << "slot " << slot;
    const auto link1 = m_dlg->GetLink(1);
    const auto link3 = m_dlg->GetLink(3);

    // Saving the same addresses again changes nothing.
    ChangeUnitAddress(1, Address(52, 11));
    EXPECT_EQ(m_dlg->GetLink(1), link1);

    ChangeUnitAddress(2, Address(52, 22));
    EXPECT_EQ(m_dlg->GetLink(2), nullptr);
    EXPECT_EQ(m_dlg->GetUnitAddress(2), Address(52, 22));
    ASSERT_TRUE(WaitUntil([&] { return !m_units[2]->IsConnected(); }));
    ASSERT_TRUE(WaitLinkUp(2));
    EXPECT_TRUE(WaitUntil([&] { return moved.IsConnected(); }));
    EXPECT_EQ(m_units[2]->AcceptCount(), 1);
    EXPECT_EQ(m_dlg->GetLink(1), link1);
    EXPECT_EQ(m_dlg->GetLink(3), link3);
    EXPECT_EQ(m_units[1]->AcceptCount(), 1);
    EXPECT_EQ(m_units[3]->AcceptCount(), 1);
}

TEST_F(SupervisionTest, TheHb7000IsConnectedOnlyWhileAUnitIsBehindIt) {
    auto& hub = AddHb7000(53);
    AddUnit(53, 0);
    StartHub(Address(53, 1));
    ASSERT_TRUE(WaitLinkUp(0));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    // An HB7000 address alone is not enough.
    SpinFor(kTwoPasses);
    EXPECT_EQ(hub.AcceptCount(), 0);
    EXPECT_EQ(m_dlg->GetLink(16), nullptr);

    ChangeUnitAddress(5, "HB");
    ASSERT_TRUE(WaitLinkUp(16));
    // The state poll and the status poll, then the state poll every 2 s.
    const Frames handshake{{0x02, 0x8A, 0x2A, 0x03}, {0x02, 0x8A, 0x30, 0x03}};
    ASSERT_TRUE(WaitUntil([&] { return hub.ReceivedFrameCount() >= 2; }));
    const Frames first = hub.ReceivedFrames();
    EXPECT_EQ(Frames(first.begin(), first.begin() + 2), handshake);
    ASSERT_TRUE(WaitUntil([&] { return hub.ReceivedFrameCount() >= 4; }, 7000ms));
    const Frames later = hub.ReceivedFrames();
    for (std::size_t i = 2; i < later.size(); ++i)
        EXPECT_EQ(later[i], (proto::Frame{0x02, 0x8A, 0x2A, 0x03})) << "frame " << i;
    EXPECT_EQ(hub.AcceptCount(), 1);
    // The HB7000 link announces nothing to the application.
    EXPECT_TRUE(app.ReadFor(50ms).empty());
}

TEST_F(SupervisionTest, TheHb7000sUnitTableTurnsTheIcons) {
    auto& hub = AddHb7000(54);
    SetUnitAddress(3, "HB");
    SetUnitAddress(7, "HB");
    hub.SetUnitState(3, rusim::kHubUnitOnline);
    hub.SetUnitState(8, rusim::kHubUnitOnline);
    // Unit 8 has its own address, but its simulator is not up yet: the HB7000 reports it.
    auto& unit8 = AddUnit(54, 8, {.start = false});
    StartHub(Address(54, 1));
    ASSERT_TRUE(WaitLinkUp(16));
    ASSERT_TRUE(WaitUntil([&] {
        return Icon(3) == res::kIconUnitUp && Icon(7) == res::kIconUnitDown &&
               Icon(8) == res::kIconUnitSeenByHub;
    }));
    EXPECT_EQ(m_dlg->GetUnitState(8), 0x50);
    EXPECT_EQ(m_dlg->GetUnitState(3), 0x30);
    EXPECT_EQ(m_dlg->GetUnitState(7), 0x10);

    // A unit shown as 'P' is not connected directly, although it answers now.
    ASSERT_TRUE(unit8.Start());
    SpinFor(kTwoPasses);
    EXPECT_EQ(unit8.AcceptCount(), 0);
    EXPECT_EQ(m_dlg->GetLink(8), nullptr);

    // The next poll's table: unit 3 gone, unit 8 no longer seen, so it gets its own link.
    hub.SetUnitState(3, rusim::kHubUnitOffline);
    hub.SetUnitState(8, rusim::kHubUnitOffline);
    ASSERT_TRUE(WaitUntil([&] { return Icon(3) == res::kIconUnitDown; }, 5000ms));
    ASSERT_TRUE(WaitLinkUp(8));
    EXPECT_EQ(Icon(8), res::kIconUnitUp);

    // The HB7000 link closing turns its units' icons down; the direct unit keeps its own.
    hub.SetUnitState(3, rusim::kHubUnitOnline);
    ASSERT_TRUE(WaitUntil([&] { return Icon(3) == res::kIconUnitUp; }, 5000ms));
    hub.Stop();
    ASSERT_TRUE(WaitLinkDown(16, 3000ms));
    EXPECT_EQ(Icon(3), res::kIconUnitDown);
    EXPECT_EQ(Icon(7), res::kIconUnitDown);
    EXPECT_EQ(Icon(8), res::kIconUnitUp);
    EXPECT_EQ(m_dlg->GetUnitState(3), 0x10);
}

TEST_F(SupervisionTest, FrozenModeMakesNoLinksButStillClosesThem) {
    SetNumber("Log", 1);
    auto& unit1 = AddUnit(55, 1);
    auto& unit2 = AddUnit(55, 2, {.start = false});
    StartHub(Address(55, 1));
    ASSERT_TRUE(WaitLinkUp(1));
    EXPECT_EQ(Icon(1), res::kIconUnitUp);

    m_dlg->SetFrozen(true);
    ASSERT_TRUE(unit2.Start());
    const std::size_t foundBefore =
        LogCount(Slot(2) + "VDXManager find this address, connecting to it");
    unit1.Stop();
    ASSERT_TRUE(WaitLinkDown(1, 3000ms));
    SpinFor(kTwoPasses);
    EXPECT_EQ(unit2.AcceptCount(), 0);
    EXPECT_EQ(m_dlg->GetLink(2), nullptr);
    // The loop still finds the unit on every pass; the icons show what they showed.
    EXPECT_GE(LogCount(Slot(2) + "VDXManager find this address, connecting to it"),
              foundBefore + 1);
    EXPECT_EQ(Icon(1), res::kIconUnitUp);

    m_dlg->SetFrozen(false);
    EXPECT_EQ(Icon(1), res::kIconUnitDown);
    ASSERT_TRUE(WaitLinkUp(2));
    EXPECT_EQ(Icon(2), res::kIconUnitUp);
}

TEST_F(SupervisionTest, AnHbSlotWithoutAnHb7000AddressProbesNothing) {
    SetUnitAddress(5, "HB");
    const std::uint64_t before = plat::IcmpEcho::RequestsSent();
    StartHub(Address(172, 1));
    SpinFor(kTwoPasses);
    EXPECT_EQ(plat::IcmpEcho::RequestsSent(), before);
    EXPECT_EQ(m_dlg->GetLink(16), nullptr);
    EXPECT_EQ(m_dlg->GetUnitState(5), 16);
    EXPECT_EQ(Icon(5), res::kIconUnitDown);
}

// On this platform every address of this host reaches the hub's own listener, 0.0.0.0 too: an
// HB7000 link made there would become the application session and throw the application out.
TEST_F(SupervisionTest, NoHb7000LinkIsMadeToThisHubsOwnListener) {
    struct Case {
        const char* name;
        std::string listen; // empty: every address of this host
        std::uint16_t port;
        std::string hbip;
    };
    std::vector<Case> cases = {
        {"listening on one address: that address", Address(173, 1), 3000, Address(173, 1)},
        {"listening on every address: 0.0.0.0", "", 3957, "0.0.0.0"},
        {"listening on every address: any loopback address", "", 3957, Address(173, 200)},
        {"listening on every address: a name of this host", "", 3957, "localhost"},
    };
    // An interface of this host other than loopback: the host end of a test network.
    std::unique_ptr<NetNs> ns = NetNs::Available() ? NetNs::Create() : nullptr;
    if (ns)
        cases.push_back(
            {"listening on every address: an interface's address", "", 3957, ns->HostAddress()});
    SetUnitAddress(4, "HB");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUnitAddress(16, c.hbip);
        HubNetConfig net;
        net.listenAddress = c.listen;
        net.listenPort = c.port;
        net.hb7000Port = c.port;
        ::testing::internal::CaptureStderr();
        StartHubWith(net, c.listen.empty() ? Address(173, 1) : c.listen);
        AppClient app;
        ASSERT_TRUE(ConnectApp(app));
        const auto session = m_dlg->FirstSession();
        SpinFor(kTwoPasses);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(m_dlg->GetLink(16), nullptr);
        EXPECT_EQ(m_dlg->FirstSession(), session); // the application keeps its session
        EXPECT_FALSE(app.WaitForClose(0ms));
        // Said once, naming the setting, not on every pass.
        EXPECT_EQ(Lines(said), 1u) << said;
        EXPECT_NE(said.find("\"HBIP\" " + c.hbip + " is this hub's own application listener"),
                  std::string::npos)
            << said;
        StopHub();
    }
}

// 0.0.0.0 stands for no host: here a link to it would reach whatever listens on this host.
TEST_F(SupervisionTest, AUnitAt0000StaysIdle) {
    // Something of this host on the unit port, where a link to 0.0.0.0 would end up.
    rusim::UnitConfig cfg;
    cfg.address = "127.0.0.1";
    cfg.port = 3958;
    rusim::UnitSim local(cfg);
    ASSERT_TRUE(local.Start());
    // Beside it a unit on the same port, which is supervised as ever.
    rusim::UnitConfig cfg3;
    cfg3.address = Address(174, 13);
    cfg3.port = 3958;
    cfg3.unitNumber = 3;
    rusim::UnitSim unit3(cfg3);
    ASSERT_TRUE(unit3.Start());
    SetUnitAddress(2, "0.0.0.0");
    SetUnitAddress(3, cfg3.address);
    HubNetConfig net;
    net.listenAddress = Address(174, 1);
    net.unitPort = 3958;
    ::testing::internal::CaptureStderr();
    StartHubWith(net, Address(174, 1));
    ASSERT_TRUE(WaitLinkUp(3));
    SpinFor(kTwoPasses);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_dlg->GetLink(2), nullptr);
    EXPECT_TRUE(m_dlg->IsUnitIdle(2));
    EXPECT_EQ(local.AcceptCount(), 0);
    EXPECT_EQ(said, "");
}

// Supervision takes no thread of its own: every slot, the HB7000's included, is probed,
// connected and closed from the event loop, so a machine at its thread limit supervises every
// unit all the same.
TEST_F(SupervisionTest, EverySlotIsSupervisedWithoutAThreadOfItsOwn) {
    for (int slot : {2, 3, 9})
        AddUnit(175, slot);
    SetUnitAddress(5, "HB");
    AddHb7000(175);
    HubNetConfig net;
    net.listenAddress = Address(175, 1);
    const auto before = ThreadNames(::getpid());
    StartHubWith(net, Address(175, 1));
    for (int slot : {2, 3, 9, 16})
        ASSERT_TRUE(WaitLinkUp(slot)) << "slot " << slot;
    const auto during = ThreadNames(::getpid());
    std::vector<std::string> added;
    for (const auto& [tid, name] : during)
        if (before.count(tid) == 0)
            added.push_back(name);
    EXPECT_TRUE(added.empty()) << "threads started: " << testing::PrintToString(added);
    EXPECT_TRUE(m_dlg->IsSupervising());
    HoldSupervision();
    EXPECT_FALSE(m_dlg->IsSupervising());
}

} // namespace
} // namespace tshb::test
