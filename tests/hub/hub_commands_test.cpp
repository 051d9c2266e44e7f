// Commands for the hub itself (address 138): the replies byte for byte, what is passed on to the
// HB7000, suspending and resuming a slot, and 'A'/'B' on a Normal and on a Backup Main hub.
#include "appserver/server_socket.h"
#include "hub/hub_address_frames.h"
#include "hub/hub_fixture.h"
#include "hub/hub_messages.h"
#include "hub/test_frames.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <map>
#include <memory>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Bytes kStatePoll{0x02, 0x8A, 0x2A, 0x03};
const Bytes kPassOn{0x02, 0x8A, 0x2B, 0x03};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 02 8A code b0..b15 03, or with a leading 10 for the state table.
Bytes TableReply(std::uint8_t code, const std::map<int, std::uint8_t>& bySlot, std::uint8_t others,
                 bool stateTable) {
    Bytes f{0x02, 0x8A, code};
    if (stateTable)
        f.push_back(0x10);
    for (int slot = 0; slot < 16; ++slot) {
        const auto it = bySlot.find(slot);
        f.push_back(it == bySlot.end() ? others : it->second);
    }
    f.push_back(0x03);
    return f;
}

class HubCommandsTest : public HubFixture {
protected:
    rusim::HubSim& AddHb7000(int block) {
        rusim::HubConfig cfg;
        cfg.address = "127.0." + std::to_string(block) + ".2";
        m_hub = std::make_unique<rusim::HubSim>(cfg);
        EXPECT_TRUE(m_hub->Start());
        SetUnitAddress(16, cfg.address);
        return *m_hub;
    }

    void OpenUnitLinks() {
        for (auto& [slot, unit] : m_units) {
            ASSERT_TRUE(OpenLink(slot)) << "slot " << slot;
            ASSERT_TRUE(WaitUntil([&] { return unit->ReceivedFrameCount() >= 2; }));
            unit->ClearReceived();
        }
        if (m_hub) {
            ASSERT_TRUE(OpenLink(16));
            ASSERT_TRUE(WaitUntil([&] { return m_hub->ReceivedFrameCount() >= 2; }));
            m_hub->ClearReceived();
        }
    }

    // Sends the frames, then 'C'; returns what came back before the answer to that 'C'.
    Bytes Exchange(AppClient& app, const Bytes& frames, const Bytes& cReply = kActiveReply) {
        EXPECT_TRUE(app.Send(Concat({frames, kAskHubAddress})));
        Bytes got;
        WaitUntil([&] {
            const Bytes more = app.Read(0, 0ms);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= cReply.size() &&
                   std::equal(cReply.begin(), cReply.end(),
                              got.end() - static_cast<long>(cReply.size()));
        });
        EXPECT_GE(got.size(), cReply.size());
        if (got.size() < cReply.size())
            return got;
        EXPECT_EQ(Bytes(got.end() - static_cast<long>(cReply.size()), got.end()), cReply);
        got.resize(got.size() - cReply.size());
        return got;
    }

    std::unique_ptr<rusim::HubSim> m_hub;
};

struct ReplyCase {
    const char* name;
    Bytes sent;
    Bytes reply; // empty: no reply at all
};

TEST_F(HubCommandsTest, RepliesOfAHubWithoutUnits) {
    StartHub("127.0.30.1");
    HoldSupervision();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const ReplyCase cases[] = {
        {"'C' on an active hub", kAskHubAddress, kActiveReply},
        {"'/'", {0x02, 0x8A, 0x2F, 0x03}, {0x02, 0x8A, 0x13, 0x42, 0x03}},
        {"'*'", kStatePoll, TableReply(0x10, {}, 0x10, true)},
        {"'0'", {0x02, 0x8A, 0x30, 0x03}, TableReply(0x14, {}, 0xAA, false)},
        {"'+'", kPassOn, {}},
        {"','", {0x02, 0x8A, 0x2C, 0x05, 0x03}, {}},
        {"'-'", {0x02, 0x8A, 0x2D, 0x05, 0x03}, {}},
        {"'A' on a Normal hub", {0x02, 0x8A, 0x41, 0x03}, {}},
        {"'B' on a Normal hub", {0x02, 0x8A, 0x42, 0x03}, {}},
        {"a code outside the table", {0x02, 0x8A, 0x44, 0x03}, {}},
        {"'*' twice in one piece", Concat({kStatePoll, kStatePoll}),
         Concat({TableReply(0x10, {}, 0x10, true), TableReply(0x10, {}, 0x10, true)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(app, c.sent), c.reply);
    }
    EXPECT_EQ(m_dlg->GetHubAddress(), 128);
}

TEST_F(HubCommandsTest, TablesShowEachSlotsStateAndStatusByte) {
    AddUnit(31, 2, {.status = 0x55, .autoStatus = true}); // sends its status frame once the link is up
    AddUnit(31, 5);             // up, then suspended; never sends a status frame
    auto& hub = AddHb7000(31);
    SetUnitAddress(3, "HB");          // the HB7000 reports it online, with status byte 66
    SetUnitAddress(7, "HB");          // the HB7000 does not report it
    SetUnitAddress(8, "127.0.31.18"); // own address, but the HB7000 reports it: 'P'
    SetUnitAddress(9, "127.0.31.19"); // configured, no link
    hub.SetUnitState(3, rusim::kHubUnitOnline);
    hub.SetUnitState(8, rusim::kHubUnitOnline);
    hub.SetStatusByte(3, 0x66);
    StartHub("127.0.31.1");
    HoldSupervision();
    OpenUnitLinks();
    ASSERT_TRUE(WaitUntil([&] {
        return m_dlg->GetUnitState(3) == 0x30 && m_dlg->GetUnitStatusByte(3) == 0x66 &&
               m_dlg->GetUnitStatusByte(2) == 0x55;
    }));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    Exchange(app, {0x02, 0x8A, 0x2C, 0x05, 0x03}); // suspend slot 5

    EXPECT_EQ(Exchange(app, kStatePoll),
              TableReply(0x10, {{2, 0x30}, {3, 0x30}, {5, 0x20}, {8, 0x50}}, 0x10, true));
    // A link without a status frame yet gives 10, the HB7000's units its table (00 until it
    // reports one), a slot without its own link AA.
    EXPECT_EQ(Exchange(app, {0x02, 0x8A, 0x30, 0x03}),
              TableReply(0x14, {{2, 0x55}, {3, 0x66}, {5, 0x10}, {7, 0x00}}, 0xAA, false));
}

TEST_F(HubCommandsTest, HubCommandsArePassedToTheHb7000Unchanged) {
    auto& hub = AddHb7000(32);
    SetUnitAddress(0, "HB");
    StartHub("127.0.32.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const std::vector<proto::Frame> passed{
        kPassOn,
        {0x02, 0x8A, 0x2C, 0x05, 0x03},
        {0x02, 0x8A, 0x2D, 0x05, 0x03},
        {0x02, 0x8A, 0x30, 0x03},
    };
    Bytes sent;
    for (const auto& f : passed)
        sent = Concat({sent, f});
    // Answered by the hub alone.
    sent = Concat({sent, {0x02, 0x8A, 0x2F, 0x03}, kAskHubAddress, {0x02, 0x8A, 0x41, 0x03}});
    // '*' is also what the hub polls the HB7000 with every 2 s: three of them must come through
    // whatever the poll adds.
    sent = Concat({sent, kStatePoll, kStatePoll, kStatePoll});
    const Bytes last{0x02, 0x8A, 0x2B, 0x03};
    Exchange(app, Concat({sent, last}));

    std::vector<proto::Frame> others;
    int polls = 0;
    const auto split = [&] {
        others.clear();
        polls = 0;
        for (const auto& f : hub.ReceivedFrames()) {
            if (f == kStatePoll)
                ++polls;
            else
                others.push_back(f);
        }
    };
    std::vector<proto::Frame> want = passed;
    want.push_back(last);
    // The first frame passed on is '+' too: wait for them all, not for the first '+'.
    ASSERT_TRUE(WaitUntil([&] {
        split();
        return others.size() >= want.size() && others.back() == last && polls >= 3;
    }));
    EXPECT_EQ(others, want);
    EXPECT_GE(polls, 3);

    // ',' for slot 16 suspends the HB7000 link itself: nothing more is passed until '-' 16.
    hub.ClearReceived();
    const Bytes statusPoll{0x02, 0x8A, 0x30, 0x03};
    Exchange(
        app,
        Concat(
            {{0x02, 0x8A, 0x2C, 0x10, 0x03}, kPassOn, {0x02, 0x8A, 0x2D, 0x10, 0x03}, statusPoll}));
    ASSERT_TRUE(WaitUntil([&] {
        split();
        return !others.empty() && others.back() == statusPoll;
    }));
    EXPECT_EQ(others, (std::vector<proto::Frame>{{0x02, 0x8A, 0x2D, 0x10, 0x03}, statusPoll}));
}

// A ',' or '-' for a unit behind the HB7000 is passed on in the order of that unit's frames:
// behind a running transfer to it, after the file's end frame; a '+' concerns no one unit and
// is passed on at once.
TEST_F(HubCommandsTest, ASlotsCommandsReachTheHb7000BehindItsFile) {
    auto& hub = AddHb7000(36);
    SetUnitAddress(3, "HB");
    StartHub("127.0.36.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    const Bytes content = Pattern(64 * 1024, 9);
    const auto path = WriteFile(m_dir / "via-hub.bin", content);
    const Bytes suspend{0x02, 0x8A, 0x2C, 0x03, 0x03};
    const Bytes resume{0x02, 0x8A, 0x2D, 0x03, 0x03};

    ASSERT_TRUE(app.Send(Concat({FileRequest(3, path.string()), suspend, resume, kPassOn})));
    EXPECT_EQ(app.Read(4, 10000ms), FileSent(3));
    std::vector<proto::Frame> got;
    ASSERT_TRUE(WaitUntil([&] {
        got.clear();
        for (const auto& f : hub.ReceivedFrames())
            if (f != kStatePoll)
                got.push_back(f);
        const proto::Frame end{0x02, 0x03, 0x25, 0x03};
        return std::find(got.begin(), got.end(), resume) != got.end() &&
               std::find(got.begin(), got.end(), end) != got.end();
    }));
    // The file whole, then the unit's ',' and '-'; the '+' came before the file's end.
    const auto passOn = std::find(got.begin(), got.end(), kPassOn);
    ASSERT_NE(passOn, got.end());
    const long passedAt = passOn - got.begin();
    got.erase(passOn);
    std::vector<proto::Frame> want = FileFrames(3, "via-hub.bin", content);
    EXPECT_LT(passedAt, static_cast<long>(want.size()) - 1);
    want.push_back(suspend);
    want.push_back(resume);
    EXPECT_TRUE(got == want) << "frames: " << got.size() << " of " << want.size();
}

TEST_F(HubCommandsTest, SuspendAndResumeRelayingToASlot) {
    auto& unit = AddUnit(33, 5);
    auto& other = AddUnit(33, 6);
    StartHub("127.0.33.1");
    HoldSupervision();
    OpenUnitLinks();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    Exchange(app, {0x02, 0x8A, 0x2C, 0x05, 0x03}); // ',' slot 5
    EXPECT_EQ(m_dlg->GetUnitState(5), 0x20);
    EXPECT_EQ(m_dlg->GetUnitState(6), 0x30);
    EXPECT_TRUE(m_dlg->IsUnitLinkUp(5));

    // Nothing reaches unit 5; its frames do not reach the application. Slot 6 goes on.
    ASSERT_TRUE(app.Send(Concat({{0x02, 0x05, 0x41, 0x03}, {0x02, 0x06, 0x41, 0x03}})));
    ASSERT_TRUE(WaitUntil([&] { return other.ReceivedCount() >= 4; }));
    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x05, 0x11, 0x41, 0x03, 0x02, 0x05, 0x14, 0x77, 0x03}));
    // Its status frame still counts, and shows the frame before it has been handled.
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetUnitStatusByte(5) == 0x77; }));
    EXPECT_TRUE(Exchange(app, {}).empty());

    Exchange(app, {0x02, 0x8A, 0x2D, 0x05, 0x03}); // '-' slot 5
    EXPECT_EQ(m_dlg->GetUnitState(5), 0x30);
    ASSERT_TRUE(app.Send({0x02, 0x05, 0x42, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 4; }));
    EXPECT_EQ(unit.Received(), (Bytes{0x02, 0x05, 0x42, 0x03}));
    ASSERT_TRUE(unit.Send(Bytes{0x02, 0x05, 0x11, 0x42, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x05, 0x11, 0x42, 0x03}));

    // ',' for a slot without a link, or beyond 16, changes nothing.
    Exchange(app, Concat({{0x02, 0x8A, 0x2C, 0x09, 0x03}, {0x02, 0x8A, 0x2C, 0x11, 0x03}}));
    EXPECT_EQ(m_dlg->GetUnitState(5), 0x30);
    EXPECT_EQ(m_dlg->GetUnitState(6), 0x30);
    EXPECT_EQ(m_dlg->GetUnitState(9), 0x10);
}

TEST_F(HubCommandsTest, ANormalHubIgnoresAAndB) {
    auto& unit = AddUnit(34, 1);
    StartHub("127.0.34.1");
    HoldSupervision();
    OpenUnitLinks();
    const auto link = m_dlg->GetLink(1);
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    EXPECT_TRUE(Exchange(app, {0x02, 0x8A, 0x42, 0x03}).empty()); // 'B'
    EXPECT_TRUE(Exchange(app, {0x02, 0x8A, 0x41, 0x03}).empty()); // 'A'
    // Still active, and the link is the same one: frames still reach the unit.
    ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 4; }));
    EXPECT_EQ(unit.Received(), (Bytes{0x02, 0x01, 0x41, 0x03}));
    EXPECT_EQ(m_dlg->GetLink(1), link);
    EXPECT_EQ(m_dlg->GetHubAddress(), 128);
    EXPECT_EQ(m_dlg->FirstSession()->GetIdleMode(), 0);
}

TEST_F(HubCommandsTest, BackupMainGoesToStandbyOnBAndBackOnA) {
    SetNumber("HB", 1); // Backup Main
    SetNumber("Manual", 1);
    auto& unit1 = AddUnit(35, 1);
    AddUnit(35, 2);
    AddHb7000(35);
    SetUnitAddress(3, "HB");
    StartHub("127.0.35.1");
    HoldSupervision();
    OpenUnitLinks();
    const auto hubLink = m_dlg->GetLink(16);
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    EXPECT_TRUE(Exchange(app, {}).empty()); // 'C': active

    EXPECT_TRUE(Exchange(app, {0x02, 0x8A, 0x42, 0x03}, kStandbyReply).empty()); // 'B'
    EXPECT_EQ(m_dlg->GetHubAddress(), 143);
    EXPECT_EQ(m_dlg->FirstSession()->GetIdleMode(), 1);
    EXPECT_TRUE(WaitLinkDown(1));
    EXPECT_TRUE(WaitLinkDown(2));
    // The HB7000 link is not one of the unit links that standby closes.
    EXPECT_EQ(m_dlg->GetLink(16), hubLink);
    // In standby no link is made.
    m_dlg->PostMessage(hubmsg::WM_UNIT_CONNECT, 1);
    SpinFor(200ms);
    EXPECT_EQ(m_dlg->GetLink(1), nullptr);
    // An application that connects now gets the hub address of the moment.
    AppClient next;
    ASSERT_TRUE(ConnectApp(next));
    EXPECT_TRUE(Exchange(next, {}, kStandbyReply).empty());

    EXPECT_TRUE(Exchange(next, {0x02, 0x8A, 0x41, 0x03}).empty()); // 'A'
    EXPECT_EQ(m_dlg->GetHubAddress(), 128);
    ASSERT_TRUE(OpenLink(1));
    ASSERT_TRUE(WaitUntil([&] { return unit1.ReceivedFrameCount() >= 2; }));
    unit1.ClearReceived();
    ASSERT_TRUE(next.Send({0x02, 0x01, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return unit1.ReceivedCount() >= 4; }));
    EXPECT_EQ(unit1.Received(), (Bytes{0x02, 0x01, 0x41, 0x03}));
}

} // namespace
} // namespace tshb::test
