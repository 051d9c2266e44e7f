// The hub's Prometheus page against a hub in this process with simulated units: what a scrape
// shows as links, frames, commands and drops come and go, that promtool takes the page, that
// only GET /metrics is served, and that clients which hold the page's threads or send huge
// heads leave the relay alone.
#include "hub/hub_fixture.h"
#include "hub/snapshot_publisher.h"
#include "rusim/unit_sim.h"
#include "service/http_get.h"
#include "service/hub_metrics.h"
#include "service/hub_status.h"
#include "service/metrics_endpoint.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The value of one sample line of the page ("name{labels} value"); nothing when it is not there.
std::optional<double> Sample(const std::string& page, const std::string& series) {
    std::size_t at = 0;
    while ((at = page.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || page[at - 1] == '\n')
            return std::stod(page.substr(at + series.size() + 1));
        at += series.size();
    }
    return std::nullopt;
}

class MetricsTest : public HubFixture {
protected:
    void TearDown() override {
        m_endpoint.reset();
        m_snapshots.reset();
        HubFixture::TearDown();
    }

    void StartPage(const std::string& address, bool withStatus = false) {
        m_address = address;
        std::string why;
        // As the hub serves it: the page's threads read the published snapshot and the
        // counters, never the controller.
        m_snapshots = std::make_unique<SnapshotPublisher>(*m_dlg);
        const auto collect = [board = &m_snapshots->Board(), &counters = m_dlg->Counters(),
                              &frames = m_dlg->Frames()] {
            return svc::CollectHubMetrics(*board->Fresh(std::chrono::seconds(1)), counters,
                                          frames);
        };
        m_endpoint =
            withStatus ? svc::MetricsEndpoint::Start(
                             address + ":0", collect,
                             [this] {
                                 return svc::StatusToJson(TakeHubSnapshot(*m_dlg).status)
                                     .toStdString();
                             },
                             &why)
                       : svc::MetricsEndpoint::Start(address + ":0", collect, &why);
        ASSERT_NE(m_endpoint, nullptr) << why;
        m_port = m_endpoint->Port();
        ASSERT_GT(m_port, 0);
    }

    // A scrape runs on the page's own threads; this thread keeps the hub's event loop turning
    // meanwhile, as the hub's UI thread does.
    HttpAnswer Scrape(const std::string& request = {}) {
        auto answer = std::async(std::launch::async, [&] {
            return request.empty() ? HttpGet(m_address, m_port, "/metrics")
                                   : HttpExchange(m_address, m_port, request);
        });
        WaitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 15s);
        return answer.get();
    }

    std::string Page() {
        const HttpAnswer answer = Scrape();
        EXPECT_EQ(answer.status, 200) << answer.head;
        return answer.body;
    }

    std::unique_ptr<SnapshotPublisher> m_snapshots;
    std::unique_ptr<svc::MetricsEndpoint> m_endpoint;
    std::string m_address;
    int m_port = 0;
};

TEST(MetricsListen, SettingAndFlagValues) {
    const struct {
        const char* text;
        bool valid;
        bool on;
        const char* address;
    } cases[] = {
        {"", true, false, ""},
        {"off", true, false, ""},
        {"9758", true, true, "127.0.0.1:9758"},
        {":9758", true, true, "127.0.0.1:9758"},
        {"127.0.0.1:9758", true, true, "127.0.0.1:9758"},
        {"0.0.0.0:80", true, true, "0.0.0.0:80"},
        {"198.18.3.2:65535", true, true, "198.18.3.2:65535"},
        {"localhost:9758", false, false, ""},
        {"127.0.0:9758", false, false, ""},
        {"127.0.0.1", false, false, ""},
        {"127.0.0.1:", false, false, ""},
        {"127.0.0.1:0", false, false, ""},
        {"127.0.0.1:65536", false, false, ""},
        {"127.0.0.1:97x", false, false, ""},
        {"[::1]:9758", false, false, ""},
        {"on", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto listen = svc::ParseMetricsListen(c.text, &why);
        ASSERT_EQ(listen.has_value(), c.valid);
        if (!listen) {
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(listen->on, c.on);
        EXPECT_EQ(listen->address, c.address);
    }
}

TEST_F(MetricsTest, PageShowsLinksFramesCommandsAndDropsAndPassesPromtool) {
    for (int slot : {0, 1, 2})
        AddUnit(140, slot).SetEcho(true);
    StartHub("127.0.140.1");
    HoldSupervision();
    for (int slot : {0, 1, 2})
        ASSERT_TRUE(OpenLink(slot)) << slot;
    StartPage("127.0.140.1");
    // With no application, the links' own unit connected frames had nowhere to go.
    const auto unroutedBefore = m_dlg->Counters().Drops(svc::FrameDrop::kUnrouted);
    EXPECT_EQ(unroutedBefore, 3u);

    std::string page = Page();
    const PromtoolVerdict verdict = PromtoolCheckMetrics(page);
    if (!verdict.ran)
        GTEST_SKIP() << kPromtool << " is not installed (scripts/common.sh installs it)";
    EXPECT_EQ(verdict.status, 0) << verdict.output << page;
    EXPECT_EQ(verdict.output, "") << page;

    EXPECT_EQ(Sample(page, "tshb_build_info{version=\"4.2\"}"), 1);
    EXPECT_EQ(Sample(page, "tshb_hub_active"), 1);
    EXPECT_EQ(Sample(page, "tshb_role{role=\"normal\"}"), 1);
    EXPECT_EQ(Sample(page, "tshb_role{role=\"backup_slave\"}"), 0);
    EXPECT_EQ(Sample(page, "tshb_application_connected"), 0);
    for (int slot : {0, 1, 2}) {
        const std::string label = "{slot=\"" + std::to_string(slot) + "\"}";
        EXPECT_EQ(Sample(page, "tshb_link_up" + label), 1) << slot;
        EXPECT_EQ(Sample(page, "tshb_unit_state" + label), 48) << slot;
        EXPECT_EQ(Sample(page, "tshb_link_connects_total" + label), 1) << slot;
    }
    // Only configured slots appear.
    EXPECT_EQ(page.find("slot=\"3\""), std::string::npos);
    EXPECT_EQ(page.find("slot=\"hb7000\""), std::string::npos);

    // One exchange with unit 1, the hub address asked, a frame for a slot without a unit and
    // an '&' frame too long to wrap.
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x41, 0x03, 0x03}));
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    ASSERT_TRUE(app.Send({0x02, 0x07, 0x41, 0x03}));
    Bytes ampersand{0x02, 0x00, 0x26, 0x00, 250};
    ampersand.insert(ampersand.end(), 250, 0x55);
    ampersand.push_back(0x03);
    ASSERT_TRUE(app.Send(ampersand));
    ASSERT_TRUE(WaitUntil([&] {
        return m_dlg->Counters().Drops(svc::FrameDrop::kOversized) > 0 &&
               m_dlg->Counters().Drops(svc::FrameDrop::kUnrouted) > unroutedBefore;
    }));

    page = Page();
    EXPECT_EQ(Sample(page, "tshb_application_connected"), 1);
    EXPECT_EQ(Sample(page, "tshb_application_sessions_total"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_frames_total{direction="app_to_unit",slot="1"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_frames_total{direction="unit_to_app",slot="1"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_bytes_total{direction="app_to_unit",slot="1"})"), 4);
    EXPECT_EQ(Sample(page, R"(tshb_bytes_total{direction="unit_to_app",slot="1"})"), 9);
    EXPECT_EQ(Sample(page, R"(tshb_frames_total{direction="app_to_unit",slot="0"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_hub_commands_total{command="C"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_hub_commands_total{command="*"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_frames_dropped_total{reason="unrouted"})"),
              static_cast<double>(unroutedBefore + 1));
    EXPECT_EQ(Sample(page, R"(tshb_frames_dropped_total{reason="oversized"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_frames_dropped_total{reason="link_down"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_link_queue_bytes{slot="1"})"), 0);

    // Unit 2 goes away: its link is down, counted as closed by its peer; its counters stay.
    m_units[2]->Stop();
    ASSERT_TRUE(WaitLinkDown(2));
    ASSERT_TRUE(app.Send({0x02, 0x02, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->Counters().Drops(svc::FrameDrop::kLinkDown) > 0; }));
    page = Page();
    EXPECT_EQ(Sample(page, R"(tshb_link_up{slot="2"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_unit_state{slot="2"})"), 16);
    EXPECT_EQ(Sample(page, R"(tshb_link_resets_total{reason="closed",slot="2"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_link_resets_total{reason="silent",slot="2"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_link_connects_total{slot="2"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_frames_dropped_total{reason="link_down"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_link_up{slot="1"})"), 1);

    // A new address for slot 1: the slot keeps its series and counters, and the hub's own close
    // is no reset.
    ChangeUnitAddress(1, "127.0.140.99");
    page = Page();
    EXPECT_EQ(Sample(page, R"(tshb_frames_total{direction="app_to_unit",slot="1"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_link_resets_total{reason="closed",slot="1"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_link_up{slot="1"})"), 0);
    EXPECT_EQ(PromtoolCheckMetrics(page).status, 0);
}

// Scrapes from another thread while a link goes down and comes back and frames pass: every
// page is served, the relay goes on, and each page shows the state the UI thread published.
// While the UI thread does not turn at all, a scrape still answers, with the last state.
TEST_F(MetricsTest, ScrapesWhileALinkComesAndGoesLeaveTheLoopAloneAndAnswerWhileItIsBusy) {
    for (int slot : {1, 2})
        AddUnit(105, slot).SetEcho(true);
    StartHub("127.0.105.1");
    HoldSupervision();
    for (int slot : {1, 2})
        ASSERT_TRUE(OpenLink(slot)) << slot;
    StartPage("127.0.105.1");
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::jthread scraper([&](const std::stop_token& stop) {
        for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
            const HttpAnswer answer = HttpGet(m_address, m_port, "/metrics");
            (answer.status == 200 && answer.body.find("tshb_link_up") != std::string::npos
                 ? served
                 : refused)
                .fetch_add(1);
        }
    });
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        m_units[2]->Stop();
        ASSERT_TRUE(WaitLinkDown(2));
        ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
        // The answer of unit 1 comes back through the loop (among the link's own news).
        ASSERT_TRUE(WaitUntil([&, round] {
            return m_dlg->Frames().Counts(1).framesFromUnit >=
                   static_cast<std::uint64_t>(round) + 1;
        }));
        ASSERT_TRUE(m_units[2]->Start());
        ASSERT_TRUE(OpenLink(2));
    }
    ASSERT_TRUE(WaitUntil([&] { return served.load() >= 4; }));
    scraper.request_stop();
    scraper.join();
    EXPECT_EQ(refused.load(), 0);

    std::string page = Page();
    EXPECT_EQ(Sample(page, R"(tshb_link_up{slot="2"})"), 1);
    EXPECT_EQ(Sample(page, R"(tshb_link_connects_total{slot="2"})"), 5);
    EXPECT_EQ(Sample(page, R"(tshb_link_resets_total{reason="closed",slot="2"})"), 4);
    EXPECT_EQ(Sample(page, R"(tshb_frames_total{direction="app_to_unit",slot="1"})"), 4);

    // The UI thread is held in this very call: the page answers all the same.
    m_units[1]->Stop();
    const HttpAnswer held = HttpGet(m_address, m_port, "/metrics");
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(Sample(held.body, R"(tshb_link_up{slot="1"})"), 1);
    ASSERT_TRUE(WaitLinkDown(1));
    page = Page();
    EXPECT_EQ(Sample(page, R"(tshb_link_up{slot="1"})"), 0);
}

Bytes FileRequest(std::uint8_t address, const std::string& name) {
    const std::string text =
        std::string{'\x02', static_cast<char>(address), '\x28'} + name + '\x03';
    return Bytes(text.begin(), text.end());
}

// File requests by outcome, counted for slots with a unit address only: a broadcast request
// counts once for each of those.
TEST_F(MetricsTest, FileRequestsAreCountedByOutcome) {
    AddUnit(144, 0);
    AddUnit(144, 1, UnitOptions{.start = false}); // configured, never linked
    StartHub("127.0.144.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(0));
    StartPage("127.0.144.1");
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    const auto file = WriteFile(m_dir / "three-chunks.bin", Bytes(2500, 0x5A));
    const auto& counters = m_dlg->Counters();
    const auto files = [&] {
        return std::vector<std::uint64_t>{counters.Files(svc::FileResult::kSent),
                                          counters.Files(svc::FileResult::kShort),
                                          counters.Files(svc::FileResult::kRefused)};
    };
    // Sent to unit 0; refused for unit 1 (no link); refused for a file that is not there; the
    // broadcast: sent to 0, refused for 1, nothing for the fourteen slots without an address.
    ASSERT_TRUE(app.Send(FileRequest(0, file.string())));
    ASSERT_TRUE(WaitUntil([&] { return files() == std::vector<std::uint64_t>{1, 0, 0}; }));
    ASSERT_TRUE(app.Send(FileRequest(1, file.string())));
    ASSERT_TRUE(app.Send(FileRequest(0, (m_dir / "missing.bin").string())));
    ASSERT_TRUE(WaitUntil([&] { return files() == std::vector<std::uint64_t>{1, 0, 2}; }));
    ASSERT_TRUE(app.Send(FileRequest(0xEF, file.string())));
    ASSERT_TRUE(WaitUntil([&] {
        return files() == std::vector<std::uint64_t>{2, 0, 3};
    })) << files()[0]
        << " " << files()[2];
    const std::string page = Page();
    EXPECT_EQ(Sample(page, R"(tshb_files_total{result="sent"})"), 2);
    EXPECT_EQ(Sample(page, R"(tshb_files_total{result="short"})"), 0);
    EXPECT_EQ(Sample(page, R"(tshb_files_total{result="refused"})"), 3);
}

// Requests other than GET /metrics: 404, and the page is still served afterwards.
TEST_F(MetricsTest, OnlyGetMetricsIsServed) {
    AddUnit(141, 0);
    StartHub("127.0.141.1");
    StartPage("127.0.141.1");
    const struct {
        const char* request;
        int status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
         404},
        {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 404},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"GET /metricsx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"GET /metrics/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpAnswer answer = Scrape(c.request);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        if (c.status == 404)
            EXPECT_EQ(answer.body.find("tshb_"), std::string::npos);
        else
            EXPECT_NE(answer.body.find("tshb_link_up{slot=\"0\"}"), std::string::npos);
    }
}

// With the status page: the page, its script and style, and /status.json (the object of
// `tshb --status --json`), every answer under a policy that lets nothing inline run or anything
// load from elsewhere; still nothing but these GETs is served.
TEST_F(MetricsTest, StatusPageAndObjectAreServedReadOnly) {
    AddUnit(110, 0);
    StartHub("127.0.110.1");
    StartPage("127.0.110.1", true);
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->IsUnitLinkUp(0); }, 10s));
    const std::string get = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const struct {
        std::string request;
        int status;
        const char* type; // the answer's Content-Type starts so
        const char* shows;
    } cases[] = {
        {"GET /" + get, 200, "text/html", "<script src=\"/status.js\" defer></script>"},
        {"GET /status.js" + get, 200, "text/javascript", "fetch(\"/status.json\""},
        {"GET /status.css" + get, 200, "text/css", ".ball.up"},
        {"GET /status.json" + get, 200, "application/json", "\"slots\""},
        {"GET /status.json?at=1" + get, 200, "application/json", "\"slots\""},
        {"GET /metrics" + get, 200, "text/plain", "tshb_link_up{slot=\"0\"}"},
        {"POST /status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         404, nullptr, nullptr},
        {"PUT /" + get, 404, nullptr, nullptr},
        {"HEAD /" + get, 404, nullptr, nullptr},
        {"GET /index.html" + get, 404, nullptr, nullptr},
        {"GET /status" + get, 404, nullptr, nullptr},
        {"GET /status.json/" + get, 404, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpAnswer answer = Scrape(c.request);
        ASSERT_EQ(answer.status, c.status) << answer.head;
        if (c.status != 200) {
            EXPECT_EQ(answer.body.find("slots"), std::string::npos);
            continue;
        }
        EXPECT_NE(answer.head.find(std::string("Content-Type: ") + c.type), std::string::npos)
            << answer.head;
        EXPECT_NE(answer.body.find(c.shows), std::string::npos);
        if (std::string(c.type) != "text/plain") {
            EXPECT_NE(answer.head.find("Content-Security-Policy: default-src 'none'; "
                                       "script-src 'self'; style-src 'self'; connect-src 'self'"),
                      std::string::npos)
                << answer.head;
        }
    }
    // The page itself has no script or style inline for the policy to block.
    const std::string page = Scrape("GET /" + get).body;
    EXPECT_EQ(std::regex_search(
                  page, std::regex("<script>|<script [^>]*>[^<]|<style| style=| on[a-z]+=")),
              false);
    // The object is the status's own, the slot's unit with it.
    const auto status =
        svc::StatusFromJson(QByteArray::fromStdString(Scrape("GET /status.json" + get).body));
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->rows.size(), 17u);
    EXPECT_EQ(status->rows[0].address, "127.0.110.10");
    EXPECT_TRUE(status->rows[0].linkUp);
}

// /status.json is made on the UI thread: while that thread does not turn, a request waits
// kStatusWaitMs at most and is answered 503, and the metrics are served meanwhile; once the
// thread turns again the object comes.
TEST_F(MetricsTest, StatusObjectWaitsBoundedWhileTheHubDoesNotTurn) {
    StartHub("127.0.111.1");
    StartPage("127.0.111.1", true);
    // This thread is the hub's UI thread: these requests block it.
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer stuck = HttpGet(m_address, m_port, "/status.json", 10s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stuck.status, 503) << stuck.head;
    EXPECT_NE(stuck.body.find("the hub does not answer"), std::string::npos);
    EXPECT_GE(waited, std::chrono::milliseconds(svc::MetricsEndpoint::kStatusWaitMs - 100));
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(HttpGet(m_address, m_port, "/metrics", 5s).status, 200);
    const HttpAnswer fresh = Scrape("GET /status.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(fresh.status, 200) << fresh.head;
    EXPECT_NE(fresh.body.find("\"slots\""), std::string::npos);
}

// A busy port costs the page, nothing else: Start says why, and nothing listens.
TEST_F(MetricsTest, BusyPortIsRefusedWithAReason) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.142.1", &at.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string address = "127.0.142.1:" + std::to_string(ntohs(at.sin_port));
    std::string why;
    EXPECT_EQ(svc::MetricsEndpoint::Start(address, {}, &why), nullptr);
    EXPECT_NE(why.find(address), std::string::npos) << why;
    ::close(holder);
}

// Clients that take every serving thread (connections that never finish their request) or send
// a head past the bound: the relay goes on at once, the huge head gets no page, and the page is
// served again once the silent connections have timed out.
TEST_F(MetricsTest, SilentConnectionsAndHugeHeadsLeaveTheRelayAlone) {
    AddUnit(143, 0).SetEcho(true);
    StartHub("127.0.143.1");
    HoldSupervision();
    ASSERT_TRUE(OpenLink(0));
    StartPage("127.0.143.1");
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    // More silent connections than serving threads and queue places together.
    constexpr int kSilent =
        svc::MetricsEndpoint::kServeThreads + svc::MetricsEndpoint::kQueuedConnections + 20;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(m_port));
        ::inet_pton(AF_INET, m_address.c_str(), &to.sin_addr);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::send(fd, "GET /metr", 9, MSG_NOSIGNAL);
        silent.push_back(fd);
    }
    // A head of 256 KiB, sixteen times the bound, while the others hold the threads.
    std::string huge = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    while (huge.size() < 256 * 1024)
        huge += "X-Padding: " + std::string(1000, 'p') + "\r\n";
    huge += "\r\n";
    auto hugeAnswer =
        std::async(std::launch::async, [&] { return HttpExchange(m_address, m_port, huge, 20s); });

    // The relay does not notice: round trip after round trip to unit 0.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(app.Send({0x02, 0x00, 0x41, 0x03}));
        ASSERT_EQ(app.Read(9), (Bytes{0x02, 0x00, 0x1B, 0x04, 0x02, 0x00, 0x41, 0x03, 0x03})) << i;
    }
    EXPECT_EQ(m_dlg->Frames().Counts(0).framesFromUnit, 50u);

    for (int fd : silent)
        ::close(fd);
    WaitUntil([&] { return hugeAnswer.wait_for(0s) == std::future_status::ready; }, 25s);
    const HttpAnswer answer = hugeAnswer.get();
    EXPECT_NE(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body.find("tshb_"), std::string::npos);
    // The page is back for an ordinary scrape.
    std::string page;
    EXPECT_TRUE(WaitUntil(
        [&] {
            page = Page();
            return Sample(page, R"(tshb_frames_total{direction="unit_to_app",slot="0"})") == 50;
        },
        20s))
        << page;
}

} // namespace
} // namespace tshb::test
