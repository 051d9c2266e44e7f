// `tshb --status` against a hub in this process: the control socket on a name of the test's
// own, simulated units whose links come and go, and the status read back from its JSON.
#include "hub/hub_fixture.h"
#include "hub/snapshot_publisher.h"
#include "hub/test_frames.h"
#include "platform/instance_lock.h"
#include "rusim/unit_sim.h"
#include "service/control_client.h"
#include "service/control_server.h"
#include "service/hub_status.h"
#include "support/wait.h"

#include <atomic>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// Each test has its own block of 127.0.x.y for its hub and units (tests run side by side).

class StatusTest : public HubFixture {
protected:
    void TearDown() override {
        m_server.reset();
        m_snapshots.reset();
        m_lock.reset();
        HubFixture::TearDown();
    }

    // The hub with its control socket, as the program runs it, on a name no other test uses.
    void StartServedHub(int block) {
        std::random_device rd;
        m_name = "tshb-status-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        StartHub("127.0." + std::to_string(block) + ".1");
        m_lock = plat::InstanceLock::TryAcquire(m_name);
        ASSERT_NE(m_lock, nullptr);
        m_snapshots = std::make_unique<SnapshotPublisher>(*m_dlg);
        m_server = std::make_unique<svc::ControlServer>(
            m_lock->Handle(), [this] { return svc::StatusToJson(m_snapshots->Publish()->status); },
            m_dlg->Frames());
        ASSERT_TRUE(m_server->Start());
    }

    // What `tshb --status` gets: the client blocks, so it runs on a thread of its own while
    // this thread serves the hub.
    std::optional<std::string> FetchJson(std::string& error) {
        std::optional<std::string> answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            answer = svc::FetchStatus(m_name, error);
            done = true;
        });
        WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(8000));
        client.join();
        return answer;
    }

    svc::HubStatus Status() {
        std::string error;
        const auto json = FetchJson(error);
        EXPECT_TRUE(json.has_value()) << error;
        const auto status = svc::StatusFromJson(QByteArray::fromStdString(json.value_or("")));
        EXPECT_TRUE(status.has_value()) << json.value_or("");
        return status.value_or(svc::HubStatus{});
    }

    std::string m_name;
    std::unique_ptr<plat::InstanceLock> m_lock;
    std::unique_ptr<SnapshotPublisher> m_snapshots;
    std::unique_ptr<svc::ControlServer> m_server;
};

std::string RowOf(const std::string& table, const std::string& start) {
    std::size_t at = 0;
    while (at < table.size()) {
        const std::size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end - at);
        if (line.rfind(start, 0) == 0)
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

TEST_F(StatusTest, ShowsLinksApplicationAndCountersAsTheyComeAndGo) {
    SetNumber("HB", 1); // Backup Main: hub command 'B' puts it in standby
    for (int slot : {0, 1, 2})
        AddUnit(80, slot).SetEcho(true);
    StartServedHub(80);
    HoldSupervision();
    for (int slot : {0, 1, 2})
        ASSERT_TRUE(OpenLink(slot)) << slot;

    svc::HubStatus status = Status();
    EXPECT_EQ(status.pid, ::getpid());
    EXPECT_EQ(status.role, 1);
    EXPECT_EQ(status.hubAddress, 128);
    EXPECT_EQ(status.hubReason, "start-up");
    EXPECT_FALSE(status.appConnected);
    EXPECT_FALSE(status.mainOnline.has_value()); // only a Backup Slave has a main to watch
    ASSERT_EQ(status.rows.size(), 17u);
    for (int slot : {0, 1, 2}) {
        const auto& row = status.rows[static_cast<std::size_t>(slot)];
        SCOPED_TRACE(slot);
        EXPECT_EQ(row.slot, slot);
        EXPECT_EQ(row.address, "127.0.80.1" + std::to_string(slot));
        EXPECT_EQ(row.unitState, 48);
        EXPECT_TRUE(row.linkUp);
        EXPECT_GE(row.sinceMs, status.startedMs);
        EXPECT_EQ(row.counts.framesToUnit, 0u);
    }
    EXPECT_EQ(status.rows[5].address, "");
    EXPECT_FALSE(status.rows[5].linkUp);

    // One exchange with unit 1: four bytes out, its nine-byte echo back.
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x41, 0x03, 0x03}));
    status = Status();
    EXPECT_TRUE(status.appConnected);
    EXPECT_EQ(status.appPeer.rfind("127.", 0), 0u) << status.appPeer;
    const auto& one = status.rows[1];
    EXPECT_EQ(one.counts.framesToUnit, 1u);
    EXPECT_EQ(one.counts.bytesToUnit, 4u);
    EXPECT_EQ(one.counts.framesFromUnit, 1u);
    EXPECT_EQ(one.counts.bytesFromUnit, 9u);
    EXPECT_GT(one.counts.lastFrameMs, 0);
    EXPECT_EQ(status.rows[0].counts.framesToUnit, 0u);
    const std::string table = svc::StatusTable(status);
    EXPECT_NE(table.find("Hub          active (128), role Backup Main"), std::string::npos)
        << table;
    EXPECT_NE(RowOf(table, "1       127.0.80.11").find("up    "), std::string::npos) << table;
    EXPECT_NE(RowOf(table, "1       127.0.80.11").find("1 fr 4 B"), std::string::npos) << table;
    EXPECT_NE(RowOf(table, "1       127.0.80.11").find("1 fr 9 B"), std::string::npos) << table;
    EXPECT_EQ(RowOf(table, "5 "), "") << "slots without an address are left out";

    // Unit 2 goes away: its link is down since then, its counters stay.
    const std::int64_t upSince = status.rows[2].sinceMs;
    m_units[2]->Stop();
    ASSERT_TRUE(WaitLinkDown(2));
    status = Status();
    EXPECT_FALSE(status.rows[2].linkUp);
    EXPECT_EQ(status.rows[2].unitState, 16);
    EXPECT_GE(status.rows[2].sinceMs, upSince);
    EXPECT_TRUE(status.rows[1].linkUp);
    EXPECT_NE(RowOf(svc::StatusTable(status), "2       127.0.80.12").find("16 no link"),
              std::string::npos);

    // Standby by hub command: the hub address and the reason.
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x42, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetHubAddress() == 143; }));
    status = Status();
    EXPECT_EQ(status.hubAddress, 143);
    EXPECT_EQ(status.hubReason, "hub command 'B'");

    // The application leaves.
    app.Close();
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->FirstSession() == nullptr; }));
    status = Status();
    EXPECT_FALSE(status.appConnected);
    EXPECT_GT(status.appSinceMs, 0);
}

TEST_F(StatusTest, JsonReadBackIsTheSameStatus) {
    AddUnit(81, 4);
    StartServedHub(81);
    HoldSupervision();
    ASSERT_TRUE(OpenLink(4));
    const svc::HubStatus first = Status();
    const auto again = svc::StatusFromJson(svc::StatusToJson(first));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(svc::StatusTable(*again), svc::StatusTable(first));
    EXPECT_EQ(again->rows[4].sinceMs, first.rows[4].sinceMs);
    EXPECT_EQ(svc::StatusToJson(*again), svc::StatusToJson(first));
}

TEST(StatusJson, ABackupSlavesViewOfItsMainGoesAndComesBack) {
    for (const bool online : {true, false}) {
        svc::HubStatus slave;
        slave.role = 2;
        slave.hubAddress = 143;
        slave.mainOnline = online;
        const QByteArray json = svc::StatusToJson(slave);
        EXPECT_NE(json.indexOf(online ? "\"mainOnline\": true" : "\"mainOnline\": false"), -1)
            << json.toStdString();
        const auto again = svc::StatusFromJson(json);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->mainOnline, online);
    }
    EXPECT_EQ(svc::StatusToJson(svc::HubStatus{}).indexOf("mainOnline"), -1);
}

// A unit that reads slowly with frames waiting for it, and a file on its way to another: each
// slot's row shows the bytes waiting in its queue and the transfer's file, sent of total.
TEST_F(StatusTest, ShowsQueuedBytesAndTheTransferInProgress) {
    auto& slow = AddUnit(82, 2);
    slow.SetReceiveBuffer(4096);
    slow.SetMaxSegment(1460);
    slow.SetReadPace(500, 100ms);
    AddUnit(82, 4);
    StartServedHub(82);
    HoldSupervision();
    ASSERT_TRUE(OpenLink(2));
    ASSERT_TRUE(OpenLink(4));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    const auto file = WriteFile(m_dir / "status\x01.bin", Bytes(300 * 1024, 0x44));
    Bytes frames;
    for (int i = 0; i < 200; ++i) {
        const Bytes f = DataFrame(2, i, 1000);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(app.Send(frames));
    ASSERT_TRUE(app.Send(FileRequest(4, file.string())));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->Outbox(4).GetProgress().sent >= 4096; }, 5s));

    const svc::HubStatus status = Status();
    ASSERT_EQ(status.rows.size(), 17u);
    EXPECT_GT(status.rows[2].queuedBytes, 50u * 1000);
    EXPECT_LE(status.rows[2].queuedBytes, frames.size());
    EXPECT_TRUE(status.rows[2].transferName.empty());
    EXPECT_EQ(status.rows[4].transferName, "status\x01.bin");
    EXPECT_GE(status.rows[4].transferSent, 4096u);
    EXPECT_LT(status.rows[4].transferSent, 300u * 1024);
    EXPECT_EQ(status.rows[4].transferTotal, 300u * 1024);
    EXPECT_EQ(status.rows[0].queuedBytes, 0u);
    const std::string table = svc::StatusTable(status);
    const std::string row4 = RowOf(table, "4       127.0.82.14");
    // The name's control character is shown as '?'.
    EXPECT_NE(row4.find("status?.bin "), std::string::npos) << table;
    EXPECT_NE(row4.find(" of 307200 B"), std::string::npos) << table;
    const std::string row2 = RowOf(table, "2       127.0.82.12");
    EXPECT_NE(row2.find(std::to_string(status.rows[2].queuedBytes) + " B"), std::string::npos)
        << table;
    EXPECT_EQ(row2.back(), '-') << "no transfer";
}

TEST_F(StatusTest, NoHubOnTheNameIsSaidInOneLine) {
    std::string error;
    EXPECT_FALSE(svc::FetchStatus("tshb-status-test-nobody-" + std::to_string(::getpid()), error));
    EXPECT_EQ(error, "tshb: no hub is running on this machine");
}

TEST_F(StatusTest, RequestsOtherThanStatusAndMonitorAreRefused) {
    StartServedHub(82);
    const int fd = plat::InstanceLock::Connect(m_name);
    ASSERT_GE(fd, 0);
    const std::string request = "set RU0 1.2.3.4\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        return n == 0;
    }));
    ::close(fd);
    EXPECT_EQ(answer, std::string(svc::ControlServer::kGreeting) + "error: unknown request\n");
    EXPECT_EQ(m_dlg->GetUnitAddress(0), "");
}

// What the hub sent on a connection until it closed it (or the wait ended).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds bound) {
    std::string answer;
    WaitUntil(
        [&] {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                answer.append(buf, static_cast<std::size_t>(n));
            return n == 0;
        },
        bound);
    return answer;
}

// A request line is at most kMaxRequest bytes with its line break, however it arrives: one
// longer is not answered, even when all of it comes in one read.
TEST_F(StatusTest, RequestLongerThanTheBoundIsNotServed) {
    StartServedHub(84);
    const std::size_t bound = svc::ControlServer::kMaxRequest;
    const struct {
        std::size_t bytes; // the whole request, "monitor", spaces and the line break
        std::string answer;
    } cases[] = {
        {bound, std::string(svc::ControlServer::kGreeting) + "monitoring\n"},
        {bound + 1, svc::ControlServer::kGreeting},
        {bound + 200, svc::ControlServer::kGreeting},
    };
    for (const auto& c : cases) {
        const int fd = plat::InstanceLock::Connect(m_name);
        ASSERT_GE(fd, 0);
        std::string request = "monitor";
        request.append(c.bytes - request.size() - 1, ' ');
        request += '\n';
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // A served monitor stays connected: what it got within the wait is its answer.
        EXPECT_EQ(ReadUntilClosed(fd, std::chrono::milliseconds(1500)), c.answer) << c.bytes;
        ::close(fd);
    }
}

TEST_F(StatusTest, SilentClientsAreDroppedAndTooManyAreTurnedAway) {
    StartServedHub(83);
    std::vector<int> silent;
    for (int i = 0; i < svc::ControlServer::kMaxClients; ++i) {
        // One at a time: the hub accepts on this thread, and a full backlog would block here.
        silent.push_back(plat::InstanceLock::Connect(m_name));
        ASSERT_GE(silent.back(), 0);
        ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == i + 1; }));
    }
    ASSERT_TRUE(
        WaitUntil([&] { return m_server->ClientCount() == svc::ControlServer::kMaxClients; }));
    const int extra = plat::InstanceLock::Connect(m_name);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(ReadUntilClosed(extra, std::chrono::milliseconds(3000)), "busy\n");
    ::close(extra);

    // None of them asks anything: each is dropped after the time allowed.
    const auto bound = svc::ControlServer::kRequestTimeout + std::chrono::seconds(3);
    for (int fd : silent) {
        EXPECT_EQ(ReadUntilClosed(fd, bound), svc::ControlServer::kGreeting);
        ::close(fd);
    }
    EXPECT_EQ(m_server->ClientCount(), 0);
    std::string error;
    EXPECT_TRUE(FetchJson(error).has_value()) << error;
}

} // namespace
} // namespace tshb::test
