// The systemd user unit in dist/: systemd accepts it as a user unit, and it runs the hub
// headless and starts it again on failure.
#include "support/files.h"
#include "service/program_run.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path UnitFile() {
    return std::filesystem::path(TSHB_SOURCE_DIR) / "dist/tshb.service";
}

TEST(DistUnit, RunsTheHubHeadlessAndRestartsItOnFailure) {
    const std::string unit = ReadAll(UnitFile());
    // The newlines on both sides make each search match a whole line, so a commented-out or longer
    // setting does not count.
    EXPECT_NE(unit.find("\nExecStart=%h/.local/bin/tshb --headless\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=%h/.local/state/tshb\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
}

std::filesystem::path SystemUnitFile() {
    return std::filesystem::path(TSHB_SOURCE_DIR) / "dist/system/tshb.service";
}

// Both units: ready when the hub says so, the watchdog fed from its loop, and a hung hub ended
// within 3 s (WatchdogSec, then TimeoutAbortSec until SIGKILL), reloaded by SIGHUP.
TEST(DistUnit, BothUnitsAreNotifyUnitsWhoseHungHubEndsWithinThreeSeconds) {
    for (const auto& file : {UnitFile(), SystemUnitFile()}) {
        const std::string unit = ReadAll(file);
        for (const char* line : {"\nType=notify\n", "\nNotifyAccess=main\n", "\nWatchdogSec=2s\n",
                                 "\nTimeoutAbortSec=1s\n", "\nExecReload=/bin/kill -HUP $MAINPID\n",
                                 "\nRestart=on-failure\n"})
            EXPECT_NE(unit.find(line), std::string::npos) << file << ": " << line;
    }
}

// As the package installs it, with the built program in place of /usr/bin/tshb.
std::filesystem::path StageSystemUnit(const std::filesystem::path& dir) {
    std::string unit = ReadAll(SystemUnitFile());
    const std::string program = "ExecStart=/usr/bin/tshb";
    unit.replace(unit.find(program), program.size(),
                 "ExecStart=" + std::string(TSHB_BIN_DIR) + "/tshb");
    std::filesystem::create_directories(dir);
    const auto path = dir / "tshb.service";
    std::ofstream(path) << unit;
    return path;
}

TEST(DistUnit, SystemdAcceptsTheSystemUnitAndRatesItsHardening) {
    const std::filesystem::path analyze = "/usr/bin/systemd-analyze";
    if (!std::filesystem::exists(analyze))
        GTEST_SKIP() << "no systemd-analyze here";
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tshb-sysunit-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const auto unit = StageSystemUnit(dir);
    const ProgramRun verify =
        RunProgram({analyze.string(), "verify", "--man=no", unit.string()}, 30s);
    const ProgramRun security = RunProgram(
        {analyze.string(), "security", "--offline=yes", "--threshold=20", unit.string()}, 30s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_TRUE(verify.status.has_value());
    EXPECT_EQ(*verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "");
    // "Overall exposure level for tshb.service: 1.6 OK": at most 2.0 of 10.
    ASSERT_TRUE(security.status.has_value());
    EXPECT_EQ(*security.status, 0) << security.out << security.err;
    const auto at = security.out.find("Overall exposure level for tshb.service: ");
    ASSERT_NE(at, std::string::npos) << security.out;
    const double exposure = std::stod(security.out.substr(at + 41));
    EXPECT_LE(exposure, 2.0) << security.out;
}

// As the README installs it: the program in ~/.local/bin, the working directory made.
TEST(DistUnit, SystemdAcceptsItAsAUserUnit) {
    const std::filesystem::path analyze = "/usr/bin/systemd-analyze";
    if (!std::filesystem::exists(analyze))
        GTEST_SKIP() << "no systemd-analyze here";
    std::random_device rd;
    // Process id and random number together keep parallel runs out of each other's directory.
    const auto home = std::filesystem::temp_directory_path() /
                      ("tshb-unit-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(home / ".local/bin");
    std::filesystem::create_directories(home / ".local/state/tshb");
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // The unit's %h follows HOME, which is set to this directory below, so ExecStart leads through
    // this link to the built program.
    std::filesystem::create_symlink(std::string(TSHB_BIN_DIR) + "/tshb", home / ".local/bin/tshb");
    const ProgramRun run =
        RunProgram({analyze.string(), "--user", "verify", UnitFile().string()}, 30s,
                   std::vector<std::string>{"HOME=" + home.string(),
                                            "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                            "PATH=/usr/bin:/bin"});
    std::error_code ec;
    // The cleanup comes before the assertions, so a failed ASSERT leaves no directory behind. With
    // the error code passed in, a failed removal does not throw.
    std::filesystem::remove_all(home, ec);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 0) << run.out << run.err;
    // Warnings on stderr fail the test too, even when the exit status is 0.
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace tshb::test
