// The built tshb program as a service: a headless hub in a test host of its own (network
// namespace, own HOME and settings) with three simulated units, and `tshb --status` (and
// `--monitor`) run in the same namespace, as a user runs them on the hub's machine.
#include "hub/app_client.h"
#include "hub/host_units.h"
#include "hub/tshb_app.h"
#include "platform/instance_lock.h"
#include "protocol/frames.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "service/control_server.h"
#include "service/hub_status.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 10s;
constexpr int kUnits = 3; // slots 0, 1, 2

constexpr uid_t kNobody = 65534;

// A child of this test forked on a thread inside the test host's namespace (abstract socket
// names are per namespace), running fn as the user given; fn writes its news to the pipe's end
// it gets and never returns. Killed and reaped with the object.
class NsChild final {
public:
    NsChild(NetNs& ns, uid_t uid, const std::function<void(int news)>& fn) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        ns.RunInside([&] {
            m_pid = ::fork();
            if (m_pid == 0) {
                ::close(pipe[0]);
                if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
                                 ::setuid(uid) != 0))
                    ::_exit(1);
                fn(pipe[1]);
                ::_exit(0);
            }
        });
        ::close(pipe[1]);
        m_news = pipe[0];
    }
    ~NsChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_news >= 0)
            ::close(m_news);
    }
    NsChild(const NsChild&) = delete;
    NsChild& operator=(const NsChild&) = delete;

    pid_t Pid() const { return m_pid; }
    // What the child wrote up to its first line break, waited for at most five seconds.
    std::string News() {
        std::string news;
        char c = 0;
        pollfd wait{m_news, POLLIN, 0};
        while (news.size() < 256 && ::poll(&wait, 1, 5000) == 1 && ::read(m_news, &c, 1) == 1 &&
               c != '\n')
            news += c;
        return news;
    }

private:
    pid_t m_pid = -1;
    int m_news = -1;
};

// A program that is not the hub on the hub's name: it binds it only, or listens and takes no
// connection, or answers every connection as a hub does, with the texts given. Says "held" once
// it holds the name.
enum class Squat { kBindOnly, kListen, kServe };

std::unique_ptr<NsChild> SquatOnTheHubsName(NetNs& ns, uid_t uid, Squat how,
                                            const std::string& statusAnswer = {},
                                            const std::string& monitorAnswer = {}) {
    const std::string name = plat::InstanceLock::SocketName(CTSHBApp::kInstanceName);
    auto child = std::make_unique<NsChild>(ns, uid, [&](int news) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
            (how != Squat::kBindOnly && ::listen(fd, 8) != 0))
            ::_exit(1);
        (void)!::write(news, "held\n", 5);
        while (how != Squat::kServe)
            ::pause();
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            const char* greeting = svc::ControlServer::kGreeting;
            (void)::send(c, greeting, std::strlen(greeting), MSG_NOSIGNAL);
            char request[256];
            std::size_t got = 0;
            while (got < sizeof request && ::recv(c, request + got, 1, 0) == 1 &&
                   request[got] != '\n')
                ++got;
            const std::string& answer =
                std::string_view(request, got) == "status" ? statusAnswer : monitorAnswer;
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    });
    if (child->News() != "held")
        ADD_FAILURE() << "the name could not be taken in the test host";
    return child;
}

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
    }

    void TearDown() override {
        if (m_hub)
            m_hub->Stop();
        m_hub.reset();
        m_units.clear();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }
    std::string UnitAddress(int slot) const { return HostUnitAddress(*m_ns, slot); }

    // count echoing units on the host end, in slots 0.., named in the settings, with the
    // "Log" setting as given.
    void StartUnits(int count, bool log = true, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> settings{std::string("\"Log\"=dword:0000000") + (log ? "1" : "0")};
        settings.insert(settings.end(), extra.begin(), extra.end());
        for (int slot = 0; slot < count; ++slot) {
            m_units.push_back(StartHostUnit(*m_ns, slot));
            ASSERT_NE(m_units.back(), nullptr) << "unit " << slot;
            settings.push_back(UnitSetting(slot, UnitAddress(slot)));
        }
        m_home.WriteSettings(settings);
    }

    void StartHub(const std::vector<std::string>& args = {"--headless"},
                  const std::vector<std::string>& prefix = {}) {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.stderrFile = m_home.Dir() / "hub-stderr";
        options.stdoutFile = m_home.Dir() / "hub-stdout";
        std::vector<std::string> argv = prefix;
        argv.push_back(Program());
        argv.insert(argv.end(), args.begin(), args.end());
        m_hub = m_ns->Exec(argv, options);
        ASSERT_NE(m_hub, nullptr);
    }

    std::string HubErr() const { return ReadAll(m_home.Dir() / "hub-stderr"); }

    // The event log's line, in the file or (without the file) on the hub's stderr.
    bool WaitForLog(const std::string& text) const {
        return WaitUntil(
            [&] {
                return ReadAll(m_home.LogFile()).find(text) != std::string::npos ||
                       HubErr().find(text) != std::string::npos;
            },
            kBound);
    }

    void WaitForLinks(int count) {
        for (int slot = 0; slot < count; ++slot) {
            char line[32];
            std::snprintf(line, sizeof line, "Address:#%02d Connected", slot);
            ASSERT_TRUE(WaitForLog(line)) << slot;
            // The hub's link is up with the handshake, before the simulator has taken the
            // connection; a stream started before then has nowhere to go.
            ASSERT_TRUE(m_units[static_cast<std::size_t>(slot)]->WaitForConnection(5s)) << slot;
        }
    }

    struct Run {
        std::optional<int> status;
        std::string out;
        std::string err;
    };

    // A client run of the program inside the namespace (prefix: a program that runs it, such
    // as setpriv for another user).
    Run RunClient(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                  std::chrono::milliseconds bound = kBound) {
        static int runs = 0;
        const std::string tag = std::to_string(++runs);
        NetNs::ExecOptions options;
        options.workingDirectory = m_home.Dir();
        options.environment = m_home.Environment();
        options.stdoutFile = m_home.Dir() / ("client-out-" + tag);
        options.stderrFile = m_home.Dir() / ("client-err-" + tag);
        std::vector<std::string> argv = prefix;
        argv.push_back(Program());
        argv.insert(argv.end(), args.begin(), args.end());
        Run run;
        auto client = m_ns->Exec(argv, options);
        if (!client)
            return run;
        run.status = client->Wait(bound);
        if (!run.status)
            client->Stop();
        run.out = ReadAll(options.stdoutFile);
        run.err = ReadAll(options.stderrFile);
        return run;
    }

    // A client that keeps running (the monitor): started inside the namespace, its output in
    // files named by tag.
    std::shared_ptr<NetNs::Process> StartClient(const std::vector<std::string>& args,
                                                const std::string& tag) {
        NetNs::ExecOptions options;
        options.workingDirectory = m_home.Dir();
        options.environment = m_home.Environment();
        options.stdoutFile = m_home.Dir() / (tag + "-out");
        options.stderrFile = m_home.Dir() / (tag + "-err");
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ns->Exec(argv, options);
    }
    std::string ClientOut(const std::string& tag) const {
        return ReadAll(m_home.Dir() / (tag + "-out"));
    }
    std::string ClientErr(const std::string& tag) const {
        return ReadAll(m_home.Dir() / (tag + "-err"));
    }

    ProgramHome m_home{"tshb-service"};
    std::unique_ptr<NetNs> m_ns;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::shared_ptr<NetNs::Process> m_hub;
};

TEST_F(ServiceProgramTest, StatusShowsThreeUnitsConnectedWithTheirCounters) {
    StartUnits(kUnits);
    StartHub();
    WaitForLinks(kUnits);
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));
    ASSERT_TRUE(app.Send({0x02, 0x02, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x02, 0x1B, 0x04, 0x02, 0x02, 0x41, 0x03, 0x03}));

    const Run table = RunClient({"--status"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_NE(table.out.find("Hub          active (128), role Normal"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("Application  " + m_ns->HostAddress() + ":"), std::string::npos)
        << table.out;
    for (int slot = 0; slot < kUnits; ++slot) {
        const std::string row = std::to_string(slot) + "       " + UnitAddress(slot);
        const auto at = table.out.find(row);
        ASSERT_NE(at, std::string::npos) << table.out;
        const std::string line = table.out.substr(at, table.out.find('\n', at) - at);
        EXPECT_NE(line.find("48 connected"), std::string::npos) << line;
        EXPECT_NE(line.find(" up "), std::string::npos) << line;
        if (slot == 2) {
            EXPECT_NE(line.find("1 fr 4 B"), std::string::npos) << line;
            EXPECT_NE(line.find("1 fr 9 B"), std::string::npos) << line;
        }
    }

    const Run json = RunClient({"--status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto status = svc::StatusFromJson(QByteArray::fromStdString(json.out));
    ASSERT_TRUE(status.has_value()) << json.out;
    EXPECT_EQ(status->pid, m_hub->Pid());
    EXPECT_TRUE(status->appConnected);
    ASSERT_EQ(status->rows.size(), 17u);
    for (int slot = 0; slot < kUnits; ++slot) {
        EXPECT_TRUE(status->rows[static_cast<std::size_t>(slot)].linkUp) << slot;
        EXPECT_EQ(status->rows[static_cast<std::size_t>(slot)].unitState, 48) << slot;
    }
    EXPECT_EQ(status->rows[2].counts.framesToUnit, 1u);
    EXPECT_EQ(status->rows[2].counts.bytesFromUnit, 9u);
}

TEST_F(ServiceProgramTest, StatusWithoutARunningHubSaysSoInOneLine) {
    const Run run = RunClient({"--status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tshb: no hub is running on this machine\n");
}

TEST_F(ServiceProgramTest, AnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    if (!std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "no setpriv to run the client as another user";
    StartUnits(0);
    StartHub();
    ASSERT_TRUE(WaitForLog("Run VDXManager"));
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    // The client of another user does not ask a hub it does not trust.
    for (const auto& args :
         {std::vector<std::string>{"--status"}, std::vector<std::string>{"--monitor"}}) {
        SCOPED_TRACE(args.front());
        const Run run = RunClient(args, nobody);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "tshb: the hub running on this machine belongs to another user (uid 0)\n");
    }
    // And the hub turns another user away by itself.
    const std::string name = CTSHBApp::kInstanceName;
    NsChild asker(*m_ns, kNobody, [&](int news) {
        const int fd = plat::InstanceLock::Connect(name);
        char line[64];
        std::size_t got = 0;
        while (fd >= 0 && got < sizeof line && ::recv(fd, line + got, 1, 0) == 1)
            ++got;
        (void)!::write(news, line, got);
        (void)!::write(news, "\n", 1);
    });
    EXPECT_EQ(asker.News(), "refused");
    // Root may ask.
    EXPECT_EQ(RunClient({"--status"}).status, 0);
}

// Another local user may take the hub's name before the hub starts: the hub then says so in one
// line and fails, so that a service manager sees it, whether the holder only binds the name,
// listens on it or answers as a hub would.
TEST_F(ServiceProgramTest, HubWhoseNameAnotherUserHoldsSaysSoAndFails) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking the name as another user needs root";
    const struct {
        const char* name;
        Squat how;
        std::string line;
    } cases[] = {
        {"BindsOnly", Squat::kBindOnly,
         "tshb: the hub's name \"Global\\TSHB\" is held by a program that is not a hub (it "
         "takes no connection); not starting\n"},
        {"Listens", Squat::kListen,
         "tshb: the hub's name \"Global\\TSHB\" is held by a program of another user (uid 65534, "
         "pid <pid>); not starting\n"},
        {"AnswersAsAHub", Squat::kServe,
         "tshb: the hub's name \"Global\\TSHB\" is held by a program of another user (uid 65534, "
         "pid <pid>); not starting\n"},
    };
    StartUnits(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holder = SquatOnTheHubsName(*m_ns, kNobody, c.how, "{}\n", "monitoring\n");
        StartHub();
        EXPECT_EQ(m_hub->Wait(kBound), 1);
        std::string line = c.line;
        if (const auto at = line.find("<pid>"); at != std::string::npos)
            line.replace(at, 5, std::to_string(holder->Pid()));
        EXPECT_EQ(HubErr(), line);
        EXPECT_FALSE(std::filesystem::exists(m_home.LogFile())) << "the hub did not start";
        m_hub.reset();
    }
}

bool HasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte != '\n' && byte != '\t' && (byte < 0x20 || byte >= 0x7F);
    });
}

// Whatever a trusted holder of the name sends, the terminal gets no control sequence of it:
// the status table, the JSON and the monitor lines show every such byte as '?'.
TEST_F(ServiceProgramTest, ClientPassesNoControlCharacterOfTheHubToTheTerminal) {
    svc::HubStatus status;
    status.hubReason = "\x1B]0;owned\x07\x1B[2J";
    status.appConnected = true;
    status.appPeer = "198.18.0.9:40000\x1B[8m";
    status.rows.resize(17);
    for (int slot = 0; slot < 17; ++slot)
        status.rows[static_cast<std::size_t>(slot)].slot = slot;
    status.rows[2].address = "\x7F\xC2\x9B" "31mHB";
    const std::string monitor = "monitoring\n"
                                "20:52:38.492834  2    unit->app      4  02 02 41 03\x1B[2K\r\n"
                                "\x9B" "31m\tred\x1B" "c\n";
    const auto holder = SquatOnTheHubsName(*m_ns, 0, Squat::kServe,
                                           svc::StatusToJson(status).toStdString(), monitor);

    const Run table = RunClient({"--status"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_FALSE(HasControlCharacters(table.out)) << table.out;
    EXPECT_NE(table.out.find("(?]0;owned??[2J)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("198.18.0.9:40000?[8m"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("???31mHB"), std::string::npos) << table.out;

    const Run json = RunClient({"--status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_FALSE(HasControlCharacters(json.out)) << json.out;
    const auto readBack = svc::StatusFromJson(QByteArray::fromStdString(json.out));
    ASSERT_TRUE(readBack.has_value()) << json.out;
    EXPECT_EQ(readBack->rows[2].address, "???31mHB");

    const Run lines = RunClient({"--monitor"});
    EXPECT_EQ(lines.status, 1) << lines.err; // the holder closes: "the hub has ended"
    EXPECT_EQ(lines.out, "20:52:38.492834  2    unit->app      4  02 02 41 03?[2K?\n"
                         "?31m\tred?c\n");
}

// A client trusts only a hub of its own user; root also one that runs this same program, and
// nothing else that holds the name, whatever it sends.
TEST_F(ServiceProgramTest, ClientTrustsOnlyAHubOfItsUserOrOfItsOwnProgram) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's hub needs root";
    if (!std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "no setpriv to run as another user";
    const auto asUser = [](uid_t uid) {
        const std::string id = std::to_string(uid);
        return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                        "--clear-groups"};
    };
    {
        // A program of another user that speaks as a hub does.
        svc::HubStatus status;
        status.rows.resize(17);
        const auto holder = SquatOnTheHubsName(*m_ns, kNobody, Squat::kServe,
                                               svc::StatusToJson(status).toStdString(),
                                               "monitoring\n");
        const std::string refused = "tshb: the program on the hub's name (uid 65534, pid " +
                                    std::to_string(holder->Pid()) + ") is not this tshb\n";
        for (const auto& args :
             {std::vector<std::string>{"--status"}, std::vector<std::string>{"--monitor"}}) {
            SCOPED_TRACE(args.front());
            const Run run = RunClient(args);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, refused);
        }
        const Run other = RunClient({"--status"}, asUser(kNobody - 1));
        EXPECT_EQ(other.status, 1);
        EXPECT_EQ(other.err,
                  "tshb: the hub running on this machine belongs to another user (uid 65534)\n");
    }
    // The hub itself, run by that user: root and the user may ask it, no third one.
    StartUnits(0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.Dir()))
        ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    ASSERT_EQ(::chown(m_home.Dir().c_str(), kNobody, kNobody), 0);
    StartHub({"--headless"}, asUser(kNobody));
    ASSERT_TRUE(WaitForLog("Run VDXManager")) << HubErr();
    ASSERT_TRUE(WaitUntil([&] { return RunClient({"--status"}).status == 0; }, kBound));
    EXPECT_EQ(RunClient({"--status"}, asUser(kNobody)).status, 0);
    const Run third = RunClient({"--status"}, asUser(kNobody - 1));
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err,
              "tshb: the hub running on this machine belongs to another user (uid 65534)\n");
}

TEST_F(ServiceProgramTest, KilledHubLeavesNothingThatBlocksTheNext) {
    StartUnits(0);
    StartHub();
    ASSERT_TRUE(WaitForLog("Run VDXManager"));
    ASSERT_EQ(RunClient({"--status"}).status, 0);
    ASSERT_TRUE(m_hub->Kill(SIGKILL));
    ASSERT_TRUE(m_hub->Wait(kBound).has_value());
    EXPECT_EQ(RunClient({"--status"}).status, 1);
    StartHub();
    ASSERT_TRUE(WaitUntil([&] { return RunClient({"--status"}).status == 0; }, kBound));
}

// Monitor lines without their time of day, which must be there with microseconds.
std::vector<std::string> MonitorTexts(const std::string& out) {
    static const std::regex time(R"(^\d\d:\d\d:\d\d\.\d{6}  )");
    std::vector<std::string> texts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        texts.push_back(std::regex_replace(line, time, ""));
    }
    return texts;
}

int CountLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ServiceProgramTest, MonitorShowsTheExchangesByteForByte) {
    StartUnits(kUnits);
    StartHub();
    WaitForLinks(kUnits);
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));

    auto slotTwo = StartClient({"--monitor", "2"}, "slot2");
    auto every = StartClient({"--monitor"}, "every");
    ASSERT_NE(slotTwo, nullptr);
    ASSERT_NE(every, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        return ClientErr("slot2") == "tshb: monitoring slot 2; Ctrl-C ends\n" &&
               ClientErr("every") == "tshb: monitoring every slot; Ctrl-C ends\n";
    })) << ClientErr("slot2")
        << ClientErr("every");

    ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x41, 0x03, 0x03}));
    ASSERT_TRUE(app.Send({0x02, 0x02, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x02, 0x1B, 0x04, 0x02, 0x02, 0x41, 0x03, 0x03}));
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    ASSERT_TRUE(WaitUntil([&] {
        return CountLines(ClientOut("slot2")) >= 2 && CountLines(ClientOut("every")) >= 6;
    })) << ClientOut("slot2")
        << ClientOut("every");
    // Nothing else follows.
    SpinFor(300ms);
    ASSERT_TRUE(slotTwo->Kill(SIGINT));
    ASSERT_TRUE(every->Kill(SIGINT));
    slotTwo->Wait(kBound);
    every->Wait(kBound);

    EXPECT_EQ(MonitorTexts(ClientOut("slot2")),
              (std::vector<std::string>{
                  "2    app->unit      4  02 02 41 03",
                  "2    unit->app      9  02 02 1B 04 02 02 41 03 03",
              }));
    EXPECT_EQ(MonitorTexts(ClientOut("every")),
              (std::vector<std::string>{
                  "1    app->unit      4  02 01 41 03",
                  "1    unit->app      9  02 01 1B 04 02 01 41 03 03",
                  "2    app->unit      4  02 02 41 03",
                  "2    unit->app      9  02 02 1B 04 02 02 41 03 03",
                  "hub  app->hub       4  02 8A 43 03",
                  "hub  hub reply      5  02 8A 11 80 03",
              }));
}

// `tshb --monitor | head -c 1`: once the reader has gone, the monitor ends with status 0 as its
// output's end, not killed by SIGPIPE.
TEST_F(ServiceProgramTest, MonitorWhoseReaderHasGoneEndsWithStatusZero) {
    StartUnits(0);
    StartHub();
    ASSERT_TRUE(WaitForLog("Run VDXManager"));
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));

    const auto statusFile = m_home.Dir() / "monitor-status";
    NetNs::ExecOptions options;
    options.workingDirectory = m_home.Dir();
    options.environment = m_home.Environment();
    auto shell = m_ns->Exec({"/bin/sh", "-c",
                             "{ \"$0\" --monitor 2>/dev/null; echo $? > \"$1\"; } | head -c 1 "
                             ">/dev/null",
                             Program(), statusFile.string()},
                            options);
    ASSERT_NE(shell, nullptr);
    // The hub's own frames, one at a time, until the monitor has ended.
    std::string status;
    for (int i = 0; i < 100 && status.empty(); ++i) {
        ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
        EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
        WaitUntil([&] { return !ReadAll(statusFile).empty(); }, 100ms);
        status = ReadAll(statusFile);
    }
    EXPECT_EQ(shell->Wait(kBound), 0);
    EXPECT_EQ(status, "0\n");
}

// A unit behind an HB7000: its row shows the HB7000's state for it and the HB7000 link, and
// the monitor shows the hub's state polls to the HB7000 and the unit's frames with its slot.
TEST_F(ServiceProgramTest, UnitBehindTheHb7000InStatusAndMonitor) {
    constexpr int kSlotViaHub = 5;
    const std::string hb7000 = m_ns->AddressAt(20);
    ASSERT_TRUE(m_ns->AddHostAddress(hb7000));
    rusim::HubConfig config;
    config.address = hb7000;
    config.echo = true;
    rusim::HubSim hub(config);
    hub.SetUnitState(kSlotViaHub, 0x30);
    ASSERT_TRUE(hub.Start());
    StartUnits(0, true, {"\"RU5\"=\"HB\"", "\"HBIP\"=\"" + hb7000 + "\""});
    StartHub();
    ASSERT_TRUE(WaitForLog("Address:#16 Connected"));
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));
    auto monitor = StartClient({"--monitor", "5", "16"}, "hb");
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !ClientErr("hb").empty(); })) << ClientErr("hb");
    ASSERT_TRUE(app.Send({0x02, 0x05, 0x41, 0x03}));
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x05, 0x1B, 0x04, 0x02, 0x05, 0x41, 0x03, 0x03}));
    // The state poll goes out every two seconds.
    ASSERT_TRUE(WaitUntil(
        [&] { return ClientOut("hb").find("HB7000 poll    4  02 8A 2A 03") != std::string::npos; },
        kBound))
        << ClientOut("hb");
    ASSERT_TRUE(monitor->Kill(SIGINT));
    monitor->Wait(kBound);
    const auto lines = MonitorTexts(ClientOut("hb"));
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("5    app->unit      4  02 05 41 03")) << ClientOut("hb");
    EXPECT_TRUE(has("5    unit->app      9  02 05 1B 04 02 05 41 03 03")) << ClientOut("hb");
    EXPECT_TRUE(has("16   HB7000 poll    4  02 8A 2A 03")) << ClientOut("hb");

    const Run json = RunClient({"--status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto status = svc::StatusFromJson(QByteArray::fromStdString(json.out));
    ASSERT_TRUE(status.has_value()) << json.out;
    const auto& row = status->rows[kSlotViaHub];
    EXPECT_EQ(row.address, "HB");
    EXPECT_EQ(row.unitState, 0x30);
    EXPECT_TRUE(row.linkUp);
    EXPECT_GT(row.sinceMs, 0) << "the HB7000 link's time";
    EXPECT_EQ(row.counts.framesToUnit, 1u);
    EXPECT_EQ(row.counts.framesFromUnit, 1u);
    EXPECT_EQ(status->rows[16].address, hb7000);
    EXPECT_TRUE(status->rows[16].linkUp);
    EXPECT_GE(status->rows[16].counts.framesToUnit, 1u) << "the state polls";
}

// A frame from the HB7000 whose address byte names no slot (17 and up: 138, 255, ...) reaches
// the application as it came; a monitor of every slot shows it as one of no slot, and a monitor
// of some slots does not show it at all.
TEST_F(ServiceProgramTest, Hb7000FrameOfNoSlotShowsOnlyInAMonitorOfEverySlot) {
    const std::string hb7000 = m_ns->AddressAt(20);
    ASSERT_TRUE(m_ns->AddHostAddress(hb7000));
    rusim::HubConfig config;
    config.address = hb7000;
    rusim::HubSim hub(config);
    hub.SetUnitState(2, 0x30);
    ASSERT_TRUE(hub.Start());
    StartUnits(0, true, {"\"RU2\"=\"HB\"", "\"HBIP\"=\"" + hb7000 + "\""});
    StartHub();
    ASSERT_TRUE(WaitForLog("Address:#16 Connected"));
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));
    auto slotTwo = StartClient({"--monitor", "2"}, "slot2");
    auto every = StartClient({"--monitor"}, "every");
    ASSERT_NE(slotTwo, nullptr);
    ASSERT_NE(every, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        return !ClientErr("slot2").empty() && !ClientErr("every").empty();
    })) << ClientErr("slot2")
        << ClientErr("every");

    // Addresses just past the HB7000 link's slot, the hub's own, and the last; then slot 2.
    for (const std::uint8_t address : {std::uint8_t{17}, std::uint8_t{40}, std::uint8_t{0x8A},
                                       std::uint8_t{0xFF}, std::uint8_t{2}}) {
        SCOPED_TRACE(static_cast<int>(address));
        const Bytes frame{0x02, address, 0x11, 0x41, 0x03};
        ASSERT_TRUE(hub.Send(frame));
        EXPECT_EQ(app.Read(5), frame);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return ClientOut("slot2").find("02 02 11 41 03") != std::string::npos &&
               ClientOut("every").find("02 02 11 41 03") != std::string::npos;
    })) << ClientOut("slot2")
        << ClientOut("every");
    ASSERT_TRUE(slotTwo->Kill(SIGINT));
    ASSERT_TRUE(every->Kill(SIGINT));
    slotTwo->Wait(kBound);
    every->Wait(kBound);

    // The hub's state polls to the HB7000 come and go in between: only the frames from it count.
    const auto fromUnits = [](const std::string& out) {
        std::vector<std::string> lines;
        for (const std::string& line : MonitorTexts(out))
            if (line.find("unit->app") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    EXPECT_EQ(fromUnits(ClientOut("slot2")),
              (std::vector<std::string>{"2    unit->app      5  02 02 11 41 03"}));
    EXPECT_EQ(fromUnits(ClientOut("every")), (std::vector<std::string>{
                                                 "-    unit->app      5  02 11 11 41 03",
                                                 "-    unit->app      5  02 28 11 41 03",
                                                 "-    unit->app      5  02 8A 11 41 03",
                                                 "-    unit->app      5  02 FF 11 41 03",
                                                 "2    unit->app      5  02 02 11 41 03",
                                             }));
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// 02 u 1B 0D <u> <seq: 4 bytes> <8 bytes> 03: a code-27 frame of 18 bytes, relayed as it is.
proto::Frame StreamFrame(std::uint8_t unit, int seq) {
    proto::Frame frame = {0x02, unit, 0x1B, 13, unit};
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>((seq >> shift) & 0xFF));
    frame.insert(frame.end(), 8, 0x55);
    frame.push_back(0x03);
    return frame;
}

TEST_F(ServiceProgramTest, MonitorThatNeverReadsLosesLinesNeverRelayFrames) {
    constexpr int kStreamUnits = 16;
    constexpr int kFrames = 1000; // each, 200 a second
    constexpr std::size_t kFrameSize = 18;
    StartUnits(kStreamUnits);
    StartHub();
    WaitForLinks(kStreamUnits);
    // The application comes after every link is up, so it gets only the streams' frames.
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));

    // The monitor: asks, then never reads again; its socket buffer is small and soon full.
    int monitor = -1;
    ASSERT_TRUE(m_ns->RunInside([&] { monitor = plat::InstanceLock::Connect("Global\\TSHB"); }));
    ASSERT_GE(monitor, 0);
    const auto readLine = [&] {
        std::string line;
        char c = 0;
        while (line.size() < 64 && ::recv(monitor, &c, 1, 0) == 1 && (line += c).back() != '\n') {
        }
        return line;
    };
    const int small = 4096;
    ::setsockopt(monitor, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{5, 0};
    ::setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(readLine(), "tshb control 1\n");
    ASSERT_EQ(::send(monitor, "monitor\n", 8, MSG_NOSIGNAL), 8);
    ASSERT_EQ(readLine(), "monitoring\n");

    const long before = ResidentKiB(m_hub->Pid());
    for (int slot = 0; slot < kStreamUnits; ++slot) {
        const auto unit = static_cast<std::uint8_t>(slot);
        ASSERT_TRUE(m_units[static_cast<std::size_t>(slot)]->StartStream(
            200, kFrames, [unit](int seq) { return StreamFrame(unit, seq); }, 30s));
    }
    const Bytes got = app.Read(kStreamUnits * kFrames * kFrameSize, 30s);
    const long after = ResidentKiB(m_hub->Pid());

    // Every frame reached the application, in order for each unit.
    std::vector<int> next(kStreamUnits, 0);
    int frames = 0;
    for (std::size_t at = 0; at + kFrameSize <= got.size(); at += kFrameSize) {
        ASSERT_EQ(got[at], 0x02) << at;
        ASSERT_EQ(got[at + 2], 0x1B) << at;
        const int slot = got[at + 1];
        ASSERT_LT(slot, kStreamUnits);
        const int seq =
            (got[at + 5] << 24) | (got[at + 6] << 16) | (got[at + 7] << 8) | got[at + 8];
        EXPECT_EQ(seq, next[static_cast<std::size_t>(slot)]) << slot;
        next[static_cast<std::size_t>(slot)] = seq + 1;
        ++frames;
    }
    EXPECT_EQ(frames, kStreamUnits * kFrames);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kStreamUnits * kFrames) * kFrameSize);
    // The lines the monitor did not take are dropped, not kept: the hub stays small.
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " after";
    EXPECT_TRUE(m_hub->IsRunning());

    // When the monitor reads again, it learns how many lines it lost.
    std::string seen;
    const bool told = WaitUntil(
        [&] {
            char buf[65536];
            const ssize_t n = ::recv(monitor, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                seen.append(buf, static_cast<std::size_t>(n));
            return seen.find(" monitor lines: the monitor did not keep up\n") != std::string::npos;
        },
        kBound);
    ::close(monitor);
    EXPECT_TRUE(told) << seen.size() << " bytes read";
    static const std::regex lost(R"(--   lost (\d+) monitor lines)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(seen, match, lost));
    EXPECT_GT(std::stol(match[1]), 0);
    EXPECT_LT(CountLines(seen) - 1, kStreamUnits * kFrames) << "some lines were lost";
}

class JournalTest : public ServiceProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalTest, HeadlessHubTellsLogLinesAndStateChangesOnStderr) {
    const bool logSetting = GetParam();
    StartUnits(1, logSetting);
    StartHub({}); // no display here: headless without being asked
    WaitForLinks(1);
    {
        AppClient app;
        ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
        ASSERT_TRUE(WaitForLog("Server accept user application connection"));
        app.Close();
        ASSERT_TRUE(WaitForLog("Server close user application connection"));
    }
    m_units[0]->Stop();
    ASSERT_TRUE(WaitForLog("Address:#00 Connection closed"));
    ASSERT_TRUE(m_hub->Kill(SIGTERM));
    ASSERT_EQ(m_hub->Wait(kBound), 0);

    const std::vector<std::string> lines = LogTextsIn(HubErr());
    const std::vector<std::string> story = {
        "tshb: no display; running without a window",
        "tshb: active (128): start-up",
        "Run VDXManager",
        "Address:#00 Connected",
        "tshb: slot 0 link up (" + UnitAddress(0) + ")",
        "Server accept user application connection",
        "tshb: application in from " + m_ns->HostAddress() + ":",
        "Server close user application connection",
        "tshb: application out (" + m_ns->HostAddress() + ":",
        "Address:#00 Connection closed",
        "tshb: slot 0 link down",
        "Exit VDXManager",
    };
    auto at = lines.begin();
    for (const auto& expected : story) {
        at = std::find_if(at, lines.end(),
                          [&](const std::string& line) { return line.rfind(expected, 0) == 0; });
        ASSERT_NE(at, lines.end()) << "missing, or out of order: " << expected << "\n" << HubErr();
    }
    // The file is written as the setting says, with the same event-log lines.
    const auto file = m_home.LogFile();
    EXPECT_EQ(std::filesystem::exists(file), logSetting);
    if (logSetting) {
        for (const auto& line : LogTexts(file))
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(LogSetting, JournalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "LogOn" : "LogOff");
                         });

} // namespace
} // namespace tshb::test
