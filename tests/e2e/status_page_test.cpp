// The hub's status page in a real browser: the built tshb in a test host with simulated units
// and --metrics, Debian's headless Chromium driven over its DevTools pipe (fds 3 and 4, one
// JSON message per NUL) loading the page from the hub. What the page shows is read back with
// Runtime.evaluate; pictures of it at a phone's and a wide screen's width come from
// Page.captureScreenshot (copied to $TSHB_PAGE_SCREENSHOTS when that is set).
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
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kMetricsPort = 9761;
constexpr auto kBound = 20s;

// One headless Chromium of the test's own: a throwaway profile folder, its own process group,
// no network of its own (no background fetches, every host but the hub unresolvable), driven over
// the DevTools pipe. Ended, group and all, and its folder removed with the object.
class Browser final {
public:
    // Only `host` (the hub's address) is reachable by name or address.
    explicit Browser(const std::string& host) {
        char dir[] = "/tmp/tshb-chromium-XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        int toBrowser[2];
        int fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv{
            kChromium,
            "--headless",
            "--disable-gpu",
            "--remote-debugging-pipe",
            "--user-data-dir=" + m_dir.string(),
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-default-apps",
            "--disable-domain-reliability",
            "--no-pings",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + host,
            "--hide-scrollbars",
            "about:blank",
        };
        if (::geteuid() == 0)
            argv.insert(argv.begin() + 1, "--no-sandbox");
        const std::string log = (m_dir / "chromium.log").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Out of the way first, so that neither end is already 3 or 4 (dup2 onto itself
            // would keep its close-on-exec).
            const int reads = ::fcntl(toBrowser[0], F_DUPFD, 10);
            const int writes = ::fcntl(fromBrowser[1], F_DUPFD, 10);
            ::dup2(reads, 3);
            ::dup2(writes, 4);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (m_pid > 0)
            ::setpgid(m_pid, m_pid);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        m_out = toBrowser[1];
        m_in = fromBrowser[0];
        ::fcntl(m_in, F_SETFL, O_NONBLOCK);
    }
    ~Browser() {
        if (m_out >= 0)
            ::close(m_out); // the browser ends when its pipe closes
        if (m_in >= 0)
            ::close(m_in);
        if (m_pid > 0) {
            int status = 0;
            if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5s)) {
                ::kill(-m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            } else {
                ::kill(-m_pid, SIGKILL); // helpers left behind in its group
            }
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    std::string Log() const { return m_dir.empty() ? "" : ReadAll(m_dir / "chromium.log"); }

    // A new tab at url, attached: the later calls act on it.
    bool Open(const std::string& url) {
        const QJsonObject target =
            Call("Target.createTarget", {{"url", QString::fromStdString(url)}});
        const QString id = target["targetId"].toString();
        if (id.isEmpty())
            return false;
        m_session =
            Call("Target.attachToTarget", {{"targetId", id}, {"flatten", true}})["sessionId"]
                .toString();
        return !m_session.isEmpty();
    }

    // A script expression's value as text; "" when it throws or the browser does not answer.
    std::string Text(const std::string& expression) {
        const QJsonObject reply =
            Call("Runtime.evaluate",
                 {{"expression", QString::fromStdString(expression)}, {"returnByValue", true}});
        const QJsonValue value = reply["result"].toObject()["value"];
        return value.isString() ? value.toString().toStdString() : "";
    }

    // The whole page as a PNG at a viewport `width` CSS pixels wide.
    bool Picture(int width, const std::filesystem::path& file) {
        const auto viewport = [&](int height) {
            Call("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                        {"height", height},
                                                        {"deviceScaleFactor", 1},
                                                        {"mobile", width < 600}});
        };
        viewport(800);
        const int height = std::atoi(Text("String(document.documentElement.scrollHeight)").c_str());
        viewport(std::max(height, 300));
        const QByteArray png = QByteArray::fromBase64(
            Call("Page.captureScreenshot", {{"format", "png"}})["data"].toString().toLatin1());
        std::ofstream(file, std::ios::binary).write(png.constData(), png.size());
        return png.startsWith("\x89PNG");
    }

private:
    // One DevTools command and its result, waited for at most 10 s (the event loop turning).
    QJsonObject Call(const char* method, const QJsonObject& params) {
        if (m_out < 0 || m_in < 0)
            return {};
        const int id = ++m_lastId;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        if (!m_session.isEmpty() && std::string_view(method).rfind("Target.", 0) != 0)
            message["sessionId"] = m_session;
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        bytes.append('\0');
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(m_out, bytes.constData() + sent, bytes.size() - sent);
            if (n <= 0)
                return {};
            sent += n;
        }
        QJsonObject result;
        const bool answered = WaitUntil(
            [&] {
                char chunk[65536];
                ssize_t n;
                while ((n = ::read(m_in, chunk, sizeof chunk)) > 0)
                    m_buffer.append(chunk, n);
                for (qsizetype end; (end = m_buffer.indexOf('\0')) >= 0;) {
                    const QJsonObject reply = QJsonDocument::fromJson(m_buffer.left(end)).object();
                    m_buffer.remove(0, end + 1);
                    if (reply["id"].toInt() == id) {
                        result = reply["result"].toObject();
                        return true;
                    }
                }
                return false;
            },
            10s);
        return answered ? result : QJsonObject{};
    }

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_lastId = 0;
    QString m_session;
    QByteArray m_buffer;
};

class StatusPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kChromium))
            GTEST_SKIP() << kChromium << " is not installed (scripts/common.sh installs it)";
        MakeTestHost(m_host);
    }
    void TearDown() override {
        m_browser.reset();
        if (m_hub) {
            ::kill(m_hub->Pid(), SIGCONT);
            m_hub->Stop();
        }
        m_units.clear();
        m_host.reset();
    }

    std::string UnitAddress(int slot) const { return HostUnitAddress(*m_host, slot); }

    std::vector<std::string> StartUnits(const std::vector<int>& which) {
        std::vector<std::string> settings;
        for (int slot : which) {
            m_units[slot] = StartHostUnit(*m_host, slot);
            EXPECT_NE(m_units[slot], nullptr) << "unit " << slot;
            settings.push_back(UnitSetting(slot, UnitAddress(slot)));
        }
        return settings;
    }

    // The balls' looks, slot 0 to 16, as "up,up,down,...".
    std::string Balls() {
        return m_browser->Text("[...document.querySelectorAll('#balls a')]"
                               ".map(a => a.dataset.state || '?').join(',')");
    }
    std::string Element(const std::string& id) {
        return m_browser->Text("(document.getElementById('" + id + "') || {}).textContent || ''");
    }

    std::unique_ptr<NetNs> m_host;
    std::map<int, std::unique_ptr<rusim::UnitSim>> m_units;
    ProgramHome m_home{"tshb-page-hub"};
    std::shared_ptr<NetNs::Process> m_hub;
    std::unique_ptr<Browser> m_browser;
};

std::string Looks(const std::map<int, std::string>& shown) {
    std::string text;
    for (int slot = 0; slot <= 16; ++slot) {
        const auto it = shown.find(slot);
        text += (slot ? "," : "") + (it == shown.end() ? std::string("down") : it->second);
    }
    return text;
}

// The page follows the hub by itself: the slots with their addresses and states and the
// application appear, a unit that goes turns its ball within 2 s (the hub sees the link close
// at once; the page asks every second), and a hub that stops answering is said so plainly, and
// the page comes back with it.
TEST_F(StatusPageTest, ShowsTheHubFollowsAUnitThatGoesAndSaysWhenTheHubStopsAnswering) {
    if (!m_host)
        return;
    m_home.WriteSettings(StartUnits({0, 1, 2}));
    NetNs::ExecOptions options = m_home.ExecOptions();
    options.stderrFile = m_home.Dir() / "stderr";
    const std::string listen = m_host->Address() + ":" + std::to_string(kMetricsPort);
    m_hub = m_host->Exec({std::string(TSHB_BIN_DIR) + "/tshb", "--headless", "--metrics", listen},
                         options);
    ASSERT_NE(m_hub, nullptr);
    // Every unit's link up, as the hub itself says.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const HttpAnswer status = HttpGet(m_host->Address(), kMetricsPort, "/status.json", 2s);
            const QJsonArray rows =
                QJsonDocument::fromJson(QByteArray::fromStdString(status.body))["slots"].toArray();
            int up = 0;
            for (const QJsonValue& row : rows)
                up += row["link"].toString() == "up";
            return up == 3;
        },
        kBound))
        << ReadAll(m_home.Dir() / "stderr");

    AppClient app;
    ASSERT_TRUE(app.Connect(m_host->Address(), 3000));
    for (int i = 0; i < 3; ++i) {
        const auto code = static_cast<std::uint8_t>(0x41 + i);
        ASSERT_TRUE(app.Send({0x02, 0x00, code, 0x03}));
        ASSERT_EQ(app.Read(9), (Bytes{0x02, 0x00, 0x1B, 0x04, 0x02, 0x00, code, 0x03, 0x03}));
    }

    m_browser = std::make_unique<Browser>(m_host->Address());
    ASSERT_TRUE(m_browser->Open("http://" + listen + "/")) << m_browser->Log();
    const std::string threeUp = Looks({{0, "up"}, {1, "up"}, {2, "up"}});
    ASSERT_TRUE(WaitUntil([&] { return Balls() == threeUp; }, kBound))
        << Balls() << " at " << m_browser->Text("location.href + ' ' + document.readyState")
        << m_browser->Log();
    EXPECT_EQ(Element("role"), "Normal");
    EXPECT_EQ(Element("hub-address"), "active (128)");
    EXPECT_TRUE(WaitUntil(
        [&] { return Element("application").rfind(m_host->HostAddress() + ":", 0) == 0; }, kBound))
        << Element("application");
    EXPECT_EQ(Element("answer"), "The hub answers.");
    for (int slot : {0, 1, 2}) {
        const std::string row = Element("slot-" + std::to_string(slot));
        EXPECT_NE(row.find(UnitAddress(slot)), std::string::npos) << row;
        EXPECT_NE(row.find("connected (48)"), std::string::npos) << row;
    }
    EXPECT_EQ(Element("slot-3"), ""); // no address: no row, as in `tshb --status`
    EXPECT_TRUE(WaitUntil(
        [&] {
            return m_browser->Text(
                       "document.querySelector('#slot-0 td:nth-child(5)').textContent") == "3";
        },
        kBound));

    // Pictures, at a phone's width and a control room's.
    const std::filesystem::path pictures = m_home.Dir();
    for (const auto& [name, width] :
         {std::pair{"status_page_phone.png", 390}, std::pair{"status_page_wide.png", 1600}}) {
        EXPECT_TRUE(m_browser->Picture(width, pictures / name)) << name;
        if (const char* keep = std::getenv("TSHB_PAGE_SCREENSHOTS"))
            std::filesystem::copy_file(pictures / name, std::filesystem::path(keep) / name,
                                       std::filesystem::copy_options::overwrite_existing);
    }

    // Unit 2 goes: its ball turns within 2 s.
    const auto gone = std::chrono::steady_clock::now();
    m_units[2]->Stop();
    const std::string twoUp = Looks({{0, "up"}, {1, "up"}});
    EXPECT_TRUE(WaitUntil([&] { return Balls() == twoUp; }, 2s))
        << Balls() << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 gone)
               .count()
        << " ms";
    EXPECT_TRUE(WaitUntil(
        [&] { return Element("slot-2").find("no link (16)") != std::string::npos; }, kBound));

    // The hub stops (SIGSTOP): the page says so, and keeps what it last saw.
    ASSERT_EQ(::kill(m_hub->Pid(), SIGSTOP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return Element("answer").find("The hub does not answer") != std::string::npos; },
        kBound))
        << Element("answer");
    EXPECT_EQ(m_browser->Text("document.body.className"), "lost");
    EXPECT_EQ(Balls(), twoUp);
    if (const char* keep = std::getenv("TSHB_PAGE_SCREENSHOTS"))
        m_browser->Picture(390, std::filesystem::path(keep) / "status_page_lost.png");

    // ... and goes on again: so does the page.
    ASSERT_EQ(::kill(m_hub->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitUntil([&] { return Element("answer") == "The hub answers."; }, kBound))
        << Element("answer");
    EXPECT_EQ(m_browser->Text("document.body.className"), "");
}

} // namespace
} // namespace tshb::test
