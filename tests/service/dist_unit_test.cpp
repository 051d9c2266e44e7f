// The systemd user unit in dist/: systemd accepts it as a user unit, and it runs the hub
// headless and starts it again on failure.
#include "service/program_run.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path UnitFile() {
    return std::filesystem::path(TSHB_SOURCE_DIR) / "dist/tshb.service";
}

// A file that cannot be opened gives an empty string, which then fails each search in the test
// below.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
