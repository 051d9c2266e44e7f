// The built tshb program, run the way a user runs it: its own settings file and working
// directory, no display, simulated units and an HB7000 on the network, and an application on
// port 3000. The hub lives in a network namespace of its own, since the HB7000 it connects to
// listens on port 3000 as well; the devices listen on the host end of the namespace's veth pair.
#include "hub/app_client.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kHubStartBound = 10s;
constexpr auto kExitBound = 10s;
constexpr auto kLinkBound = 10s;
constexpr const char* kHeadlessLine = "tshb: no display; running without a window";
constexpr const char* kAccepted = "Server accept user application connection";
constexpr const char* kClosed = "Server close user application connection";

// Slots of the devices, and the host bytes of their addresses in the namespace's subnet.
constexpr int kSlotEcho = 3; // an RU unit that echoes, with unit number 7 of its own
constexpr int kSlotFile = 4; // an RU unit that only listens
constexpr int kSlotViaHub = 5;
constexpr std::uint8_t kEchoUnitNumber = 7;
constexpr std::uint8_t kHubUnitOnline = 0x30;
constexpr std::uint8_t kHubUnitStatus = 0x31;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What a device sends back for a frame it echoes: 02 u 1B n <frame> 03.
Bytes EchoOf(std::uint8_t address, const Bytes& frame) {
    return Concat({{0x02, address, 0x1B, static_cast<std::uint8_t>(frame.size())}, frame, {0x03}});
}

// Connects, sends the frame and closes at once, as `printf ... | nc -q0 hub 3000` does; with
// reset the close is abortive (RST instead of FIN). False when the connect or the send failed.
bool OneShot(const std::string& address, const Bytes& frame, bool reset) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(3000);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    return ok;
}

// A TcpExt counter of the network namespace the process runs in (/proc/PID/net/netstat), or -1.
long long TcpExtCounter(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/netstat");
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        for (std::string key, value; n >> key && v >> value;)
            if (key == name)
                return std::stoll(value);
    }
    return -1;
}

class TshbProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
    }

    void TearDown() override {
        for (const auto& hub : m_hubs)
            hub->Stop();
        m_hubs.clear();
        m_echoUnit.reset();
        m_fileUnit.reset();
        m_hb7000.reset();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }

    std::string DeviceAddress(int slot) const { return m_ns->AddressAt(10 + slot); }
    std::string Hb7000Address() const { return m_ns->AddressAt(20); }

    // Two RU units and an HB7000 with unit 5 behind it, all on the host end, and settings
    // that name them.
    void StartDevices() {
        for (int slot : {kSlotEcho, kSlotFile})
            ASSERT_TRUE(m_ns->AddHostAddress(DeviceAddress(slot)));
        ASSERT_TRUE(m_ns->AddHostAddress(Hb7000Address()));

        rusim::UnitConfig echo;
        echo.address = DeviceAddress(kSlotEcho);
        echo.unitNumber = kEchoUnitNumber;
        echo.echo = true;
        m_echoUnit = std::make_unique<rusim::UnitSim>(echo);
        rusim::UnitConfig file;
        file.address = DeviceAddress(kSlotFile);
        file.unitNumber = kSlotFile;
        m_fileUnit = std::make_unique<rusim::UnitSim>(file);
        rusim::HubConfig hub;
        hub.address = Hb7000Address();
        hub.echo = true;
        m_hb7000 = std::make_unique<rusim::HubSim>(hub);
        m_hb7000->SetUnitState(kSlotViaHub, kHubUnitOnline);
        m_hb7000->SetStatusByte(kSlotViaHub, kHubUnitStatus);
        ASSERT_TRUE(m_echoUnit->Start());
        ASSERT_TRUE(m_fileUnit->Start());
        ASSERT_TRUE(m_hb7000->Start());

        m_home.WriteSettings({"\"RU3\"=\"" + DeviceAddress(kSlotEcho) + "\"",
                              "\"RU4\"=\"" + DeviceAddress(kSlotFile) + "\"", "\"RU5\"=\"HB\"",
                              "\"HBIP\"=\"" + Hb7000Address() + "\"", "\"Log\"=dword:00000001"});
    }

    // Starts the program inside the namespace with the environment of a headless session.
    std::shared_ptr<NetNs::Process> StartHub(const std::vector<std::string>& args = {}) {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.stderrFile = StderrFile(static_cast<int>(m_hubs.size()));
        options.stdoutFile = m_home.Dir() / ("stdout-" + std::to_string(m_hubs.size()));
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto hub = m_ns->Exec(argv, options);
        if (hub)
            m_hubs.push_back(hub);
        return hub;
    }

    std::filesystem::path StderrFile(int start) const {
        return m_home.Dir() / ("stderr-" + std::to_string(start));
    }

    std::filesystem::path LogFile() const { return m_home.LogFile(); }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream in(LogFile());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The log's lines without their time stamp.
    std::vector<std::string> LogTexts() const { return test::LogTexts(LogFile()); }

    int CountLog(const std::string& text) const {
        const auto texts = LogTexts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    bool WaitForLog(const std::string& text, int count = 1,
                    std::chrono::milliseconds bound = kLinkBound) const {
        return WaitUntil([&] { return CountLog(text) >= count; }, bound);
    }

    // The hub is up with all three links, and each device has had its greeting.
    void WaitUntilServing() {
        ASSERT_TRUE(WaitForLog("Run VDXManager", 1, kHubStartBound));
        for (int slot : {kSlotEcho, kSlotFile, 16})
            ASSERT_TRUE(WaitForLog("Address:#" + std::string(slot < 10 ? "0" : "") +
                                   std::to_string(slot) + " Connected"))
                << slot;
        for (auto* unit : {m_echoUnit.get(), m_fileUnit.get()})
            ASSERT_TRUE(unit->WaitForFrames(2, kLinkBound)) << unit->Name();
        // The state poll and the status poll, and their answers on their way.
        ASSERT_TRUE(m_hb7000->WaitForFrames(2, kLinkBound));
        m_echoUnit->ClearReceived();
        m_fileUnit->ClearReceived();
    }

    bool ConnectApp(AppClient& app) {
        const int before = CountLog(kAccepted);
        return app.Connect(m_ns->Address(), 3000) && WaitForLog(kAccepted, before + 1);
    }

    // The HB7000 got this frame (among its state polls).
    bool Hb7000Got(const Bytes& frame) {
        return WaitUntil([&] {
            const auto frames = m_hb7000->ReceivedFrames();
            return std::find(frames.begin(), frames.end(), frame) != frames.end();
        });
    }

    ProgramHome m_home{"tshb-e2e"};
    std::unique_ptr<NetNs> m_ns;
    std::unique_ptr<rusim::UnitSim> m_echoUnit;
    std::unique_ptr<rusim::UnitSim> m_fileUnit;
    std::unique_ptr<rusim::HubSim> m_hb7000;
    std::vector<std::shared_ptr<NetNs::Process>> m_hubs;
};

TEST_F(TshbProgramTest, GreetsEachUnitWithItsSlotAndTheHubsAddressOnTheLink) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    ASSERT_TRUE(WaitForLog("Address:#04 Connected", 1, kHubStartBound));
    const std::string local = m_ns->Address(); // the hub's end of every unit link
    const Bytes greeting =
        Concat({{0x02, 0x04, 0x11, 0x03, 0x02, 0x04, 0x27, static_cast<std::uint8_t>(local.size())},
                Bytes(local.begin(), local.end()),
                {0x03}});
    ASSERT_TRUE(m_fileUnit->WaitForReceived(greeting.size(), kLinkBound));
    EXPECT_EQ(m_fileUnit->Received(), greeting);
}

TEST_F(TshbProgramTest, TypicalRequestReachesTheUnitAndItsAnswerComesBackWithTheSlot) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    const Bytes request{0x02, 0x03, 0x41, 0x03};
    ASSERT_TRUE(app.Send(request));
    ASSERT_TRUE(m_echoUnit->WaitForReceived(request.size(), kLinkBound));
    EXPECT_EQ(m_echoUnit->Received(), request);
    // The unit answers as unit 7; the application learns that slot 3 answered.
    EXPECT_EQ(app.Read(9), EchoOf(kSlotEcho, request));
}

TEST_F(TshbProgramTest, BroadcastReachesEveryUnitWithItsOwnSlot) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    ASSERT_TRUE(app.Send({0x02, 0xEF, 0x41, 0x03}));
    ASSERT_TRUE(m_echoUnit->WaitForReceived(4, kLinkBound));
    ASSERT_TRUE(m_fileUnit->WaitForReceived(4, kLinkBound));
    EXPECT_EQ(m_echoUnit->Received(), (Bytes{0x02, 0x03, 0x41, 0x03}));
    EXPECT_EQ(m_fileUnit->Received(), (Bytes{0x02, 0x04, 0x41, 0x03}));
    EXPECT_TRUE(Hb7000Got({0x02, 0x05, 0x41, 0x03}));
    // Two of them echo; their answers may come in either order.
    const Bytes fromUnit = EchoOf(kSlotEcho, {0x02, 0x03, 0x41, 0x03});
    const Bytes fromHub = EchoOf(kSlotViaHub, {0x02, 0x05, 0x41, 0x03});
    const Bytes answers = app.Read(fromUnit.size() + fromHub.size());
    EXPECT_TRUE(answers == Concat({fromUnit, fromHub}) || answers == Concat({fromHub, fromUnit}))
        << answers.size() << " bytes";
}

TEST_F(TshbProgramTest, Hb7000CarriesTheFramesOfTheUnitsBehindIt) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    // The frame keeps the unit number in byte 1 on the HB7000 link.
    const Bytes request{0x02, 0x05, 0x41, 0x03};
    ASSERT_TRUE(app.Send(request));
    EXPECT_TRUE(Hb7000Got(request));
    EXPECT_EQ(app.Read(9), EchoOf(kSlotViaHub, request));
    // Nothing of it went to the units that have links of their own.
    EXPECT_EQ(m_echoUnit->ReceivedCount(), 0u);
    EXPECT_EQ(m_fileUnit->ReceivedCount(), 0u);
}

TEST_F(TshbProgramTest, AnswersHubCommandsItself) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    Bytes states(16, 0x10);
    states[kSlotEcho] = 0x30;
    states[kSlotFile] = 0x30;
    states[kSlotViaHub] = kHubUnitOnline; // what the HB7000 reports for its unit
    Bytes statusBytes(16, 0xAA);          // no link of its own, no status byte
    statusBytes[kSlotEcho] = 0x10;        // linked, no status frame yet
    statusBytes[kSlotFile] = 0x10;
    statusBytes[kSlotViaHub] = kHubUnitStatus;
    const struct {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unit state table",
         {0x02, 0x8A, 0x2A, 0x03},
         Concat({{0x02, 0x8A, 0x10, 0x10}, states, {0x03}})},
        {"status bytes",
         {0x02, 0x8A, 0x30, 0x03},
         Concat({{0x02, 0x8A, 0x14}, statusBytes, {0x03}})},
        {"hub address", {0x02, 0x8A, 0x43, 0x03}, {0x02, 0x8A, 0x11, 0x80, 0x03}},
        {"hub kind", {0x02, 0x8A, 0x2F, 0x03}, {0x02, 0x8A, 0x13, 0x42, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app.Send(c.request));
        EXPECT_EQ(app.Read(c.reply.size()), c.reply);
    }
    // The HB7000's own answers to the passed-on polls are not relayed.
    EXPECT_EQ(app.ReadFor(500ms), Bytes{});
}

TEST_F(TshbProgramTest, SendsAFileFromItsWorkingDirectoryToTheUnitNamed) {
    StartDevices();
    const std::string name = "e2e-file.bin";
    Bytes contents(2500);
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<std::uint8_t>((i * 7) % 251); // STX and ETX bytes among them
    {
        std::ofstream out(m_home.Work() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
    }
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    ASSERT_TRUE(app.Send(Concat({{0x02, 0x04, 0x28}, Bytes(name.begin(), name.end()), {0x03}})));
    Bytes expected =
        Concat({{0x02, 0x04, 0x23, 0x00, 0x09, 0xC4, static_cast<std::uint8_t>(name.size())},
                Bytes(name.begin(), name.end()),
                {0x03}});
    for (std::size_t pos = 0; pos < contents.size(); pos += 1024) {
        const std::size_t count = std::min<std::size_t>(1024, contents.size() - pos);
        expected.insert(expected.end(), {0x02, 0x04, 0x24, static_cast<std::uint8_t>(count >> 8),
                                         static_cast<std::uint8_t>(count & 0xFF)});
        expected.insert(expected.end(), contents.begin() + static_cast<std::ptrdiff_t>(pos),
                        contents.begin() + static_cast<std::ptrdiff_t>(pos + count));
        expected.push_back(0x03);
    }
    expected.insert(expected.end(), {0x02, 0x04, 0x25, 0x03});
    ASSERT_TRUE(m_fileUnit->WaitForReceived(expected.size(), kLinkBound));
    EXPECT_EQ(m_fileUnit->Received(), expected);
    EXPECT_EQ(app.Read(4), (Bytes{0x02, 0x04, 0x29, 0x03}));
}

TEST_F(TshbProgramTest, SecondApplicationReplacesTheFirst) {
    StartDevices();
    ASSERT_NE(StartHub(), nullptr);
    WaitUntilServing();
    AppClient first;
    ASSERT_TRUE(ConnectApp(first));
    AppClient second;
    ASSERT_TRUE(ConnectApp(second));
    EXPECT_TRUE(first.WaitForClose());
    EXPECT_EQ(CountLog(kClosed), 1);

    // Unit frames now go to the second application only.
    ASSERT_TRUE(m_echoUnit->Send(Bytes{0x02, kEchoUnitNumber, 0x11, 0x41, 0x03}));
    EXPECT_EQ(second.Read(5), (Bytes{0x02, 0x03, 0x11, 0x41, 0x03}));
    ASSERT_TRUE(second.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(second.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
}

// Scripts that connect, send one frame and close, one connection right behind the other: every
// frame reaches the unit, in order, and no connect is dropped from a full listen queue (its
// client would wait a second for its retry).
struct OneShotCase {
    const char* name;
    bool reset;
};

void PrintTo(const OneShotCase& c, std::ostream* os) {
    *os << c.name;
}

class TshbOneShotTest : public TshbProgramTest,
                        public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(TshbOneShotTest, FortyBackToBackConnectionsEachDeliverTheirFrameInOrder) {
    StartDevices();
    const auto hub = StartHub();
    ASSERT_NE(hub, nullptr);
    WaitUntilServing();
    const long long overflowsBefore = TcpExtCounter(hub->Pid(), "ListenOverflows");
    const long long dropsBefore = TcpExtCounter(hub->Pid(), "ListenDrops");
    ASSERT_GE(overflowsBefore, 0);

    constexpr int kConnections = 40;
    std::vector<proto::Frame> want;
    for (int i = 0; i < kConnections; ++i) {
        const auto tag = static_cast<std::uint8_t>(0x40 + i);
        // '2' for the listening unit; it reaches the unit in its length-byte form.
        ASSERT_TRUE(OneShot(m_ns->Address(), {0x02, kSlotFile, 0x32, tag, 0x03}, GetParam().reset))
            << "connection " << i;
        want.push_back({0x02, kSlotFile, 0x32, 0x01, tag, 0x03});
    }
    ASSERT_TRUE(m_fileUnit->WaitForFrames(want.size(), kLinkBound))
        << m_fileUnit->ReceivedFrameCount() << " of " << want.size() << " frames arrived";
    EXPECT_EQ(m_fileUnit->ReceivedFrames(), want);
    EXPECT_EQ(TcpExtCounter(hub->Pid(), "ListenOverflows"), overflowsBefore);
    EXPECT_EQ(TcpExtCounter(hub->Pid(), "ListenDrops"), dropsBefore);
}

INSTANTIATE_TEST_SUITE_P(Closes, TshbOneShotTest,
                         ::testing::Values(OneShotCase{"Fin", false}, OneShotCase{"Reset", true}),
                         [](const ::testing::TestParamInfo<OneShotCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(TshbProgramTest, LogTellsTheRunAndSigtermEndsItWithStatusZero) {
    StartDevices();
    auto hub = StartHub();
    ASSERT_NE(hub, nullptr);
    WaitUntilServing();
    {
        AppClient app;
        ASSERT_TRUE(ConnectApp(app));
        app.Close();
        ASSERT_TRUE(WaitForLog(kClosed));
    }
    AppClient again;
    ASSERT_TRUE(ConnectApp(again));

    ASSERT_TRUE(hub->Kill(SIGTERM));
    EXPECT_EQ(hub->Wait(kExitBound), 0);

    static const std::regex stamped(R"(^\d\d:\d\d:\d\d \d\d-\d\d-\d{4} .+)");
    for (const auto& line : LogLines())
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    const auto texts = LogTexts();
    const std::vector<std::string> story = {
        std::string(50, '='),
        "Run VDXManager",
        "Address:#03 Connected",
        kAccepted,
        kClosed,
        kAccepted,
        "Exit VDXManager",
    };
    auto at = texts.begin();
    for (const auto& line : story) {
        at = std::find(at, texts.end(), line);
        ASSERT_NE(at, texts.end()) << "missing, or out of order: " << line;
    }
    EXPECT_EQ(texts.back(), "Exit VDXManager");
    // The probe's line and the link's own may land in either order.
    EXPECT_GE(CountLog("Address:#03 VDXManager find this address, connecting to it"), 1);

    // Headless, and it says so once.
    const std::string err = ReadAll(StderrFile(0));
    std::size_t said = 0;
    for (auto pos = err.find(kHeadlessLine); pos != std::string::npos;
         pos = err.find(kHeadlessLine, pos + 1))
        ++said;
    EXPECT_EQ(said, 1u) << err;
}

class TshbSignalTest : public TshbProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(TshbSignalTest, TerminationSignalEndsTheHubWithItsExitLine) {
    m_home.WriteSettings({"\"Log\"=dword:00000001"});
    auto hub = StartHub();
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(WaitForLog("Run VDXManager", 1, kHubStartBound));
    ASSERT_TRUE(hub->Kill(GetParam()));
    EXPECT_EQ(hub->Wait(kExitBound), 0);
    const auto texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Exit VDXManager");
}

INSTANTIATE_TEST_SUITE_P(Signals, TshbSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// Whether the program at pid has begun its main(): it holds the single-instance lock, an
// abstract socket in its own network namespace. Until the child runs the program it is still in
// the caller's namespace, whose sockets (another test's lock) must not count. The program is
// known by its file, not by the path the link names: a child in a mount namespace of its own
// (`ip netns exec` makes one), under a chroot, names it by a path this process cannot follow.
bool HoldsInstanceLock(pid_t pid, const std::filesystem::path& program) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat running {};
    struct stat wanted {};
    if (::stat((proc + "/exe").c_str(), &running) != 0 || ::stat(program.c_str(), &wanted) != 0 ||
        running.st_dev != wanted.st_dev || running.st_ino != wanted.st_ino)
        return false;
    std::ifstream in(proc + "/net/unix");
    for (std::string line; std::getline(in, line);)
        if (line.find("@tshb-instance:") != std::string::npos)
            return true;
    return false;
}

struct EarlySignalCase {
    const char* name;
    bool unitsConnecting; // sent while the reconnect loop is connecting units, not at start
    friend void PrintTo(const EarlySignalCase& c, std::ostream* os) { *os << c.name; }
};

class TshbEarlySignalTest : public TshbProgramTest,
                            public ::testing::WithParamInterface<EarlySignalCase> {};

// A service manager may stop the hub the moment it started it, or while its units are still
// coming up: either way the hub ends through its exit path, and its exit line is the last.
TEST_P(TshbEarlySignalTest, SigtermEndsTheHubWithStatusZeroAndTheExitLineLast) {
    StartDevices();
    constexpr int kRuns = 4;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::size_t before = LogLines().size();
        const auto thisRun = [&] {
            auto texts = LogTexts();
            texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(before, texts.size())));
            return texts;
        };
        auto hub = StartHub();
        ASSERT_NE(hub, nullptr);
        if (GetParam().unitsConnecting) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto texts = thisRun();
                    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
                        return t.ends_with("VDXManager find this address, connecting to it");
                    });
                },
                kHubStartBound));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return HoldsInstanceLock(hub->Pid(), Program()); },
                                  kHubStartBound));
        }
        ASSERT_TRUE(hub->Kill(SIGTERM));
        EXPECT_EQ(hub->Wait(kExitBound), 0);
        const auto texts = thisRun();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), std::string(50, '='));
        EXPECT_EQ(texts.back(), "Exit VDXManager");
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Exit VDXManager"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, TshbEarlySignalTest,
                         ::testing::Values(EarlySignalCase{"AtStart", false},
                                           EarlySignalCase{"WhileUnitsConnect", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// An unattended hub that reboots with a typo in its settings file still comes back with its
// units, and says which line it skipped.
TEST_F(TshbProgramTest, TypoInOneSettingCostsOnlyThatLine) {
    ASSERT_TRUE(m_ns->AddHostAddress(DeviceAddress(kSlotFile)));
    rusim::UnitConfig file;
    file.address = DeviceAddress(kSlotFile);
    file.unitNumber = kSlotFile;
    m_fileUnit = std::make_unique<rusim::UnitSim>(file);
    ASSERT_TRUE(m_fileUnit->Start());
    m_home.WriteSettings({"\"Log\"=dword:00000001", "\"RU1\"=dword:zz",
                          "\"RU4\"=\"" + DeviceAddress(kSlotFile) + "\""});

    auto hub = StartHub();
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(WaitForLog("Address:#04 Connected", 1, kHubStartBound));
    const std::string err = ReadAll(StderrFile(0));
    EXPECT_NE(err.find("line 5 (dword malformed)"), std::string::npos) << err;
    ASSERT_TRUE(hub->Kill(SIGTERM));
    EXPECT_EQ(hub->Wait(kExitBound), 0);
    // The line stays in the file for the user, as a comment.
    EXPECT_NE(ReadAll(m_home.SettingsFile()).find("; unreadable: \"RU1\"=dword:zz\n"),
              std::string::npos);
}

// The ThreadSanitizer runtime's background thread, which it starts before main, keeps the
// program's name.
#ifdef __SANITIZE_THREAD__
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// Whoever reads `top -H`, gdb or perf of a running hub tells its threads apart by their names:
// none but the main thread keeps the program's own, and none of the hub's is there twice. The
// units' supervision runs on the main thread's event loop, the helper's answers included: no
// thread per slot, and none reading the helper.
struct ThreadNamesCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> alsoNamed; // beside the session's
};

void PrintTo(const ThreadNamesCase& c, std::ostream* os) {
    *os << c.name;
}

class TshbThreadNamesTest : public TshbProgramTest,
                            public ::testing::WithParamInterface<ThreadNamesCase> {};

TEST_P(TshbThreadNamesTest, EveryThreadButTheMainOneHasANameOfItsOwn) {
    std::vector<std::string> wanted{"tshb-session"};
    std::vector<std::string> unwanted{"tshb-hb7000", "tshb-ping-read"};
    for (int slot = 0; slot < 16; ++slot)
        unwanted.push_back((slot < 10 ? "tshb-unit-0" : "tshb-unit-") + std::to_string(slot));
    wanted.insert(wanted.end(), GetParam().alsoNamed.begin(), GetParam().alsoNamed.end());
    StartDevices();
    auto hub = StartHub(GetParam().args);
    ASSERT_NE(hub, nullptr);
    WaitUntilServing();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));

    std::map<pid_t, std::string> names;
    const auto named = [&](const std::string& name) {
        return std::any_of(names.begin(), names.end(),
                           [&](const auto& thread) { return thread.second == name; });
    };
    // The session's worker names itself as it starts, about when the accept is logged.
    WaitUntil([&] {
        names = ThreadNames(hub->Pid());
        return std::all_of(wanted.begin(), wanted.end(), named);
    });
    std::ostringstream all;
    for (const auto& [tid, name] : names)
        all << ' ' << tid << ':' << name;
    ASSERT_EQ(names.count(hub->Pid()), 1u) << all.str();
    EXPECT_EQ(names[hub->Pid()], "tshb") << all.str();
    for (const auto& name : wanted)
        EXPECT_TRUE(named(name)) << name << " is missing;" << all.str();
    for (const auto& name : unwanted)
        EXPECT_FALSE(named(name)) << name << " runs;" << all.str();
    std::map<std::string, int> uses;
    for (const auto& [tid, name] : names)
        if (tid != hub->Pid())
            ++uses[name];
    EXPECT_EQ(uses["tshb"], kRuntimeThreads) << "threads without a name of their own;" << all.str();
    uses.erase("tshb");
    for (const auto& [name, count] : uses)
        EXPECT_EQ(count, 1) << count << " threads are named " << name << ";" << all.str();
}

INSTANTIATE_TEST_SUITE_P(Echoes, TshbThreadNamesTest,
                         ::testing::Values(ThreadNamesCase{"OnASocketOfItsOwn", {}, {}},
                                           ThreadNamesCase{"ThroughTheHelper", {"--icmp", "helper"}, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TshbProgramTest, SecondCopyInTheSameNamespaceEndsAtOnceWithoutTouchingTheLog) {
    m_home.WriteSettings({"\"Log\"=dword:00000001"});
    auto first = StartHub();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(WaitForLog("Run VDXManager", 1, kHubStartBound));
    const std::string logBefore = ReadAll(LogFile());

    auto second = StartHub();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Wait(kExitBound), 0);
    EXPECT_EQ(ReadAll(LogFile()), logBefore);
    EXPECT_EQ(ReadAll(StderrFile(1)), "") << "a second copy ends silently";
    EXPECT_TRUE(first->IsRunning());
}

TEST_F(TshbProgramTest, NewCopyStartsAfterTheFirstWasKilled) {
    m_home.WriteSettings({"\"Log\"=dword:00000001"});
    auto first = StartHub();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(WaitForLog("Run VDXManager", 1, kHubStartBound));
    {
        AppClient app;
        ASSERT_TRUE(ConnectApp(app));
    }
    ASSERT_TRUE(first->Kill(SIGKILL));
    ASSERT_EQ(first->Wait(kExitBound), 128 + SIGKILL);

    auto next = StartHub();
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(WaitForLog("Run VDXManager", 2, kHubStartBound));
    EXPECT_TRUE(next->IsRunning());
    // It holds port 3000 again and serves.
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    ASSERT_TRUE(next->Kill(SIGTERM));
    EXPECT_EQ(next->Wait(kExitBound), 0);
}

} // namespace
} // namespace tshb::test
