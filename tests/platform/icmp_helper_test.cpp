#include "platform/icmp_helper_echo.h"
#include "platform/support/child_process.h"
#include "platform/support/test_namespace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using plat::IcmpHelperEcho;
using tshb::test::ChildProcess;
using tshb::test::IsRoot;
using tshb::test::ProcStatusField;
using tshb::test::TestNamespace;

namespace {

const std::string kHelper = TSHB_BIN_DIR "/tshb-ping";

std::uint32_t Address(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

bool Echoed(IcmpHelperEcho& echo, const std::string& target, std::uint8_t size = 32) {
    plat::EchoExchange exchange;
    int error = 0;
    return echo.Exchange(Address(target), 10, 2000, size, exchange, error) ==
               plat::EchoAsk::kAsked &&
           exchange.answers.size() == 1 && exchange.answers[0].status == 0 &&
           exchange.answers[0].dataSize == size && exchange.answers[0].payloadIntact &&
           exchange.answers[0].address == Address(target) &&
           exchange.answers[0].sequence == exchange.sequence;
}

// What a serving helper must no longer hold.
void ExpectHoldsNothing(pid_t pid) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ProcStatusField(pid, "CapEff"), "0000000000000000");
    EXPECT_EQ(ProcStatusField(pid, "CapPrm"), "0000000000000000");
    EXPECT_EQ(ProcStatusField(pid, "CapInh"), "0000000000000000");
    EXPECT_EQ(ProcStatusField(pid, "CapAmb"), "0000000000000000");
    EXPECT_EQ(ProcStatusField(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(ProcStatusField(pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(ProcStatusField(pid, "Groups"), "");
}

// A scratch folder that nobody may enter and run from; removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/tshb-probe-XXXXXX";
        m_path = ::mkdtemp(pattern) != nullptr ? pattern : "";
        ::chmod(m_path.c_str(), 0755);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }
    // A script that runs the helper copy here as nobody, the way an ordinary user starts it.
    std::string WrapperAsNobody() const {
        const std::string wrapper = m_path + "/as-nobody";
        std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                  "--clear-groups "
                               << m_path << "/tshb-ping\n";
        ::chmod(wrapper.c_str(), 0755);
        return wrapper;
    }

private:
    std::string m_path;
};

// Ends our helper child and waits until it is dead, leaving it to be reaped by its owner.
bool KillHelper(pid_t pid) {
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
        return false;
    // The echo reaps its dead helper itself and may be first: then the child is gone already.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 ||
           errno == ECHILD;
}

int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(IcmpHelper, MissingHelperIsNamed) {
    std::string why;
    EXPECT_EQ(IcmpHelperEcho::Start("/nonexistent/tshb-ping", why), nullptr);
    EXPECT_EQ(why, "tools helper tshb-ping missing (/nonexistent/tshb-ping)");
}

TEST(IcmpHelper, EchoesAndHoldsNoPrivilegeWhileServing) {
    if (!IsRoot())
        GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
    std::string why;
    auto echo = IcmpHelperEcho::Start(kHelper, why);
    ASSERT_NE(echo, nullptr) << why;
    for (int size : {0, 32, 255})
        EXPECT_TRUE(Echoed(*echo, "127.0.0.1", static_cast<std::uint8_t>(size))) << size;
    ExpectHoldsNothing(echo->ProcessId());
}

TEST(IcmpHelper, ServesConcurrentThreads) {
    if (!IsRoot())
        GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
    std::string why;
    auto echo = IcmpHelperEcho::Start(kHelper, why);
    ASSERT_NE(echo, nullptr) << why;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                good += Echoed(*echo, "127.0.6." + std::to_string(t + 1)) ? 1 : 0;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 80);
}

// A helper that dies is started again for the next request, also when it dies again at once.
TEST(IcmpHelper, KilledHelperIsStartedAgainForTheNextRequest) {
    if (!IsRoot())
        GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
    std::string why;
    auto echo = IcmpHelperEcho::Start(kHelper, why);
    ASSERT_NE(echo, nullptr) << why;
    ASSERT_TRUE(Echoed(*echo, "127.0.0.1"));
    std::vector<pid_t> seen{echo->ProcessId()};
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(KillHelper(seen.back()));
        EXPECT_TRUE(Echoed(*echo, "127.0.0.1"));
        EXPECT_NE(echo->ProcessId(), seen.back());
        seen.push_back(echo->ProcessId());
    }
}

// A request the helper took with it when it died goes to the next helper: the asker learns
// about its host, not about the helper.
TEST(IcmpHelper, RequestInFlightGoesToTheNextHelper) {
    if (!IsRoot())
        GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
    std::string why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    auto echo = IcmpHelperEcho::Start(kHelper, why);
    ASSERT_NE(echo, nullptr) << why;
    ASSERT_TRUE(Echoed(*echo, ns->FarAddress()));
    ASSERT_TRUE(ns->IgnoreEchoes(true)); // the request waits its whole time-out
    const pid_t first = echo->ProcessId();
    std::atomic<bool> started{false};
    plat::EchoAsk asked = plat::EchoAsk::kCannotAsk;
    plat::EchoExchange exchange;
    std::thread asker([&] {
        int error = 0;
        started = true;
        asked = echo->Exchange(Address(ns->FarAddress()), 10, 1500, 32, exchange, error);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the request is on its way
    ASSERT_TRUE(KillHelper(first));
    asker.join();
    EXPECT_EQ(asked, plat::EchoAsk::kAsked);
    EXPECT_TRUE(exchange.answers.empty()); // the host stays silent
    EXPECT_NE(echo->ProcessId(), first);
}

// A helper that cannot be started again is tried after growing pauses, not in a tight loop,
// and said once on stderr; requests meanwhile come back as "cannot ask", never as silence.
TEST(IcmpHelper, HelperThatKeepsFailingIsTriedAfterGrowingPausesAndSaidOnce) {
    if (!IsRoot())
        GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
    ScratchDir dir;
    // The first start runs the real helper; every later one ends at once.
    const std::string wrapper = dir.Path() + "/once";
    std::ofstream(wrapper) << "#!/bin/sh\necho started >>" << dir.Path() << "/starts\n"
                           << "[ -e " << dir.Path() << "/ran ] && exit 1\n"
                           << ": >" << dir.Path() << "/ran\nexec " << kHelper << "\n";
    ::chmod(wrapper.c_str(), 0755);
    const auto starts = [&] {
        std::ifstream in(dir.Path() + "/starts");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    };
    std::string why;
    auto echo = IcmpHelperEcho::Start(wrapper, why);
    ASSERT_NE(echo, nullptr) << why;
    ASSERT_TRUE(Echoed(*echo, "127.0.0.1"));
    const pid_t first = echo->ProcessId();

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(KillHelper(first));
    // Four askers for about five seconds, as the hub's per-slot probes would ask.
    std::atomic<int> asked{0};
    std::atomic<int> cannotAsk{0};
    std::vector<std::thread> askers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < 500 && std::chrono::steady_clock::now() < end; ++i) {
                plat::EchoExchange exchange;
                int error = 0;
                const auto result =
                    echo->Exchange(Address("127.0.0.1"), 10, 300, 8, exchange, error);
                (result == plat::EchoAsk::kCannotAsk ? cannotAsk : asked) += 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& asker : askers)
        asker.join();
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(asked.load(), 0);
    EXPECT_GT(cannotAsk.load(), 0);
    // Tried at once, then after 1 s, 2 s, 4 s: the first start and at most four more.
    EXPECT_GE(starts(), 3);
    EXPECT_LE(starts(), 5);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("tshb: ICMP helper " + wrapper + " keeps failing"), std::string::npos)
        << said;
}

TEST(IcmpHelper, RefusesEverythingButUnicastEchoRequests) {
    std::string why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    // In a namespace with only its loopback up, so that no refused request could leave anyway.
    ChildProcess helper({"ip", "netns", "exec", ns->Name(), kHelper});
    ASSERT_TRUE(helper.Started());
    ASSERT_EQ(helper.ReadLine(), "tshb-ping 1 ready");
    const char* refused[] = {
        "1 224.0.0.1 10 1000 32",                     // multicast
        "2 255.255.255.255 10 1000 32",               // broadcast
        "3 0.0.0.0 10 1000 32",                       // this network
        "4 240.0.0.1 10 1000 32",                     // reserved
        "5 127.0.0.256 10 1000 32",                   // not an address
        "6 localhost 10 1000 32",                     // names are the hub's business
        "7 127.0.0.1 0 1000 32",                      // TTL 0
        "8 127.0.0.1 256 1000 32",                    // TTL too big
        "9 127.0.0.1 10 60001 32",                    // time-out too long
        "10 127.0.0.1 10 1000 256",                   // payload too big
        "11 127.0.0.1 10 1000",                       // a field short
        "12 127.0.0.1 10 1000 32 7",                  // a field more
        "13 127.0.0.1  10 1000 32",                   // an empty field
        "14 127.0.0.1 -1 1000 32",                    // signs are no digits
        "15 127.0.0.1 0x10 1000 32",                  // nor is hex
        "16 127.0.0.1 10 99999999999999999999999 32", // overflow
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(helper.SendLine(line));
        const std::string id = std::string(line).substr(0, std::string(line).find(' '));
        EXPECT_EQ(helper.ReadLine(), id + " error 22");
    }
    ASSERT_TRUE(helper.SendLine("0 127.0.0.1 10 1000 32"));
    EXPECT_EQ(helper.ReadLine(), "0 error 22"); // id 0 is no request id
    ASSERT_TRUE(helper.SendLine("18446744073709551615 127.0.0.1 10 1000 0"));
    EXPECT_EQ(helper.ReadLine().rfind("18446744073709551615 reply ", 0), 0u);
    ASSERT_TRUE(helper.SendLine("99 127.0.0.1 10 1000 32"));
    const std::string reply = helper.ReadLine();
    EXPECT_EQ(reply.rfind("99 reply ", 0), 0u) << reply;
    EXPECT_NE(reply.find(" 0 32 1 "), std::string::npos) << reply; // status, size, intact
    // A line longer than any request is no hub speaking: the helper leaves.
    ASSERT_TRUE(helper.SendText(std::string(300, '7')));
    EXPECT_EQ(helper.CloseAndWait(), 2);
}

TEST(IcmpHelper, WithoutTheCapabilitySaysSoAndEnds) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to start the helper as another user";
    ScratchDir dir;
    std::filesystem::copy_file(kHelper, dir.Path() + "/tshb-ping");
    ChildProcess helper({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         dir.Path() + "/tshb-ping"});
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.ReadLine(), "tshb-ping 1 fail 1 Operation not permitted");
    EXPECT_EQ(helper.CloseAndWait(), 1);

    std::string why;
    EXPECT_EQ(IcmpHelperEcho::Start(dir.WrapperAsNobody(), why), nullptr);
    EXPECT_EQ(why, "tools helper tshb-ping without cap_net_raw (1 Operation not permitted)");
}

TEST(IcmpHelper, InstalledCapabilityServesAnOrdinaryUser) {
    if (!IsRoot() || Shell("command -v setcap") != 0)
        GTEST_SKIP() << "needs root and setcap (libcap2-bin) to install the capability";
    ScratchDir dir;
    std::filesystem::copy_file(kHelper, dir.Path() + "/tshb-ping");
    const std::string install = TSHB_SOURCE_DIR "/scripts/install-probe " + dir.Path();
    ASSERT_EQ(Shell(install), 0);
    ASSERT_EQ(Shell("getcap " + dir.Path() + "/tshb-ping | grep -q cap_net_raw=ep"), 0)
        << "this file system keeps no file capabilities";
    EXPECT_EQ(Shell(install), 0); // again: nothing to do, still fine

    std::string why;
    auto echo = IcmpHelperEcho::Start(dir.WrapperAsNobody(), why);
    ASSERT_NE(echo, nullptr) << why;
    EXPECT_TRUE(Echoed(*echo, "127.0.0.1"));
    ExpectHoldsNothing(echo->ProcessId());
}
