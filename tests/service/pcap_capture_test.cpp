// `tshb --monitor --pcap`: the monitor's lines read back into frames, the capture's bytes, the
// option on the command line, and the capture of a running hub (a headless tshb in a test host
// with a simulated unit) read by Debian's tshark through dist/wireshark/tshb.lua.
#include "command_line.h"
#include "hub/app_client.h"
#include "hub/tshb_app.h"
#include "rusim/unit_sim.h"
#include "service/frame_tap.h"
#include "service/pcap_writer.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using svc::FrameTap;
using svc::FrameWay;

constexpr auto kBound = 10s;

// Takes today's date from the local clock, sets the time of day to zero and lets mktime turn it
// back into seconds since the epoch, here scaled to microseconds. The tests build times on either
// side of a day change from it.
std::int64_t LocalMidnightUs() {
    const std::time_t now = std::time(nullptr);
    std::tm at{};
    localtime_r(&now, &at);
    at.tm_hour = 0;
    at.tm_min = 0;
    at.tm_sec = 0;
    // A negative flag makes mktime work out whether summer time holds at midnight. Keeping the
    // flag of the present moment would put the result an hour off on a day whose clocks change
    // after midnight.
    at.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&at)) * 1000000;
}

// One frame to be written as a monitor line and read back. A line carries only the time of day, so
// the parser also needs the moment of reading to find the date; readAfterUs sets that moment.
struct LineCase {
    const char* name;
    int slot;
    FrameWay way;
    Bytes bytes;
    std::int64_t readAfterUs; // how long after the frame passed its line is read
};

TEST(PcapCapture, MonitorLinesReadBackIntoTheFramesWithTheirTimeSlotAndWay) {
    // Just before midnight, so that a line read after midnight must keep the day before.
    const std::int64_t passed = LocalMidnightUs() - 100000 + 123;
    // The frame passes 99877 us before midnight, so its line reads 23:59:59.900123. Read 1000 us
    // later it is still the same day; read 300000 us later the clock stands 200123 us into the
    // next day, and after an hour at 00:59:59.900123, so both of these must go back one day.
    const std::vector<LineCase> cases = {
        {"unit frame to slot 2", 2, FrameWay::kAppToUnit, {0x02, 0x02, 0x41, 0x03}, 1000},
        {"HB7000 link", 16, FrameWay::kAppToUnit, {0x02, 0x8A, 0x2C, 0x05, 0x03}, 1000},
        {"hub reply",
         FrameTap::kHubItself,
         FrameWay::kHubReply,
         {0x02, 0x8A, 0x11, 0x80, 0x03},
         1000},
        {"HB7000 poll", 16, FrameWay::kHubPoll, {0x02, 0x8A, 0x2A, 0x03}, 1000},
        {"no slot, read after midnight",
         FrameTap::kNoSlot,
         FrameWay::kUnitToApp,
         {0x02, 0xFF, 0x17, 0x03},
         300000},
        {"read back a while later",
         0,
         FrameWay::kAppToHub,
         {0x02, 0x8A, 0x43, 0x03},
         3600LL * 1000000},
    };
    // The frame only points at the bytes of the case, which outlive it in the vector. The parsed
    // result is compared field by field, so a column lost on the way out or back shows under the
    // name of its case.
    for (const auto& c : cases) {
        svc::PassedFrame frame;
        frame.timeUs = passed;
        frame.slot = c.slot;
        frame.way = c.way;
        frame.bytes = c.bytes.data();
        frame.len = static_cast<int>(c.bytes.size());
        const auto back = svc::ParseMonitorLine(svc::MonitorLine(frame), passed + c.readAfterUs);
        ASSERT_TRUE(back.has_value()) << c.name << ": " << svc::MonitorLine(frame);
        EXPECT_EQ(back->timeUs, passed) << c.name;
        EXPECT_EQ(back->slot, c.slot) << c.name;
        EXPECT_EQ(back->way, c.way) << c.name;
        EXPECT_EQ(back->bytes, c.bytes) << c.name;
    }
    // Twelve hours past midnight is noon on a day without a clock change, close to the time in the
    // lines below. The lines with a readable time are then refused for their own defect and not
    // for a time far from the present.
    const std::int64_t now = LocalMidnightUs() + 12LL * 3600 * 1000000;
    for (const char* notAFrame : {
             "12:00:00.000000  --   lost 3 monitor lines: the monitor did not keep up\n",
             "12:00:00.000000  2    app->unit      4  02 02 41\n",    // fewer bytes
             "12:00:00.000000  2    app->unit      2  02 02 41 03\n", // more bytes
             "12:00:00.000000  17   app->unit      4  02 02 41 03\n", // no such slot
             "12:00:00.000000  2    app->nowhere   4  02 02 41 03\n", // no such way
             "12:00:00.000000  2    app->unit      4  02 02 4G 03\n", // not hex
             "25:00:00.000000  2    app->unit      4  02 02 41 03\n", // no such time
             "",
         })
        EXPECT_FALSE(svc::ParseMonitorLine(notAFrame, now).has_value()) << notAFrame;
}

// Copies the value out instead of casting the pointer, as a header field in a string need not be
// aligned. It reads in the machine's own byte order and checks no bounds, so callers first assert
// the size of the string.
template <typename T> T At(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(PcapCapture, FileAndPacketHeadersAreThoseOfAMicrosecondPcapOfLinkTypeUser0) {
    const std::string file = svc::PcapFileHeader();
    // The size is asserted before any field is read, since a shorter header would make the reads
    // below run past its end. The fields are the magic number, the version 2.4, the snapshot
    // length and the link type; bytes 8 to 15 are not checked.
    ASSERT_EQ(file.size(), 24u);
    EXPECT_EQ(At<std::uint32_t>(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(At<std::uint16_t>(file, 4), 2u);
    EXPECT_EQ(At<std::uint16_t>(file, 6), 4u);
    EXPECT_EQ(At<std::uint32_t>(file, 16), 65535u);
    EXPECT_EQ(At<std::uint32_t>(file, 20), 147u);

    const Bytes bytes{0x02, 0x8A, 0x11, 0x8F, 0x03};
    svc::PassedFrame frame;
    // A time with a part below the second shows that the record splits it in two: 1700000000 goes
    // into the seconds field and 654321 into the microseconds field.
    frame.timeUs = 1700000000LL * 1000000 + 654321;
    frame.slot = FrameTap::kHubItself;
    frame.way = FrameWay::kHubReply;
    frame.bytes = bytes.data();
    frame.len = static_cast<int>(bytes.size());
    const std::string record = svc::PcapRecord(frame);
    // A record is the 16-byte pcap packet header, four bytes about the frame, then the frame
    // itself. Both length fields count the last two parts, so a frame of 5 bytes gives 4 + 5 = 9.
    ASSERT_EQ(record.size(), 16u + 4u + bytes.size());
    EXPECT_EQ(At<std::uint32_t>(record, 0), 1700000000u);
    EXPECT_EQ(At<std::uint32_t>(record, 4), 654321u);
    EXPECT_EQ(At<std::uint32_t>(record, 8), 9u);
    EXPECT_EQ(At<std::uint32_t>(record, 12), 9u);
    // The four bytes ahead of the frame hold the way in the second place (3 for a hub reply) and
    // the slot in the third (0xFF for the hub itself). The dissector reads the same layout, so a
    // change here must be made there too.
    EXPECT_EQ(Bytes(record.begin() + 16, record.end()),
              (Bytes{1, 3, 0xFF, 0, 0x02, 0x8A, 0x11, 0x8F, 0x03}));
    // The slot byte is at offset 16 + 2 = 18. A frame of no slot must differ from one of the hub
    // itself, hence 0xFE beside 0xFF, while a real slot such as 16 stands as its own number.
    frame.slot = FrameTap::kNoSlot;
    EXPECT_EQ(static_cast<std::uint8_t>(svc::PcapRecord(frame)[18]), 0xFE);
    frame.slot = 16;
    EXPECT_EQ(static_cast<std::uint8_t>(svc::PcapRecord(frame)[18]), 16);
}

TEST(PcapCapture, PcapGoesWithTheMonitorOnceWithAFileOrStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string pcap;  // empty: none
        std::string error; // empty: accepted
    };
    // The option is tried before and after the slot numbers, and in both the two-word and the "="
    // form. An empty file name is an error, so it cannot be taken for a run without a capture,
    // which also compares as an empty string below.
    const std::vector<Case> cases = {
        {{"--monitor", "--pcap", "out.pcap"}, "out.pcap", ""},
        {{"--monitor", "3", "--pcap", "-"}, "-", ""},
        {{"--monitor", "--pcap=-", "5"}, "-", ""},
        {{"--monitor"}, "", ""},
        {{"--pcap", "out.pcap"}, "", "--pcap goes with --monitor"},
        {{"--status", "--pcap", "out.pcap"}, "", "--pcap goes with --monitor"},
        {{"--monitor", "--pcap", "a", "--pcap", "b"}, "", "--pcap given more than once"},
        {{"--monitor", "--pcap", ""}, "", "--pcap takes a file"},
        {{"--monitor", "--pcap"}, "", "Missing value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"tshb"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const cli::Options got = cli::Parse(argv);
        const std::string which = argv.size() > 1 ? argv[1] + " " + argv.back() : "";
        // A refused command line is checked for its mode and for a part of its message only; what
        // the other options hold after an error is left open.
        if (!c.error.empty()) {
            EXPECT_EQ(got.mode, cli::Mode::kError) << which;
            EXPECT_NE(got.error.find(c.error), std::string::npos) << which << ": " << got.error;
            continue;
        }
        EXPECT_EQ(got.mode, cli::Mode::kMonitor) << which << ": " << got.error;
        EXPECT_EQ(got.pcap.value_or(""), c.pcap) << which;
    }
}

// Null when tshark is not installed. A test must check this and skip before it calls TsharkFields,
// which builds a string from the pointer.
const char* Tshark() {
    return std::filesystem::exists("/usr/bin/tshark") ? "/usr/bin/tshark" : nullptr;
}

std::string Dissector() {
    return std::string(TSHB_SOURCE_DIR) + "/dist/wireshark/tshb.lua";
}

// tshark's fields of every packet of the capture that passes the filter, one line per packet,
// the fields separated by '|'; its stderr goes with it when it fails.
std::string TsharkFields(const std::filesystem::path& capture, const std::string& filter,
                         const std::vector<std::string>& fields) {
    // The command goes through a shell, where single quotes guard the script, the capture and the
    // filter. None of these may hold a single quote themselves; filters use double quotes for
    // their strings.
    std::string command = std::string(Tshark()) + " -n -X lua_script:'" + Dissector() + "' -r '" +
                          capture.string() + "' -T fields -E separator='|'";
    if (!filter.empty())
        command += " -Y '" + filter + "'";
    for (const auto& field : fields)
        command += " -e " + field;
    // The errors go to a file beside the capture, so they cannot mix with the fields on standard
    // output. Each call on the same capture overwrites that file.
    command += " 2>" + capture.string() + ".err";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
            out.append(buf, n);
        // A non-zero status marks the test as failed but does not stop it, so the caller still
        // gets whatever output there was and its own comparison shows as well.
        const int status = ::pclose(pipe);
        if (status != 0)
            ADD_FAILURE() << command << " failed: " << ReadAll(capture.string() + ".err");
    }
    // tshark as root says so on stderr; Lua errors show there as well.
    const std::string err = ReadAll(capture.string() + ".err");
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
    return out;
}

// The result points into bytes and copies nothing, so the vector must live until the record has
// been made from it. The time is fixed because the dissector test does not look at it.
svc::PassedFrame Frame(const Bytes& bytes, int slot, FrameWay way) {
    svc::PassedFrame frame;
    frame.timeUs = 1700000000LL * 1000000;
    frame.slot = slot;
    frame.way = way;
    frame.bytes = bytes.data();
    frame.len = static_cast<int>(bytes.size());
    return frame;
}

// The frames of the codes the hub knows, each with the fields tshark must show for it. Most of
// them a running hub's monitor shows too (below); the link's handshake and the rewritten frames
// are written here by hand.
TEST(PcapCapture, TheDissectorNamesTheFieldsOfTheFramesTheHubKnows) {
    if (Tshark() == nullptr)
        GTEST_SKIP() << "no tshark";
    // One frame, the fields to ask for and the line tshark should print, with the values joined by
    // '|'. A field the frame does not have leaves its place empty, as at the end of "254|239|65|",
    // where the code has no command name.
    struct Case {
        const char* name;
        int slot;
        FrameWay way;
        Bytes bytes;
        std::vector<std::string> fields;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"link greeting",
         3,
         FrameWay::kAppToUnit,
         {0x02, 0x03, 0x11, 0x03},
         {"tshb.address", "tshb.command"},
         "3|link greeting"},
        {"local address",
         3,
         FrameWay::kAppToUnit,
         {0x02, 0x03, 0x27, 0x09, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x03},
         {"tshb.command", "tshb.local_address.length", "tshb.local_address"},
         "local address|9|127.0.0.1"},
        {"unit number query",
         1,
         FrameWay::kAppToUnit,
         {0x02, 0x01, 0x31, 0x03},
         {"tshb.command"},
         "unit number query"},
        {"unit status byte",
         4,
         FrameWay::kUnitToApp,
         {0x02, 0x04, 0x14, 0x30, 0x03},
         {"tshb.command", "tshb.status_byte"},
         "unit status byte|0x30"},
        {"'&' rewritten",
         2,
         FrameWay::kAppToUnit,
         {0x02, 0x02, 0x26, 0x11, 0x22, 0x64, 0x1F, 0x02, 'a', 'b', 0x03},
         {"tshb.byte3", "tshb.byte4", "tshb.data.count", "tshb.data"},
         "0x11|0x22|2|6162"},
        {"'2' with its length byte",
         2,
         FrameWay::kAppToUnit,
         {0x02, 0x02, 0x32, 0x03, 'x', 'y', 'z', 0x03},
         {"tshb.command", "tshb.data.count", "tshb.data"},
         "length-byte frame|3|78797a"},
        {"suspend slot 5",
         FrameTap::kHubItself,
         FrameWay::kAppToHub,
         {0x02, 0x8A, 0x2C, 0x05, 0x03},
         {"tshb.slot", "tshb.address", "tshb.command", "tshb.target_slot"},
         "255|138|suspend relaying|5"},
        {"standby hub",
         FrameTap::kHubItself,
         FrameWay::kHubReply,
         {0x02, 0x8A, 0x11, 0x8F, 0x03},
         {"tshb.command", "tshb.hub_address"},
         "hub address|0x8f"},
        {"broadcast, a unit's own code",
         FrameTap::kNoSlot,
         FrameWay::kAppToUnit,
         {0x02, 0xEF, 0x41, 0x03},
         {"tshb.slot", "tshb.address", "tshb.code", "tshb.command"},
         "254|239|65|"},
        {"HB7000 poll",
         16,
         FrameWay::kHubPoll,
         {0x02, 0x8A, 0x2A, 0x03},
         {"tshb.slot", "tshb.way", "tshb.command"},
         "16|4|state poll"},
    };
    // The process number in the name keeps test processes that run at the same time out of each
    // other's captures.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tshb-pcap-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        const auto capture = dir / (std::string("case.pcap"));
        {
            // The inner block closes the stream before tshark opens the file; otherwise the record
            // could still sit in the stream's buffer. Truncating leaves one packet per case,
            // though the name is reused.
            std::ofstream out(capture, std::ios::binary | std::ios::trunc);
            out << svc::PcapFileHeader() << svc::PcapRecord(Frame(c.bytes, c.slot, c.way));
        }
        std::string got = TsharkFields(capture, "", c.fields);
        if (!got.empty() && got.back() == '\n')
            got.pop_back();
        EXPECT_EQ(got, c.expected) << c.name;
    }
    std::filesystem::remove_all(dir);
}

// The capture of a running hub: a headless tshb in a test host of its own with one simulated
// unit in slot 1, `tshb --monitor --pcap FILE` beside it, an application that sends hub
// commands, a frame for the unit and a file request.
class PcapProgramTest : public ::testing::Test {
protected:
    void SetUp() override { MakeTestHost(m_ns); }

    // The monitor is a client of the hub and ends first. The namespace goes last, as the processes
    // run inside it and the unit listens on an address of it. The checks cover a test that
    // returned before it started anything.
    void TearDown() override {
        if (m_monitor)
            m_monitor->Stop();
        if (m_hub)
            m_hub->Stop();
        m_monitor.reset();
        m_hub.reset();
        m_unit.reset();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }

    // Searches both files from their beginning each time, so a text that was already logged
    // matches at once. Wait for a line that has not occurred yet in the run.
    bool WaitForLog(const std::string& text) const {
        return WaitUntil(
            [&] {
                return ReadAll(m_home.LogFile()).find(text) != std::string::npos ||
                       ReadAll(m_home.Dir() / "hub-stderr").find(text) != std::string::npos;
            },
            kBound);
    }

    ProgramHome m_home{"tshb-pcap"};
    std::unique_ptr<NetNs> m_ns;
    std::unique_ptr<rusim::UnitSim> m_unit;
    std::shared_ptr<NetNs::Process> m_hub;
    std::shared_ptr<NetNs::Process> m_monitor;
};

TEST_F(PcapProgramTest, TsharkReadsTheFramesOfARunningHubFromItsCapture) {
    if (!m_ns)
        return;
    if (Tshark() == nullptr)
        GTEST_SKIP() << "no tshark";
    const std::string unitAddress = m_ns->AddressAt(11);
    // The address must exist on the host end before the simulated unit starts on it. The settings
    // then name the same address for slot 1, and the hub reads them when it starts, so they are
    // written before that.
    ASSERT_TRUE(m_ns->AddHostAddress(unitAddress));
    rusim::UnitConfig config;
    config.address = unitAddress;
    config.unitNumber = 1;
    config.echo = true;
    m_unit = std::make_unique<rusim::UnitSim>(config);
    ASSERT_TRUE(m_unit->Start());
    m_home.WriteSettings({"\"Log\"=dword:00000001", "\"RU1\"=\"" + unitAddress + "\""});

    NetNs::ExecOptions options = m_home.ExecOptions();
    options.stderrFile = m_home.Dir() / "hub-stderr";
    options.stdoutFile = m_home.Dir() / "hub-stdout";
    m_hub = m_ns->Exec({Program(), "--headless"}, options);
    ASSERT_NE(m_hub, nullptr);
    ASSERT_TRUE(WaitForLog("Address:#01 Connected"));
    ASSERT_TRUE(m_unit->WaitForConnection(5s));
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection"));

    const auto capture = m_home.Dir() / "hub.pcap";
    NetNs::ExecOptions monitorOptions;
    monitorOptions.workingDirectory = m_home.Dir();
    monitorOptions.environment = m_home.Environment();
    monitorOptions.stdoutFile = m_home.Dir() / "monitor-out";
    monitorOptions.stderrFile = m_home.Dir() / "monitor-err";
    m_monitor = m_ns->Exec({Program(), "--monitor", "--pcap", capture.string()}, monitorOptions);
    ASSERT_NE(m_monitor, nullptr);
    // The monitor prints this line once it is watching. A frame sent earlier might pass
    // unrecorded, and the exact size and packet counts below would not hold.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadAll(m_home.Dir() / "monitor-err") ==
               "tshb: monitoring every slot; Ctrl-C ends\n";
    })) << ReadAll(m_home.Dir() / "monitor-err");

    // Each packet is in the file as soon as its frame has passed, while the monitor runs on.
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(app.Read(5), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    // The file header of 24 bytes, two packet headers of 16, the 4-byte query and the 5-byte
    // reply, each with its four bytes in front: 24 + 32 + 8 + 9 = 73.
    const std::size_t twoPackets = 24 + 2 * 16 + 8 + 9;
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(capture).size() == twoPackets; }, kBound))
        << ReadAll(capture).size();

    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x2A, 0x03}));
    EXPECT_EQ(app.Read(21).size(), 21u);
    ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
    // The simulated unit echoes the frame inside one of code 0x1B: four bytes in front, the last
    // of them the length 4, then the frame as sent and a closing 0x03, which makes 9.
    EXPECT_EQ(app.Read(9), (Bytes{0x02, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x41, 0x03, 0x03}));
    const auto file = m_home.Work() / "logo.bin";
    {
        // The block closes the file before its name is sent, so that all 2500 bytes are there when
        // the hub opens it.
        std::ofstream out(file, std::ios::binary);
        out << std::string(2500, 'x');
    }
    Bytes request{0x02, 0x01, 0x28};
    const std::string name = file.string();
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0x03);
    ASSERT_TRUE(app.Send(request));
    // The file-sent frame follows the file's end frame.
    const Bytes sent{0x02, 0x01, 0x29, 0x03};
    Bytes received;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Short reads are added up and the whole of it is searched each time, since the echoes
            // of file frames come in between and the marker may be split over two reads.
            const Bytes more = app.Read(1, 100ms);
            received.insert(received.end(), more.begin(), more.end());
            return std::search(received.begin(), received.end(), sent.begin(), sent.end()) !=
                   received.end();
        },
        kBound));
    // Five file frames and the echo of the header: up to then, at least 12 packets.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Frame numbers come one to a line, so the line breaks on both sides match packet 12
            // itself and not a longer number. The twelve are two exchanges with the hub, four
            // packets, the unit's frame and its echo, five file frames and one more echo.
            return TsharkFields(capture, "", {"frame.number"}).find("\n12\n") != std::string::npos;
        },
        kBound));
    // The monitor is ended and waited for before the comparisons, so that the capture no longer
    // grows between one tshark run and the next.
    ASSERT_TRUE(m_monitor->Kill(SIGINT));
    m_monitor->Wait(kBound);
    m_monitor.reset();

    // Slot 255 is the hub itself, so these are the two hub commands and their replies in order:
    // way 2 is the application's query, way 3 the hub's answer. The codes are decimal here, so the
    // 0x43 sent above shows as 67.
    EXPECT_EQ(TsharkFields(capture, "tshb.slot == 255",
                           {"tshb.way", "tshb.address", "tshb.code", "tshb.command",
                            "tshb.hub_address", "tshb.length"}),
              "2|138|67|hub address query||4\n"
              "3|138|17|hub address|0x80|5\n"
              "2|138|42|state poll||4\n"
              "3|138|16|unit state table||21\n");
    // The state table's sixteen states, unit 1 connected and relaying.
    EXPECT_EQ(TsharkFields(capture, "tshb.command == \"unit state table\"", {"tshb.unit_state"}),
              "16,48,16,16,16,16,16,16,16,16,16,16,16,16,16,16\n");
    // The relayed frame comes first, then the file as the hub cuts it: 1024 + 1024 + 452 = 2500
    // bytes. Each data frame is 6 bytes longer than its data, hence 1030 and 458.
    EXPECT_EQ(TsharkFields(capture, "tshb.slot == 1 && tshb.way == 0",
                           {"tshb.address", "tshb.code", "tshb.command", "tshb.file.name",
                            "tshb.file.length", "tshb.data.count", "tshb.length"}),
              "1|65|||||4\n"
              "1|35|file header|logo.bin|2500||16\n"
              "1|36|file data|||1024|1030\n"
              "1|36|file data|||1024|1030\n"
              "1|36|file data|||452|458\n"
              "1|37|file end||||4\n");
    const std::string fromUnit =
        TsharkFields(capture, "tshb.slot == 1 && tshb.way == 1", {"tshb.address", "tshb.code"});
    // Ten characters are two lines of "1|27": the echo of the relayed frame and that of the file
    // header. How many further echoes got into the capture before the monitor ended depends on
    // timing, so the rest is not compared.
    EXPECT_EQ(fromUnit.substr(0, 10), "1|27\n1|27\n") << fromUnit;
    // With the capture going to a file, the monitor writes no lines to standard output.
    EXPECT_EQ(ReadAll(m_home.Dir() / "monitor-out"), "");
}

} // namespace
} // namespace tshb::test
