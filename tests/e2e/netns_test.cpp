// The test hosts: namespaces with a veth pair, addresses that carry TCP and answer echoes until
// told not to, programs run inside, and nothing left behind.
#include "addressing/ping.h"
#include "hub/app_client.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"
#include "support/test_host.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// Puts the test hosts through their paces from both ends of the veth pair. Each test starts with a
// host in m_ns; sockets opened through RunInside and programs started through Exec belong to the
// namespace, while the test process connects, pings and reads output files from the host end. An
// address has to be added to an end before anything can listen on it there. Teardown drops the
// host first and the output folder after it.
class NetNsTest : public ::testing::Test {
protected:
    void SetUp() override { MakeTestHost(m_ns); }

    // A scratch folder for a child's output, removed with the test.
    std::filesystem::path Scratch() {
        // Made on first use, so a test that captures no output creates no folder; later calls
        // return the same path.
        if (m_scratch.empty()) {
            std::random_device rd;
            // The process id and a random number keep test runs that overlap out of each other's
            // folder.
            m_scratch =
                std::filesystem::temp_directory_path() /
                ("tshb-netns-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
            std::filesystem::create_directories(m_scratch);
        }
        return m_scratch;
    }

    void TearDown() override {
        // The host goes before the folder, because its destructor stops programs that may still be
        // writing there. The destructor test has already emptied m_ns, and a reset of an empty
        // pointer does nothing.
        m_ns.reset();
        if (!m_scratch.empty()) {
            // With an error code remove_all reports a failure here instead of throwing out of the
            // teardown.
            std::error_code ec;
            std::filesystem::remove_all(m_scratch, ec);
        }
    }

    static std::string ReadAll(const std::filesystem::path& path) {
        // A file that cannot be opened reads as an empty string, so a missing output shows up as a
        // failed comparison.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool Answers(const std::string& address) {
        CPing ping;
        PingReply reply{};
        return ping.Ping(address, reply, 2, 10, 500, 32);
    }

    // A simulated unit whose listening socket lives inside the namespace.
    std::unique_ptr<rusim::UnitSim> UnitInside(const std::string& address) {
        rusim::UnitConfig cfg;
        cfg.address = address;
        cfg.unitNumber = 3;
        cfg.echo = true;
        auto unit = std::make_unique<rusim::UnitSim>(cfg);
        bool started = false;
        // A socket stays in the network namespace it was created in, so the unit goes on serving
        // inside after RunInside returns. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(m_ns->RunInside([&] { started = unit->Start(); }));
        EXPECT_TRUE(started) << address;
        return unit;
    }

    std::unique_ptr<NetNs> m_ns;
    std::filesystem::path m_scratch;
};

bool HasLocalAddress(const std::string& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be ruled out before the
        // family is read.
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, text,
                    sizeof text);
        // An earlier match is kept and the walk goes on to the end, so the list is freed on one
        // path.
        found = found || address == text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(NetNsTest, EndsOfThePairHaveTheirAddressesInOneTestSubnet) {
    const std::string inner = m_ns->Address();
    const std::string host = m_ns->HostAddress();
    // rfind at position 0 is a starts-with test; the prefix takes in both 198.18 and 198.19.
    EXPECT_EQ(inner.rfind("198.1", 0), 0u) << inner;
    EXPECT_EQ(inner.substr(0, inner.rfind('.')), host.substr(0, host.rfind('.')));
    EXPECT_EQ(host.substr(host.rfind('.')), ".1");
    EXPECT_EQ(inner.substr(inner.rfind('.')), ".2");
    // The host end is ours, the inner end is not.
    EXPECT_TRUE(HasLocalAddress(host));
    EXPECT_FALSE(HasLocalAddress(inner));
}

TEST_F(NetNsTest, TwoHostsGetTheirOwnNamesAndSubnets) {
    std::string why;
    // Created while m_ns is alive, so the two must share the machine without a clash of names or
    // subnets.
    auto other = NetNs::Create(&why);
    ASSERT_NE(other, nullptr) << why;
    EXPECT_NE(other->Name(), m_ns->Name());
    EXPECT_NE(other->HostLink(), m_ns->HostLink());
    EXPECT_NE(other->Address(), m_ns->Address());
}

TEST_F(NetNsTest, UnitInsideTakesConnectionsOnEveryAddressItWasGiven) {
    const std::string extra = m_ns->AddressAt(7);
    ASSERT_TRUE(m_ns->AddAddress(extra));
    for (const std::string& address : {m_ns->Address(), extra}) {
        auto unit = UnitInside(address);
        AppClient client;
        ASSERT_TRUE(client.Connect(address, 8888)) << address;
        // The second byte comes back as 3, the unit number UnitInside sets, and 0x31 returns
        // unchanged: the answer is from the unit itself.
        ASSERT_TRUE(client.Send({0x02, 0x00, 0x31, 0x03}));
        EXPECT_EQ(client.Read(4), (std::vector<std::uint8_t>{0x02, 0x03, 0x31, 0x03}));
        unit->Stop();
    }
}

TEST_F(NetNsTest, ProgramInsideReachesPeersOnTheHostEnd) {
    const std::string peer = m_ns->AddressAt(20);
    ASSERT_TRUE(m_ns->AddHostAddress(peer));
    EXPECT_TRUE(HasLocalAddress(peer));
    // `ip` inside sees only its own end of the pair, and routes the peer's address to it.
    const auto out = Scratch() / "route";
    NetNs::ExecOptions options;
    options.stdoutFile = out;
    auto route = m_ns->Exec({"ip", "-o", "route", "get", peer}, options);
    ASSERT_NE(route, nullptr);
    // Wait gives an empty optional on a time-out, which is unequal to 0, so a program that hangs
    // fails here too.
    EXPECT_EQ(route->Wait(10s), 0);
    EXPECT_NE(ReadAll(out).find("src " + m_ns->Address()), std::string::npos) << ReadAll(out);
}

TEST_F(NetNsTest, AddressesOutsideThePairsSubnetAreRefused) {
    const std::string host = m_ns->HostAddress();
    const std::string prefix = host.substr(0, host.rfind('.') + 1);
    // Picks whichever of two subnets is not this host's own, so the address is well formed and
    // still foreign.
    const std::string otherSubnet = prefix == "198.18.0." ? "198.18.1.5" : "198.18.0.5";
    // Within the host's own subnet the refused ones are .0 and .255, the network and broadcast
    // addresses, and .1 and .2, which the two ends already hold.
    for (const std::string& address :
         {std::string("192.0.2.7"), std::string("203.0.113.3"), std::string("127.0.0.5"), otherSubnet,
          prefix + "0", prefix + "1", prefix + "2", prefix + "255", std::string("not an address"),
          std::string()}) {
        EXPECT_FALSE(m_ns->AddAddress(address)) << address;
        EXPECT_FALSE(m_ns->AddHostAddress(address)) << address;
    }
}

TEST_F(NetNsTest, IgnoredEchoesSilenceTheHostWhileTcpGoesOn) {
    if (!CPing::LoadIcmp())
        GTEST_SKIP() << "no ICMP echo on this machine";
    auto unit = UnitInside(m_ns->Address());
    EXPECT_TRUE(Answers(m_ns->Address()));

    // The echo answered just above, so silence from here on comes from this switch and not from a
    // missing route.
    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(true));
    EXPECT_FALSE(Answers(m_ns->Address()));
    AppClient client;
    ASSERT_TRUE(client.Connect(m_ns->Address(), 8888));
    ASSERT_TRUE(client.Send({0x02, 0x00, 0x31, 0x03}));
    EXPECT_EQ(client.Read(4), (std::vector<std::uint8_t>{0x02, 0x03, 0x31, 0x03}));
    // Only the namespace went quiet: the host end still answers.
    EXPECT_TRUE(Answers(m_ns->HostAddress()));

    ASSERT_TRUE(m_ns->SetIcmpEchoIgnored(false));
    EXPECT_TRUE(Answers(m_ns->Address()));
}

struct ExitCase {
    const char* name;
    std::vector<std::string> argv;
    // A program ended by a signal counts as 128 plus the signal number, as in a shell: SIGKILL is
    // 9, which gives 137.
    int status;
    // GoogleTest finds this by its name and prints the command line in place of raw bytes when a
    // case fails.
    friend void PrintTo(const ExitCase& c, std::ostream* os) {
        for (const std::string& word : c.argv)
            *os << word << ' ';
        *os << "exits " << c.status;
    }
};

class NetNsExitTest : public NetNsTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(NetNsExitTest, WaitGivesTheProgramsExitStatus) {
    auto process = m_ns->Exec(GetParam().argv);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->Wait(10s), GetParam().status);
    EXPECT_FALSE(process->IsRunning());
    EXPECT_FALSE(process->Kill(SIGTERM)); // reaped: its pid is not ours any more
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NetNsExitTest,
    ::testing::Values(ExitCase{"True", {"true"}, 0}, ExitCase{"False", {"false"}, 1},
                      // `ip netns exec` itself ends with 1 when the program cannot be run.
                      ExitCase{"Missing", {"/nonexistent/program"}, 1},
                      ExitCase{"Killed", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL}),
    [](const ::testing::TestParamInfo<ExitCase>& c) { return std::string(c.param.name); });

TEST_F(NetNsTest, ProgramGetsTheWorkingDirectoryAndEnvironmentItWasGiven) {
    const auto dir = Scratch();
    NetNs::ExecOptions inDir;
    inDir.workingDirectory = dir;
    inDir.stdoutFile = dir / "pwd";
    auto pwd = m_ns->Exec({"pwd"}, inDir);
    ASSERT_NE(pwd, nullptr);
    EXPECT_EQ(pwd->Wait(10s), 0);
    EXPECT_EQ(ReadAll(dir / "pwd"), dir.string() + "\n");

    NetNs::ExecOptions withEnv;
    // The output must be this one line, so the list replaces the inherited environment and is not
    // added to it. The program is named by its full path, as no PATH is given.
    withEnv.environment = std::vector<std::string>{"TSHB=1"};
    withEnv.stdoutFile = dir / "env";
    auto env = m_ns->Exec({"/usr/bin/env"}, withEnv);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->Wait(10s), 0);
    EXPECT_EQ(ReadAll(dir / "env"), "TSHB=1\n");
}

TEST_F(NetNsTest, StopEndsAProgramThatIgnoresSigterm) {
    // An ignored signal stays ignored across fork and exec, so the sleep started by the shell
    // disregards SIGTERM as well.
    auto stubborn = m_ns->Exec({"sh", "-c", "trap '' TERM; sleep 30"});
    ASSERT_NE(stubborn, nullptr);
    // Shows the program still running, and gives the shell time to set its trap before Stop sends
    // the signal.
    EXPECT_FALSE(stubborn->Wait(100ms).has_value());
    EXPECT_EQ(stubborn->Stop(300ms), 128 + SIGKILL);
}

TEST_F(NetNsTest, DestructorStopsProgramsAndRemovesPairAndNamespace) {
    auto sleeper = m_ns->Exec({"sleep", "30"});
    ASSERT_NE(sleeper, nullptr);
    ASSERT_TRUE(sleeper->IsRunning());
    // Copied out now, since m_ns is gone when they are looked up again.
    const std::string name = m_ns->Name();
    const std::string link = m_ns->HostLink();
    const std::string host = m_ns->HostAddress();
    ASSERT_TRUE(std::filesystem::exists("/run/netns/" + name));
    ASSERT_NE(::if_nametoindex(link.c_str()), 0u);

    // Runs the destructor while the test still holds the process handle, which must stay usable
    // without its host.
    m_ns.reset();
    EXPECT_FALSE(sleeper->IsRunning());
    // No waiting is allowed, so the status must have been collected already: SIGTERM is 15, which
    // gives 143.
    EXPECT_EQ(sleeper->Wait(0ms), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
    // if_nametoindex returns 0 when no interface has the name.
    EXPECT_EQ(::if_nametoindex(link.c_str()), 0u);
    EXPECT_FALSE(HasLocalAddress(host));
}

} // namespace
} // namespace tshb::test
