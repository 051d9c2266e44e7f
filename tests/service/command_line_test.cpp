// The tshb program's command line: a table of good and bad command lines through the parser,
// and the built program's answers to the ones that end at once.
#include "command_line.h"
#include "service/program_run.h"

#include <gtest/gtest.h>

namespace tshb::test {
namespace {

using cli::Mode;
using namespace std::chrono_literals;

// One accepted command line with the options it must yield. Options that are not on the line are
// listed too, as off, unset or empty, so a row also fails when one option switches on another.
struct GoodLine {
    std::vector<std::string> args; // without the program name
    Mode mode;
    bool headless;
    std::optional<plat::IcmpMethod> icmp;
    bool json;
    std::vector<int> slots;
};

// One refused line. The error is looked for anywhere in the message, so a row can pin just the
// words that tell one reason from another.
struct BadLine {
    std::vector<std::string> args;
    std::string error; // part of the message
};

// Joins the arguments with blanks to name the row in a failure trace. Nothing is quoted, so an
// empty argument shows only as an extra blank.
std::string Shown(const std::vector<std::string>& args) {
    std::string line = "tshb";
    for (const auto& a : args)
        line += " " + a;
    return line;
}

// Parse gets the whole argument vector with the program name first. The tables leave that name
// out, so it is put in front here.
cli::Options ParseLine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tshb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::Parse(argv);
}

TEST(TshbCommandLine, ParsesGoodLines) {
    constexpr auto kNone = std::nullopt;
    // The rows cover a value given as the next word or after an equals sign, flags in either
    // order, and slots on both sides of --monitor. Slot 16 is accepted here while 17 is refused in
    // the bad lines. In the last row 2, 5, 02, 2 gives {2, 5}, because 02 reads as the number 2.
    const GoodLine lines[] = {
        {{}, Mode::kHub, false, kNone, false, {}},
        {{"--headless"}, Mode::kHub, true, kNone, false, {}},
        {{"-headless"}, Mode::kHub, true, kNone, false, {}}, // one dash: the same word
        {{"--icmp", "datagram"}, Mode::kHub, false, plat::IcmpMethod::kDatagram, false, {}},
        {{"--icmp=raw", "--headless"}, Mode::kHub, true, plat::IcmpMethod::kRaw, false, {}},
        {{"--icmp", "helper"}, Mode::kHub, false, plat::IcmpMethod::kHelper, false, {}},
        {{"--help"}, Mode::kHelp, false, kNone, false, {}},
        {{"-h"}, Mode::kHelp, false, kNone, false, {}},
        {{"--version"}, Mode::kVersion, false, kNone, false, {}},
        {{"--status"}, Mode::kStatus, false, kNone, false, {}},
        {{"--status", "--json"}, Mode::kStatus, false, kNone, true, {}},
        {{"--json", "--status"}, Mode::kStatus, false, kNone, true, {}},
        {{"--monitor"}, Mode::kMonitor, false, kNone, false, {}},
        {{"--monitor", "2"}, Mode::kMonitor, false, kNone, false, {2}},
        {{"--monitor", "0", "15", "16"}, Mode::kMonitor, false, kNone, false, {0, 15, 16}},
        {{"2", "--monitor"}, Mode::kMonitor, false, kNone, false, {2}},
        // Each slot once, however often it is named: the request to the hub stays short.
        {{"--monitor", "2", "5", "02", "2"}, Mode::kMonitor, false, kNone, false, {2, 5}},
    };
    for (const GoodLine& c : lines) {
        SCOPED_TRACE(Shown(c.args));
        const cli::Options got = ParseLine(c.args);
        // The parser's message is printed on a mismatch, so a good line that was refused shows the
        // reason.
        EXPECT_EQ(got.mode, c.mode) << got.error;
        EXPECT_EQ(got.headless, c.headless);
        EXPECT_EQ(got.icmp, c.icmp);
        EXPECT_EQ(got.json, c.json);
        // Vectors compare element by element, so this pins the order and the absence of repeats as
        // well as the numbers.
        EXPECT_EQ(got.monitorSlots, c.slots);
    }
}

TEST(TshbCommandLine, ScanTakesFromAndToAndTheEchoMethod) {
    const cli::Options plain = ParseLine({"--scan", "198.18.7.1", "198.18.7.20"});
    EXPECT_EQ(plain.mode, Mode::kScan) << plain.error;
    EXPECT_EQ(plain.scanFrom, "198.18.7.1");
    EXPECT_EQ(plain.scanTo, "198.18.7.20");
    EXPECT_EQ(plain.icmp, std::nullopt);
    // A blank FROM is the scan's to judge (it takes this computer's first three numbers).
    const cli::Options withIcmp = ParseLine({"--icmp", "raw", "--scan", "", "198.18.7.9"});
    EXPECT_EQ(withIcmp.mode, Mode::kScan) << withIcmp.error;
    // An empty argument still counts as one of the two addresses, and it is handed on as empty
    // text instead of being refused or filled in here.
    EXPECT_EQ(withIcmp.scanFrom, "");
    EXPECT_EQ(withIcmp.scanTo, "198.18.7.9");
    EXPECT_EQ(withIcmp.icmp, plat::IcmpMethod::kRaw);
    EXPECT_NE(cli::HelpText().find("tshb --scan FROM TO"), std::string::npos);
}

TEST(TshbCommandLine, RefusesBadLinesSayingWhy) {
    // A leading dash makes a word an option before it can be read as a slot: -1 gives "Unknown
    // option '1'", while 17 and two give "not a slot". A second --icmp is refused even when it
    // repeats the same value.
    const BadLine lines[] = {
        {{"--bogus"}, "Unknown option 'bogus'"},
        {{"-x"}, "Unknown option 'x'"},
        {{"--scan"}, "--scan takes two addresses, FROM and TO"},
        {{"--scan", "198.18.0.1"}, "--scan takes two addresses, FROM and TO"},
        {{"--scan", "198.18.0.1", "198.18.0.2", "198.18.0.3"}, "--scan takes two addresses"},
        {{"--scan", "198.18.0.1", "198.18.0.2", "--status"}, "cannot be combined"},
        {{"--monitor", "--scan", "198.18.0.1", "198.18.0.2"}, "cannot be combined"},
        {{"--scan", "198.18.0.1", "198.18.0.2", "--headless"}, "is for the hub"},
        {{"--icmp"}, "Missing value after '--icmp'"},
        {{"--icmp", "ping"}, "--icmp takes datagram, raw or helper, not 'ping'"},
        {{"--icmp", "raw", "--icmp", "raw"}, "--icmp given more than once"},
        {{"--json"}, "--json goes with --status"},
        {{"--monitor", "--json"}, "--json goes with --status"},
        {{"--status", "--monitor"}, "cannot be combined"},
        {{"--status", "--headless"}, "are for the hub"},
        {{"--monitor", "--icmp", "raw"}, "are for the hub"},
        {{"--monitor", "17"}, "not a slot: '17'"},
        {{"--monitor", "-1"}, "Unknown option '1'"},
        {{"--monitor", "two"}, "not a slot: 'two'"},
        {{"--status", "3"}, "unexpected argument '3'"},
        {{"hub"}, "unexpected argument 'hub'"},
    };
    for (const BadLine& c : lines) {
        SCOPED_TRACE(Shown(c.args));
        const cli::Options got = ParseLine(c.args);
        EXPECT_EQ(got.mode, Mode::kError);
        EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    }
}

std::string Program() {
    return std::string(TSHB_BIN_DIR) + "/tshb";
}

// The program itself: these end before any hub starts, whatever the machine runs.
TEST(TshbCommandLine, ProgramAnswersHelpVersionAndWrongLinesWithoutStartingAHub) {
    // Status 0 goes with an answer on stdout, status 2 with a refusal on stderr. The version text
    // stops before the build name, so the row holds for any build. The scan rows have the right
    // number of addresses and fail on their values, such as a last number of 20 above 10.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out; // start of stdout
        std::string err; // start of stderr
    } cases[] = {
        {{"--help"}, 0, "Usage: tshb [--headless]", ""},
        {{"--version"}, 0, "tshb 4.2 (build ", ""},
        {{"--frobnicate"}, 2, "", "tshb: Unknown option 'frobnicate'.\nTry 'tshb --help'.\n"},
        {{"--icmp", "ping"}, 2, "", "tshb: --icmp takes datagram, raw or helper, not 'ping'\n"},
        {{"--status", "--monitor"}, 2, "", "tshb: --status and --monitor cannot be combined\n"},
        // Ranges that cannot be scanned end before any address is probed.
        {{"--scan", "198.18.7.20", "198.18.7.10"},
         2,
         "",
         "tshb: --scan FROM TO: FROM's last number 20 is above TO's 10\n"},
        {{"--scan", "198.18.7", "198.18.7.10"},
         2,
         "",
         "tshb: --scan FROM TO: FROM \"198.18.7\" is not a dotted IPv4 address\n"},
        {{"--scan", "198.18.7.1", "ten"},
         2,
         "",
         "tshb: --scan FROM TO: TO \"ten\" is not a dotted IPv4 address\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramRun run = RunProgram(argv, 10s, std::vector<std::string>{"LANG=C.UTF-8"});
        // No status means the program had not ended within the ten seconds. This has to be an
        // ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(run.status.has_value()) << "still running: a hub started";
        EXPECT_EQ(*run.status, c.status) << run.err;
        // Cutting the output to the length of the expected text makes this a comparison of
        // beginnings. An empty expected text therefore matches whatever was printed.
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
        // The comparison above cannot fail for an empty expectation, so help and version need this
        // exact check that stderr stayed silent.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(TshbCommandLine, VersionNamesTheBuild) {
    const std::string text = cli::VersionText();
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. It is an ASSERT because back() below needs a text that is not empty.
    ASSERT_EQ(text.rfind("tshb 4.2 (build ", 0), 0u) << text;
    // The prefix and the closing bracket alone are 17 characters, so anything longer has at least
    // one character of build name between them.
    EXPECT_GT(text.size(), std::string("tshb 4.2 (build )").size()) << text;
    EXPECT_EQ(text.back(), ')');
}

} // namespace
} // namespace tshb::test
