// The hub as a Prometheus target, scraped by a real Prometheus: the built tshb in a test host
// with simulated units, Prometheus (Debian's) started here with a storage folder of its own, a
// 1 s scrape interval and its API on 127.0.0.1, and what it stored read back through that API.
// Also the page's bad settings and flags against the built program.
#include "hub/app_client.h"
#include "hub/host_units.h"
#include "rusim/unit_sim.h"
#include "service/http_get.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The one port for every hub's page: MetricsAt builds the hub's address and the scrape target from
// it, and the busy-port test occupies it.
constexpr int kMetricsPort = 9758;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
// The upper limit for one wait on stored data; at one scrape a second it spans about twenty
// scrapes.
constexpr auto kBound = 20s;

// Percent-encodes everything but letters, digits and "_-.~", byte by byte, so a PromQL selector
// survives in a query string: "{" becomes "%7B". The unsigned char keeps bytes from 0x80 up in the
// range std::isalnum accepts and prints them as two digits.
std::string UrlEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // A percent sign, two hex digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Unix time in seconds with a fraction, the scale of Prometheus sample times, so the result can be
// compared with what Samples returns.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A Prometheus server of the test's own, in the test's namespace: its configuration and storage
// in a temporary folder, its API on 127.0.0.1 at a free port. Stopped and removed with the
// object.
class LocalPrometheus final {
public:
    // targets: "address:port" with the labels each gets.
    explicit LocalPrometheus(const std::vector<std::pair<std::string, std::string>>& targets) {
        // A writable array, because mkdtemp replaces the X's in place. When it fails the
        // constructor leaves m_pid at -1 and Started() is false.
        char dir[] = "/tmp/tshb-prometheus-XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        // Set only once the folder exists, so the destructor removes nothing it did not create.
        m_dir = dir;
        m_port = FreeLoopbackPort();
        std::ofstream config(m_dir / "prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               << "scrape_configs:\n  - job_name: tshb\n    static_configs:\n";
        // Each target gets a static_configs entry of its own, which is what lets two hubs carry
        // different labels. The labels text goes into a YAML flow mapping as it is, so it must
        // already be in the form "pair: 'a', hub: 'main'".
        for (const auto& [target, labels] : targets)
            config << "      - targets: ['" << target << "']\n        labels: {" << labels << "}\n";
        // Closed before the fork so that the whole configuration is on disk when Prometheus reads
        // it.
        config.close();
        const std::vector<std::string> argv{
            kPrometheus,
            "--config.file=" + (m_dir / "prometheus.yml").string(),
            "--storage.tsdb.path=" + (m_dir / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(m_port),
            "--log.level=warn",
        };
        const std::string log = (m_dir / "prometheus.log").string();
        m_pid = ::fork();
        // The child sends both output streams to the log file and becomes Prometheus. If execv
        // fails it leaves with 127 through _exit, which skips the exit handlers and destructors
        // inherited from the test process.
        if (m_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Pointers into the child's own copy of argv, which stays alive until execv replaces
            // the process.
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // Asks with SIGTERM, polls for up to 10 s, then kills. The folder goes last, once the process
    // that writes into it has been reaped.
    ~LocalPrometheus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended;
            // that call also reaps it, so the second waitpid belongs only to the SIGKILL path.
            if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10s)) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (!m_dir.empty()) {
            // The error_code form reports a failed removal here instead of throwing out of a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    // A copy would stop the same process and remove the same folder a second time.
    LocalPrometheus(const LocalPrometheus&) = delete;
    LocalPrometheus& operator=(const LocalPrometheus&) = delete;

    // True once the fork succeeded and a port was found, which says nothing yet about the API
    // answering. Tests therefore poll their first query with WaitUntil.
    bool Started() const { return m_pid > 0 && m_port > 0; }
    std::string Log() const { return ReadAll(m_dir / "prometheus.log"); }

    // The result array of an instant query, or nothing when Prometheus did not answer.
    std::optional<QJsonArray> Query(const std::string& promql) const {
        const HttpAnswer answer =
            HttpGet("127.0.0.1", m_port, "/api/v1/query?query=" + UrlEncode(promql), 5s);
        // No answer gives nullopt, while a query that matches no series gives an empty array.
        if (answer.status != 200)
            return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body));
        if (doc["status"].toString() != "success")
            return std::nullopt;
        return doc["data"]["result"].toArray();
    }

    // An instant query's values by the value of one label ("" for a single series).
    std::map<std::string, double> Values(const std::string& promql,
                                         const std::string& byLabel = {}) const {
        // Stays empty both when the query fails and when it matches nothing. Series that share a
        // label value overwrite each other, so the last one counts; a series without the label
        // lands under "".
        std::map<std::string, double> values;
        if (const auto result = Query(promql))
            for (const QJsonValue& series : *result) {
                const std::string key = byLabel.empty()
                                            ? ""
                                            : series["metric"][QString::fromStdString(byLabel)]
                                                  .toString()
                                                  .toStdString();
                values[key] = series["value"].toArray()[1].toString().toDouble();
            }
        return values;
    }

    // The samples of one series in the last `seconds`: (time, value), oldest first.
    std::vector<std::pair<double, double>> Samples(const std::string& selector, int seconds) const {
        // Reads a range selector such as tshb_link_up{slot="2"}[30s], whose answer has a "values"
        // list per series. Only the first series is used, so the selector should match just one.
        std::vector<std::pair<double, double>> samples;
        const auto result = Query(selector + "[" + std::to_string(seconds) + "s]");
        if (!result || result->isEmpty())
            return samples;
        for (const QJsonValue& v : (*result)[0]["values"].toArray())
            samples.emplace_back(v.toArray()[0].toDouble(), v.toArray()[1].toString().toDouble());
        return samples;
    }

private:
    std::filesystem::path m_dir;
    int m_port = 0;
    // Stays -1 until the fork, and the destructor signals only a positive pid.
    pid_t m_pid = -1;
};

bool PrometheusInstalled() {
    return std::filesystem::exists(kPrometheus);
}

// One hub in a test host, with its home.
struct HubRun {
    explicit HubRun(const std::string& prefix) : home(prefix) {}
    ProgramHome home;
    // Null until StartHub has run; TearDown checks for that.
    std::shared_ptr<NetNs::Process> process;
    std::string Err() const { return ReadAll(home.Dir() / "stderr"); }
};

class PrometheusTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running. MakeTestHost can leave m_host null, and each
    // test then returns at its start.
    void SetUp() override {
        if (!PrometheusInstalled())
            GTEST_SKIP() << kPrometheus << " is not installed (scripts/common.sh installs it)";
        MakeTestHost(m_host);
    }
    // Also runs after a skip or an early return, so it accepts members that were never set.
    // Prometheus goes first, then the hubs, then the units, and the hosts they live in last.
    void TearDown() override {
        m_prometheus.reset();
        for (auto* hub : {&m_hub, &m_slave})
            if (hub->process)
                hub->process->Stop();
        m_units.clear();
        m_slaveHost.reset();
        m_host.reset();
    }

    std::string UnitAddress(int slot) const { return HostUnitAddress(*m_host, slot); }

    // Echoing units on the host end in the slots given; their settings lines.
    std::vector<std::string> StartUnits(const std::vector<int>& which) {
        // One settings line per slot, in the order given. A unit that does not start marks the
        // test failed but still gets its line.
        std::vector<std::string> settings;
        for (int slot : which) {
            m_units[slot] = StartHostUnit(*m_host, slot);
            EXPECT_NE(m_units[slot], nullptr) << "unit " << slot;
            settings.push_back(UnitSetting(slot, UnitAddress(slot)));
        }
        return settings;
    }

    // Appends args after --headless and sends stderr to the file that HubRun::Err reads. A failed
    // ASSERT leaves only this function, not the calling test.
    static void StartHub(HubRun& hub, NetNs& host, const std::vector<std::string>& args) {
        NetNs::ExecOptions options = hub.home.ExecOptions();
        options.stderrFile = hub.home.Dir() / "stderr";
        std::vector<std::string> argv{std::string(TSHB_BIN_DIR) + "/tshb", "--headless"};
        argv.insert(argv.end(), args.begin(), args.end());
        hub.process = host.Exec(argv, options);
        ASSERT_NE(hub.process, nullptr);
    }

    // Serves both as the address the hub is told to listen on and as the target Prometheus
    // scrapes, so the two cannot drift apart.
    static std::string MetricsAt(const NetNs& host) {
        return host.Address() + ":" + std::to_string(kMetricsPort);
    }

    std::unique_ptr<NetNs> m_host;
    std::unique_ptr<NetNs> m_slaveHost;
    std::map<int, std::unique_ptr<rusim::UnitSim>> m_units;
    HubRun m_hub{"tshb-prom-hub"};
    HubRun m_slave{"tshb-prom-slave"};
    std::unique_ptr<LocalPrometheus> m_prometheus;
};

TEST_F(PrometheusTest, ScrapesLinksUnitGoingDownAndFramesGrowing) {
    if (!m_host)
        return;
    auto settings = StartUnits({0, 1, 2});
    m_hub.home.WriteSettings(settings);
    StartHub(m_hub, *m_host, {"--metrics", MetricsAt(*m_host)});
    m_prometheus = std::make_unique<LocalPrometheus>(
        std::vector<std::pair<std::string, std::string>>{{MetricsAt(*m_host), "site: 'test'"}});
    ASSERT_TRUE(m_prometheus->Started());

    // Every slot's link, as Prometheus stored it.
    std::map<std::string, double> up;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Fetched anew on each poll, since a series appears only after a scrape. The size is
            // checked first because operator[] would add missing slots to the map.
            up = m_prometheus->Values("tshb_link_up", "slot");
            return up.size() == 3 && up["0"] == 1 && up["1"] == 1 && up["2"] == 1;
        },
        kBound))
        << m_prometheus->Log() << m_hub.Err();
    // Prometheus writes "up" itself: 1 for a scrape that succeeded. With a single target there is
    // a single series, under the key "".
    EXPECT_EQ(m_prometheus->Values("up")[""], 1);

    // Frames as they pass: the counter grows with them.
    AppClient app;
    ASSERT_TRUE(app.Connect(m_host->Address(), 3000));
    // Sends count frames with codes from 0x41 on and waits for each answer before the next, so
    // every frame has made its round trip when the counter is queried. The sent bytes come back
    // inside the nine that are read.
    const auto exchange = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const auto code = static_cast<std::uint8_t>(0x41 + i);
            ASSERT_TRUE(app.Send({0x02, 0x00, code, 0x03}));
            ASSERT_EQ(app.Read(9), (Bytes{0x02, 0x00, 0x1B, 0x04, 0x02, 0x00, code, 0x03, 0x03}));
        }
    };
    const std::string toUnit0 = R"(tshb_frames_total{slot="0",direction="app_to_unit"})";
    exchange(5);
    // Equality on a running total: a scrape in the middle that stored 3 just prolongs the wait,
    // and the second round must bring 5 + 7 = 12.
    EXPECT_TRUE(WaitUntil([&] { return m_prometheus->Values(toUnit0)[""] == 5; }, kBound));
    exchange(7);
    EXPECT_TRUE(WaitUntil([&] { return m_prometheus->Values(toUnit0)[""] == 12; }, kBound));
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Only a lower bound here: twelve answers were read, and further frames from the unit
            // do not fail the test.
            return m_prometheus->Values(
                       R"(tshb_frames_total{slot="0",direction="unit_to_app"})")[""] >= 12;
        },
        kBound));

    // Unit 2 goes away: by the second scrape after it, Prometheus has its link down.
    const double stopped = WallSeconds();
    m_units[2]->Stop();
    const std::string link2 = R"(tshb_link_up{slot="2"})";
    std::vector<std::pair<double, double>> after;
    ASSERT_TRUE(WaitUntil(
        [&] {
            after.clear();
            // The 30 s window is longer than kBound, so samples taken since the stop do not drop
            // out of it during the wait.
            for (const auto& sample : m_prometheus->Samples(link2, 30))
                if (sample.first > stopped)
                    after.push_back(sample);
            return after.size() >= 3;
        },
        kBound));
    // Starts at the second sample, as the first scrape may come before the hub has noticed. With a
    // stop at 100.4 and scrapes at 101, 102 and 103, those at 102 and 103 must read 0.
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_EQ(after[i].second, 0) << "scrape " << i + 1 << " after the unit stopped";
    // The other links must be untouched. at() throws for a missing slot instead of adding a 0.
    const auto now = m_prometheus->Values("tshb_link_up", "slot");
    EXPECT_EQ(now.at("0"), 1);
    EXPECT_EQ(now.at("1"), 1);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return m_prometheus->Values(
                       R"(tshb_link_resets_total{slot="2",reason="closed"})")[""] == 1;
        },
        kBound));
}

TEST_F(PrometheusTest, PairShowsOneActiveHubAndTheSlaveAfterTheMainIsKilled) {
    if (!m_host)
        return;
    MakeTestHost(m_slaveHost);
    if (!m_slaveHost)
        return;
    ASSERT_TRUE(m_host->RouteTo(*m_slaveHost));
    ASSERT_TRUE(m_slaveHost->RouteTo(*m_host));
    auto units = StartUnits({3, 4});
    // Both hubs get the same unit lines, so the slave can take over the very units the main has
    // linked.
    auto main = units;
    main.insert(main.end(), {"\"HB\"=dword:00000001", "\"Manual\"=dword:00000000"});
    auto slave = units;
    slave.insert(slave.end(), {"\"HB\"=dword:00000002", "\"Manual\"=dword:00000000",
                               "\"MainIP\"=\"" + m_host->Address() + "\""});
    // The page's address from the setting this time.
    main.push_back("\"Metrics\"=\"" + MetricsAt(*m_host) + "\"");
    slave.push_back("\"Metrics\"=\"" + MetricsAt(*m_slaveHost) + "\"");
    m_hub.home.WriteSettings(main);
    m_slave.home.WriteSettings(slave);
    StartHub(m_hub, *m_host, {});
    StartHub(m_slave, *m_slaveHost, {});
    // The shared "pair" label lets a query add up both hubs, and "hub" tells them apart.
    m_prometheus =
        std::make_unique<LocalPrometheus>(std::vector<std::pair<std::string, std::string>>{
            {MetricsAt(*m_host), "pair: 'a', hub: 'main'"},
            {MetricsAt(*m_slaveHost), "pair: 'a', hub: 'slave'"}});
    ASSERT_TRUE(m_prometheus->Started());

    std::map<std::string, double> active;
    ASSERT_TRUE(WaitUntil(
        [&] {
            active = m_prometheus->Values("tshb_hub_active", "hub");
            // The size check matters for the slave: operator[] would make a hub that has not been
            // scraped read 0, just like an inactive one.
            return active.size() == 2 && active["main"] == 1 && active["slave"] == 0;
        },
        kBound))
        << m_prometheus->Log() << m_hub.Err() << m_slave.Err();
    // 1 from the main plus 0 from the slave; two active hubs would give 2.
    EXPECT_EQ(m_prometheus->Values("sum by (pair) (tshb_hub_active)", "pair")["a"], 1);
    EXPECT_EQ(m_prometheus->Values(R"(tshb_role{role="backup_main"})", "hub")["main"], 1);
    EXPECT_EQ(m_prometheus->Values(R"(tshb_role{role="backup_slave"})", "hub")["slave"], 1);
    EXPECT_EQ(m_prometheus->Values("tshb_main_online", "hub")["slave"], 1);

    // SIGKILL cannot be caught, so the main gets no chance to sign off and the slave has to notice
    // by itself.
    ASSERT_TRUE(m_hub.process->Kill(SIGKILL));
    ASSERT_TRUE(m_hub.process->Wait(5s).has_value());
    EXPECT_TRUE(WaitUntil(
        [&] {
            active = m_prometheus->Values("tshb_hub_active", "hub");
            // After a failed scrape Prometheus marks the target's series stale and instant queries
            // leave them out, so the main's entry disappears rather than turning 0.
            return active.count("main") == 0 && active["slave"] == 1;
        },
        kBound))
        << m_slave.Err();
    EXPECT_EQ(m_prometheus->Values("tshb_main_online", "hub")["slave"], 0);
    // "up" is stored for failed scrapes too, so it remains for the main where the hub's own
    // metrics are gone.
    EXPECT_EQ(m_prometheus->Values(R"(up{hub="main"})")[""], 0);
    // The slave links the units itself now.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The size check also keeps at() from throwing while the slave's links are not stored
            // yet.
            const auto up = m_prometheus->Values(R"(tshb_link_up{hub="slave"})", "slot");
            return up.size() == 2 && up.at("3") == 1 && up.at("4") == 1;
        },
        kBound));
}

// A page that cannot be had costs the hub nothing: one line on stderr, and the hub relays.
TEST_F(PrometheusTest, BadAddressOrBusyPortLeavesTheHubRunningWithoutThePage) {
    if (!m_host)
        return;
    // Something else holds the port in the test host already.
    std::optional<int> holder;
    // Run inside the host's namespace because a socket belongs to the namespace it is created in;
    // the same port elsewhere would not clash with the hub.
    ASSERT_TRUE(m_host->RunInside([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kMetricsPort);
        // Bound to every address, so it collides with a hub that asks for the host's own address
        // on this port.
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 4) == 0)
            holder = fd;
    }));
    // Without a holder the busy-port cases would find the port free.
    ASSERT_TRUE(holder.has_value());
    const auto units = StartUnits({0});
    // Each case gives the address either by flag or by setting and leaves the other empty. The
    // fourth is malformed because 256 does not fit an address byte.
    const struct {
        const char* name;
        std::string setting; // the "Metrics" value
        std::vector<std::string> args;
        std::string line; // what the one stderr line says
    } cases[] = {
        {"busy port by flag", "", {"--metrics", MetricsAt(*m_host)}, "cannot listen on"},
        {"busy port by setting", MetricsAt(*m_host), {}, "cannot listen on"},
        {"bad address by flag", "", {"--metrics", "example.org:80"}, "not ADDR:PORT"},
        {"bad address by setting", "198.18.0.256:9758", {}, "not ADDR:PORT"},
        {"no port", "127.0.0.1:", {}, "no port"},
        {"address not here", "", {"--metrics", "198.19.255.254:9758"}, "cannot listen on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = units;
        settings.push_back("\"Metrics\"=\"" + c.setting + "\"");
        settings.push_back("\"Log\"=dword:00000001");
        // A fresh home for each case, so stderr and log hold this run's lines alone. TearDown does
        // not know this hub, hence the Stop below.
        HubRun hub(std::string("tshb-prom-bad"));
        hub.home.WriteSettings(settings);
        StartHub(hub, *m_host, c.args);
        // The hub relays.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ReadAll(hub.home.LogFile()).find("Address:#00 Connected") !=
                       std::string::npos;
            },
            kBound));
        ASSERT_TRUE(m_units[0]->WaitForConnection(5s));
        AppClient app;
        // Retried, as a link to the unit does not prove that the hub already accepts applications.
        ASSERT_TRUE(WaitUntil([&] { return app.Connect(m_host->Address(), 3000); }, 10s));
        ASSERT_TRUE(app.Send({0x02, 0x00, 0x41, 0x03}));
        EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x00, 0x1B, 0x04, 0x02, 0x00, 0x41, 0x03, 0x03}));
        app.Close();
        // Stopped before stderr is read, so the count covers the hub's whole run.
        hub.process->Stop();
        const std::string err = hub.Err();
        std::size_t lines = 0;
        // Counts the matches: ++at steps past the start of the last one so that find moves on, and
        // npos ends the loop.
        for (std::size_t at = 0; (at = err.find("no metrics page", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, 1u) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    // Released only after the last case, since the port has to stay taken throughout.
    m_host->RunInside([&] { ::close(*holder); });
}

} // namespace
} // namespace tshb::test
