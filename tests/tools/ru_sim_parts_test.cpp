// The simulator's pure parts: where a frame from the hub ends, hex text, and the command line.
#include <cli_options.h>
#include <command_shell.h>
#include <gtest/gtest.h>
#include <rusim/simulator.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view hex) {
    return rusim::ParseHex(hex).value();
}

// A '2' frame in length-byte form carrying n data bytes, none of them ETX.
Bytes LengthByteForm(std::size_t n) {
    // The count byte keeps the low 8 bits of n: 300 gives 2C (44) and 256 gives 00. The whole
    // frame is n + 5 bytes.
    Bytes frame{0x02, 0x05, 0x32, static_cast<std::uint8_t>(n & 0xFF)};
    // Filling with 41 keeps the data free of ETX, so the one at the end still marks the frame's
    // end where the count has wrapped.
    frame.resize(4 + n, 0x41);
    frame.push_back(0x03);
    return frame;
}

// A result of 0 means that more bytes are needed; otherwise it is the length of the first frame,
// which may be shorter than the input, as with the greeting followed by one more 02.
TEST(HubFrameLength, CutsTheFramesTheHubSendsToUnits) {
    struct Case {
        const char* name;
        Bytes bytes;
        int length;
    };
    // Counted forms must go by their count, not by the first ETX. The wrapped '&' has its count 02
    // at byte 7, so it ends at 8 + 2 + 1 = 11 although its data are two 03 bytes. '$' has the
    // count 00 02, giving 5 + 2 + 1 = 8, and an address text of 9 characters gives 4 + 9 + 1 = 14.
    const Case cases[] = {
        {"three bytes", B("02 05 2A"), 0},
        {"plain 4-byte frame", B("02 03 41 03"), 4},
        {"link greeting", B("02 03 11 03 02"), 4},
        {"local address frame", proto::LocalAddress(3, "127.0.0.1"), 14},
        {"local address frame, text incomplete", B("02 03 27 09 31 32 37"), 0},
        {"code 27 as a bare 4-byte frame", B("02 03 27 03"), 4},
        {"wrapped '&', count not yet there", B("02 01 26 10 20 64 1F"), 0},
        {"wrapped '&' with ETX in its data", B("02 01 26 10 20 64 1F 02 03 03 03"), 11},
        {"wrapped '&', data incomplete", B("02 01 26 10 20 64 1F 02 41 42"), 0},
        {"'2' length-byte form", B("02 05 32 03 41 42 43 03"), 8},
        {"'2' length-byte form, no data", B("02 05 32 00 03"), 5},
        {"'2' length-byte form, ETX as data", B("02 05 32 01 03 03"), 6},
        {"'2' length-byte form, incomplete", B("02 05 32 03 41 42"), 0},
        {"file data '$' from the application rules", B("02 04 24 00 02 03 03 03"), 8},
        {"',' from the application rules", B("02 8A 2C 05 03"), 5},
        {"'(' ends at its first ETX", B("02 01 28 03"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rusim::HubFrameLength(c.bytes), c.length);
    }
}

TEST(HubFrameLength, FindsTheEndOfLongLengthByteFormsWhoseCountWrapped) {
    // 255 and 256 lie on either side of the wrap. For 300 the count byte says 44, but byte 48 is
    // 41 and not ETX, so the end must be found farther on, at 305 bytes in all.
    for (std::size_t n : {0u, 3u, 255u, 256u, 300u, 600u, 1024u}) {
        SCOPED_TRACE(n);
        const Bytes frame = LengthByteForm(n);
        EXPECT_EQ(rusim::HubFrameLength(frame), static_cast<int>(frame.size()));
        // Without its closing ETX the same frame must count as incomplete, not as a shorter one.
        const Bytes part(frame.begin(), frame.end() - 1);
        EXPECT_EQ(rusim::HubFrameLength(part), 0);
    }
}

// The bytes FF FF give 9 + 65280 + 255 = 65544. The length is reported from the first 8 bytes, so
// a caller can tell a frame beyond the limit from one that just needs more data, which gives 0.
TEST(HubFrameLength, ReportsFramesThatCanNeverFit) {
    // Code 13: 9 + 256 * byte 6 + byte 7.
    EXPECT_GT(rusim::HubFrameLength(B("02 01 0D 00 00 00 FF FF")), rusim::kMaxHubFrame);
}

TEST(Hex, WritesAndReadsByteText) {
    EXPECT_EQ(rusim::ToHex(B("02 8a 2a 03")), "02 8A 2A 03");
    EXPECT_EQ(rusim::ToHex(Bytes{}), "");
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    // Separators may stand between bytes but not inside one, so "2 8A" fails, as does the odd
    // digit in "028". Empty text is a valid empty list, distinct from the nullopt of a failure.
    const Case cases[] = {
        {"02 8A 2A 03", Bytes{0x02, 0x8A, 0x2A, 0x03}},
        {"028a2a03", Bytes{0x02, 0x8A, 0x2A, 0x03}},
        {" 02:8a,2A\t03 ", Bytes{0x02, 0x8A, 0x2A, 0x03}},
        {"", Bytes{}},
        {"2 8A", std::nullopt},
        {"028", std::nullopt},
        {"0x02", std::nullopt},
        {"GG", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rusim::ParseHex(c.text), c.bytes);
    }
}

TEST(CommandLine, ReadsUnitAndHubSpecs) {
    const auto unit = rusim::cli::ParseUnitSpec("127.0.0.11:8888:0");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->address, "127.0.0.11");
    EXPECT_EQ(unit->port, 8888);
    EXPECT_EQ(unit->unitNumber, 0);
    // Without a fourth field the status falls back to 30. That field is read as hex, while the
    // port and the unit number are decimal.
    EXPECT_EQ(unit->status, 0x30);
    const auto withStatus = rusim::cli::ParseUnitSpec("127.0.0.12:8888:15:4f");
    ASSERT_TRUE(withStatus);
    EXPECT_EQ(withStatus->unitNumber, 15);
    EXPECT_EQ(withStatus->status, 0x4F);

    // In order: missing fields, ports outside 1 to 65535, unit numbers outside 0 to 255, a status
    // with three digits or not hex, a host name, and a field too many.
    for (const char* bad : {"127.0.0.11", "127.0.0.11:8888", "127.0.0.11:0:1", "127.0.0.11:70000:1",
                            "127.0.0.11:8888:256", "127.0.0.11:8888:-1", "127.0.0.11:8888:1:123",
                            "127.0.0.11:8888:1:zz", "localhost:8888:1", "127.0.0.11:8888:1:30:0"}) {
        EXPECT_FALSE(rusim::cli::ParseUnitSpec(bad)) << bad;
    }

    const auto hub = rusim::cli::ParseHubSpec("127.0.0.20");
    ASSERT_TRUE(hub);
    // The port may be left out and is then 3000, but a colon with nothing after it is refused.
    EXPECT_EQ(hub->port, 3000);
    EXPECT_EQ(rusim::cli::ParseHubSpec("127.0.0.20:3001")->port, 3001);
    EXPECT_FALSE(rusim::cli::ParseHubSpec("127.0.0.20:"));
    EXPECT_FALSE(rusim::cli::ParseHubSpec("127.0.0.20:3000:1"));
}

rusim::cli::ParseResult Parse(std::vector<std::string_view> args) {
    return rusim::cli::ParseOptions(args);
}

TEST(CommandLine, ReadsTheWholeExample) {
    // Options take their value as the next argument or after "=". In --hb-status=15=ff the first
    // "=" ends the name and the second splits 15 from FF.
    const auto r = Parse({"--unit", "127.0.0.11:8888:0", "--unit", "127.0.0.12:8888:1", "--hb7000",
                          "127.0.0.20:3000", "--hb-state", "3=30", "--hb-status=15=ff", "--echo",
                          "--auto-status", "--log", "-", "--stdin-commands", "--receive-buffer",
                          "4096", "--max-segment=1460", "--unanswered-queries", "2"});
    ASSERT_TRUE(r.options) << r.error;
    const auto& o = *r.options;
    ASSERT_EQ(o.units.size(), 2u);
    EXPECT_EQ(o.units[1].unitNumber, 1);
    ASSERT_EQ(o.hubs.size(), 1u);
    EXPECT_EQ(o.hubs[0].unitStates, (std::vector<std::pair<int, std::uint8_t>>{{3, 0x30}}));
    EXPECT_EQ(o.hubs[0].statusBytes, (std::vector<std::pair<int, std::uint8_t>>{{15, 0xFF}}));
    EXPECT_TRUE(o.echo);
    EXPECT_TRUE(o.autoStatus);
    EXPECT_FALSE(o.silent);
    EXPECT_TRUE(o.stdinCommands);
    EXPECT_EQ(o.logPath, "-");
    EXPECT_EQ(o.receiveBuffer, 4096);
    EXPECT_EQ(o.maxSegment, 1460);
    EXPECT_EQ(o.unansweredQueries, 2);
}

TEST(CommandLine, RefusesWhatItCannotRun) {
    // The first two name no device. --hb-state belongs to an HB7000 named earlier on the line, so
    // it is refused ahead of --hb7000, and index 16 is out of range.
    const std::vector<std::vector<std::string_view>> cases = {
        {},
        {"--echo"},
        {"--unit"},
        {"--unit", "127.0.0.11"},
        {"--hb-state", "3=30", "--hb7000", "127.0.0.20"},
        {"--hb7000", "127.0.0.20", "--hb-state", "16=30"},
        {"--hb7000", "127.0.0.20", "--log"},
        {"--hb7000", "127.0.0.20", "--echo=yes"},
        {"--hb7000", "127.0.0.20", "--frobnicate"},
        {"--hb7000", "127.0.0.20", "--receive-buffer", "0"},
        {"--hb7000", "127.0.0.20", "--receive-buffer"},
        {"--hb7000", "127.0.0.20", "--max-segment", "40"},
        {"--unit", "127.0.0.11:8888:0", "--unanswered-queries", "x"},
        {"--unit", "127.0.0.11:8888:0", "--unanswered-queries"},
    };
    for (const auto& args : cases) {
        const auto r = Parse(args);
        EXPECT_FALSE(r.options);
        EXPECT_FALSE(r.error.empty());
    }
    // --help succeeds without a device, unlike the empty command line above.
    const auto help = Parse({"--help"});
    ASSERT_TRUE(help.options);
    EXPECT_TRUE(help.options->help);
}

TEST(CommandShell, CarriesOutCommandsOnTheNamedDevice) {
    // Port 0 lets the system pick a free port, which is why the list checks below stop at the
    // colon after the address.
    rusim::UnitSim unit({.address = "127.0.3.200", .port = 0, .unitNumber = 4});
    rusim::HubSim hub({.address = "127.0.3.201", .port = 0});
    ASSERT_TRUE(unit.Start());
    ASSERT_TRUE(hub.Start());
    rusim::cli::CommandShell shell({&unit, &hub});
    using Outcome = rusim::cli::CommandShell::Outcome;
    struct Case {
        const char* line;
        Outcome outcome;
    };
    // The lines run in order on the same two devices, so the checks after the loop see their
    // combined effect. Failed lines must leave the state alone: echo stays on after "echo unit4
    // maybe".
    const Case cases[] = {
        {"", Outcome::Done},
        {"# a comment", Outcome::Done},
        {"echo unit4 on", Outcome::Done},
        {"silent hb7000 on", Outcome::Done},
        {"state hb7000 3 30", Outcome::Done},
        {"setstatus hb7000 15 ff", Outcome::Done},
        {"setstatus unit4 41", Outcome::Done},
        {"autostatus unit4 on", Outcome::Done},
        {"read unit4 off", Outcome::Done},
        {"pace hb7000 1024 200", Outcome::Done},
        {"pace hb7000 0 0", Outcome::Done},
        {"pace hb7000 1024 0", Outcome::Failed},
        {"pace hb7000 many 200", Outcome::Failed},
        {"read unit4 maybe", Outcome::Failed},
        {"send unit4 02 04 17 03", Outcome::Failed}, // no connection
        {"status unit4", Outcome::Failed},
        {"close unit4", Outcome::Failed},
        {"refuse unit4 on", Outcome::Done},
        {"refuse unit4 off", Outcome::Done},
        {"send unit4 02 0", Outcome::Failed},
        {"send unit4", Outcome::Failed},
        {"echo unit4 maybe", Outcome::Failed},
        {"state hb7000 16 30", Outcome::Failed},
        {"state unit4 3 30", Outcome::Failed},
        {"states unit4", Outcome::Failed},
        {"echo unit9 on", Outcome::Failed},
        {"frobnicate unit4", Outcome::Failed},
        {"list", Outcome::Done},
        {"help", Outcome::Done},
        {"quit", Outcome::Quit},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell.Execute(c.line).outcome, c.outcome) << c.line;
    }
    EXPECT_TRUE(unit.IsEcho());
    EXPECT_TRUE(unit.IsAutoStatus());
    EXPECT_EQ(unit.Status(), 0x41);
    EXPECT_TRUE(hub.IsSilent());
    EXPECT_EQ(hub.UnitState(3), 0x30);
    EXPECT_EQ(hub.StatusByte(15), 0xFF);
    EXPECT_FALSE(unit.IsRefusing());
    EXPECT_FALSE(unit.IsReading());
    EXPECT_TRUE(hub.IsReading());
    // Execute() still works after "quit": the outcome tells the caller to stop, and the shell
    // itself leaves the devices running.
    EXPECT_NE(shell.Execute("list").text.find("unit4 127.0.3.200:"), std::string::npos);
    EXPECT_NE(shell.Execute("list").text.find("not-reading"), std::string::npos);
    EXPECT_EQ(shell.Execute("read unit4 on").outcome, Outcome::Done);
    EXPECT_TRUE(unit.IsReading());

    // stop and start act on the same object, so the list must still show it under its old name and
    // address.
    EXPECT_EQ(shell.Execute("stop unit4").outcome, Outcome::Done);
    EXPECT_FALSE(unit.IsRunning());
    EXPECT_EQ(shell.Execute("start unit4").outcome, Outcome::Done);
    EXPECT_TRUE(unit.IsRunning());
    const auto list = shell.Execute("list").text;
    EXPECT_NE(list.find("unit4 127.0.3.200:"), std::string::npos) << list;
    EXPECT_NE(list.find("hb7000 127.0.3.201:"), std::string::npos) << list;
}

} // namespace
