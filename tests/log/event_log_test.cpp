/*
 * Exercises the event log through its free functions and checks the result by reading the file
 * back from disk. The fixture gives each test an empty temporary folder as current directory and
 * expects the log to be closed at the start, because both the open log and the current directory
 * belong to the whole process. Tests open the log, write plain or unit lines, then split the file
 * into lines and compare the stamp and the text after it. The last two tests add writer threads to
 * check that lines stay whole and that an exit line stays last.
 */
#include "log/event_log.h"
#include "support/wait.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLogFile = "vdxmanager.log";

// Time stamp "%H:%M:%S %m-%d-%Y " with the fields in range.
const std::string kStamp =
    R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d (0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])-\d{4} )";

// Binary mode keeps the bytes as written, so a test can check the final newline. A file that can't
// be opened reads as empty text.
std::string ReadLog() {
    std::ifstream in(kLogFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newline that ends the file adds no extra entry, while a logged empty text still counts as a
// line because its stamp is there.
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadLog());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test runs in a folder of its own, since the log lies in the current directory.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldDir = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "tshb-log-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer; afterwards pattern holds the real folder name.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::filesystem::current_path(m_dir);
        ASSERT_FALSE(IsLogOpen());
    }
    void TearDown() override {
        CloseLog();
        // Step out of the folder before deleting it, so the process isn't left in a directory that
        // no longer exists.
        std::filesystem::current_path(m_oldDir);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::filesystem::path m_oldDir;
    std::filesystem::path m_dir;
};

TEST_F(EventLog, ClosedLogWritesNothingAndMakesNoFile) {
    LogLine("Run VDXManager");
    LogUnitLine(3, "Connected");
    CloseLog();
    EXPECT_FALSE(IsLogOpen());
    EXPECT_FALSE(std::filesystem::exists(kLogFile));
}

TEST_F(EventLog, LinesCarryTheTimeStampAndTheUnitPrefix) {
    OpenLog();
    ASSERT_TRUE(IsLogOpen());
    LogLine("==================================================");
    LogLine("Run VDXManager");
    LogUnitLine(3, "Connected");
    LogUnitLine(16, "Connection closed");
    LogUnitLine(0, "Error code = 10061");
    LogLine("");

    const std::vector<std::string> expected = {
        "==================================================",
        "Run VDXManager",
        "Address:#03 Connected",
        "Address:#16 Connection closed",
        "Address:#00 Error code = 10061",
        "",
    };
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), expected.size()) << ReadLog();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + ".*"))) << lines[i];
        // The stamp takes 20 characters: 8 for the time, a space, 10 for the date and a space. The
        // logged text starts at index 20.
        EXPECT_EQ(lines[i].substr(20), expected[i]);
    }
    // Splitting into lines would hide a missing final newline, so the raw text is checked.
    EXPECT_EQ(ReadLog().back(), '\n');
}

TEST_F(EventLog, ReopeningAppendsAfterWhatIsThere) {
    {
        std::ofstream old(kLogFile);
        old << "from an earlier run\n";
    }
    OpenLog();
    LogLine("one");
    OpenLog(); // already open: goes on in the same file
    LogLine("two");
    CloseLog();
    LogLine("dropped");
    CloseLog();
    OpenLog();
    LogLine("three");

    const std::vector<std::string> lines = LogLines();
    // One old line plus "one", "two" and "three"; "dropped" fell between the close and the next
    // open.
    ASSERT_EQ(lines.size(), 4u) << ReadLog();
    EXPECT_EQ(lines[0], "from an earlier run");
    EXPECT_EQ(lines[1].substr(20), "one");
    EXPECT_EQ(lines[2].substr(20), "two");
    EXPECT_EQ(lines[3].substr(20), "three");
}

TEST_F(EventLog, TextWithALineBreakSpansTwoLines) {
    OpenLog();
    LogUnitLine(7, "first\nsecond");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "Address:#07 first")));
    // The stamp and unit prefix come once per call, so the text after the break stands bare.
    EXPECT_EQ(lines[1], "second");
}

TEST_F(EventLog, FileThatCannotBeOpenedLeavesTheLogClosedUntilALaterTry) {
    std::filesystem::create_directory(kLogFile); // a folder where the file should be
    OpenLog();
    EXPECT_FALSE(IsLogOpen());
    LogLine("dropped");
    std::filesystem::remove(kLogFile);
    OpenLog();
    EXPECT_TRUE(IsLogOpen());
    LogLine("kept");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "kept");
}

TEST_F(EventLog, LinesFromManyThreadsArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string padding(300, 'x');
    OpenLog();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text =
                    std::to_string(t) + " " + std::to_string(i) + " " + padding;
                if (i % 2 == 0)
                    LogLine(text);
                else
                    LogUnitLine(t, text);
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // kStamp brings groups 1 to 3 (hour, month, day). Group 4 is the optional unit prefix, 5 its
    // digit, 6 the thread and 7 the line index. Single digits suffice because thread numbers run
    // from 0 to 7.
    const std::regex whole(kStamp + "(Address:#0(\\d) )?(\\d) (\\d+) x{300}");
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[6].str());
        const int i = std::stoi(m[7].str());
        // Threads may interleave, but each one's indexes must count up from 0 without a gap.
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        // Odd indexes went through LogUnitLine: thread 5, index 3 gives "Address:#05 5 3 " and the
        // padding.
        EXPECT_EQ(m[4].matched, i % 2 == 1) << line;
        if (m[4].matched) {
            EXPECT_EQ(std::stoi(m[5].str()), t);
        }
    }
}

TEST_F(EventLog, NothingFollowsTheLastLineUntilTheLogIsOpenedAgain) {
    OpenLog();
    LogLine("Run VDXManager");
    // The reconnect loop of a hub that is ending still writes while the exit line goes out.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread unitLines([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            LogUnitLine(3, "VDXManager find this address, connecting to it");
            ++written;
        }
    });
    ASSERT_TRUE(tshb::test::WaitUntil([&] { return written >= 50; }));
    LogLastLine("Exit VDXManager");
    EXPECT_FALSE(IsLogOpen());
    LogLine("Address:#04 Connected");
    const int atExit = written;
    // The counter rises per call, whether or not the line reaches the file, so 50 more show that
    // the writer kept trying after the exit line.
    ASSERT_TRUE(tshb::test::WaitUntil([&] { return written >= atExit + 50; }));
    stop = true;
    unitLines.join();

    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().substr(20), "Exit VDXManager");

    OpenLog();
    LogLine("Run VDXManager");
    lines = LogLines();
    EXPECT_EQ(lines.back().substr(20), "Run VDXManager");
    // The old exit line directly before the new run line shows that nothing written in between was
    // held back and added on reopening.
    EXPECT_EQ(lines[lines.size() - 2].substr(20), "Exit VDXManager");
}

} // namespace
