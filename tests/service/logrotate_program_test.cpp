// The event log of a running hub rotated by logrotate with the package's own rule (its path and
// its systemctl call pointed at this test's hub): while applications come and go, every line the
// hub writes is in one of the files, whole, and the lines after a rotation go to a new file of
// the log's name.
#include "hub/app_client.h"
#include "service/program_run.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccepted = "Server accept user application connection";
constexpr int kConnections = 60;
constexpr int kRotations = 5;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(LogRotation, NoLineIsLostOrSplitAndTheHubWritesToTheNewFile) {
    const std::filesystem::path logrotate = "/usr/sbin/logrotate";
    if (!std::filesystem::exists(logrotate))
        GTEST_SKIP() << "no logrotate here";
    std::unique_ptr<NetNs> ns;
    MakeTestHost(ns);
    if (!ns)
        return;
    ProgramHome home("tshb-logrotate");
    home.WriteSettings({"\"Log\"=dword:00000001"});
    NetNs::ExecOptions options = home.ExecOptions();
    options.stderrFile = home.Dir() / "hub-err";
    auto hub = ns->Exec({std::string(TSHB_BIN_DIR) + "/tshb", "--headless"}, options);
    ASSERT_NE(hub, nullptr);
    const auto log = home.LogFile();
    ASSERT_TRUE(
        WaitUntil([&] { return ReadAll(log).find("Run VDXManager") != std::string::npos; }, 10s));

    // The package's rule, uncompressed so the test reads every file.
    std::string rule = ReadAll(std::filesystem::path(TSHB_SOURCE_DIR) / "dist/logrotate/tshb");
    rule = Replaced(rule, "/var/lib/tshb/vdxmanager.log {", log.string() + " {");
    rule =
        Replaced(rule, "systemctl kill --kill-whom=main --signal=HUP tshb.service >/dev/null 2>&1",
                 "kill -HUP " + std::to_string(hub->Pid()));
    rule = Replaced(rule, "    compress\n", "");
    rule = Replaced(rule, "    delaycompress\n", "");
    ASSERT_NE(rule.find("kill -HUP"), std::string::npos) << rule;
    const auto conf = home.Dir() / "logrotate.conf";
    std::ofstream(conf) << rule;
    std::filesystem::permissions(conf, std::filesystem::perms(0644));
    const auto state = home.Dir() / "logrotate.state";

    std::atomic<bool> rotating{true};
    std::atomic<int> rotated{0};
    std::string rotateErrors;
    std::thread rotator([&] {
        for (int i = 0; i < kRotations && rotating; ++i) {
            const ProgramRun run =
                RunProgram({logrotate.string(), "-f", "-s", state.string(), conf.string()}, 20s);
            if (run.status == 0)
                ++rotated;
            else
                rotateErrors += run.err;
            std::this_thread::sleep_for(50ms); // pacing of the rotations, not a synchronisation
        }
    });
    std::vector<std::unique_ptr<AppClient>> apps;
    for (int i = 0; i < kConnections; ++i) {
        apps.push_back(std::make_unique<AppClient>());
        EXPECT_TRUE(apps.back()->Connect(ns->Address(), 3000)) << i;
        if (apps.size() > 2)
            apps.erase(apps.begin());      // the hub has closed it for the newer one
        std::this_thread::sleep_for(10ms); // spread the connections over the rotations
    }
    rotating = false;
    rotator.join();
    EXPECT_EQ(rotated.load(), kRotations) << rotateErrors;

    // Every file of the log, as the rotations left them.
    const std::regex whole(R"(\d\d:\d\d:\d\d \d\d-\d\d-\d{4} ()"
                           R"(Server accept user application connection|)"
                           R"(Server close user application connection|Run VDXManager|=+))");
    auto countAccepted = [&](std::string* bad) {
        int accepted = 0;
        for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
            if (entry.path().filename().string().rfind("vdxmanager.log", 0) != 0)
                continue;
            std::istringstream lines(ReadAll(entry.path()));
            for (std::string line; std::getline(lines, line);) {
                if (!std::regex_match(line, whole) && bad != nullptr)
                    *bad += entry.path().filename().string() + ": '" + line + "'\n";
                accepted += line.find(kAccepted) != std::string::npos ? 1 : 0;
            }
        }
        return accepted;
    };
    EXPECT_TRUE(WaitUntil([&] { return countAccepted(nullptr) >= kConnections; }, 10s))
        << countAccepted(nullptr) << " of " << kConnections;
    std::string bad;
    EXPECT_EQ(countAccepted(&bad), kConnections);
    EXPECT_EQ(bad, "");

    // After the last rotation the hub writes to a new vdxmanager.log.
    AppClient last;
    ASSERT_TRUE(last.Connect(ns->Address(), 3000));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find(kAccepted) != std::string::npos; }, 10s));
    EXPECT_TRUE(hub->IsRunning());
    hub->Stop();
}

} // namespace
} // namespace tshb::test
