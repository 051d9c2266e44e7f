// The simulated RU units and HB7000 over real loopback TCP, with a plain blocking client in the
// hub's place. Every test listens on its own 127.0.2.x address (any free port), so the tests can
// run in parallel.
#include "tcp_client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <rusim/simulator.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rusim::test::TcpClient;
using Bytes = std::vector<std::uint8_t>;

// Upper bound for waits that are expected to succeed. TcpClient::Read returns as soon as its byte
// count is reached, so a passing test does not spend this time.
constexpr auto kWait = 3s;

// Runs of spaces between the bytes are accepted, which the table frames in the HubSim tests use to
// set off header, entries and ETX.
Bytes B(std::string_view hex) {
    return rusim::ParseHex(hex).value();
}

// The hub's handshake on a unit link of slot s, with the hub's address text on that link.
Bytes Handshake(std::uint8_t slot, std::string_view hubAddress) {
    // The greeting must come first and the local address frame last: a unit with autoStatus sends
    // its status right after the latter.
    Bytes bytes = proto::LinkGreeting(slot);
    const Bytes local = proto::LocalAddress(slot, hubAddress);
    bytes.insert(bytes.end(), local.begin(), local.end());
    return bytes;
}

// Builds the echo a peer should send: 02, unit, 1B, length of the inner frame, the frame
// unchanged, 03. For unit 6, 02 06 41 03 becomes 02 06 1B 04 02 06 41 03 03, so an echo is 5 bytes
// longer than its frame. The length is a single byte, so 255 is the longest frame this can
// describe; 256 would be cast to 0.
Bytes EchoOf(std::uint8_t unit, const Bytes& frame) {
    Bytes echo{0x02, unit, 0x1B, static_cast<std::uint8_t>(frame.size())};
    echo.insert(echo.end(), frame.begin(), frame.end());
    echo.push_back(0x03);
    return echo;
}

// A frame of code 15 ("5 + byte 3") with exactly the given length (5..260).
Bytes CountedFrame(std::uint8_t address, std::size_t length) {
    // Byte 3 counts what lies between the 4-byte head and the ETX, so length 5 gives 0 and length
    // 260 gives 255. A length outside that range would wrap in the cast and no longer match the
    // frame.
    Bytes frame{0x02, address, 0x0F, static_cast<std::uint8_t>(length - 5)};
    // Padding to length - 1 leaves room for the ETX. The filler 55 differs from 02 and 03, so a
    // frame that was cut or mixed with another shows up in a comparison.
    frame.resize(length - 1, 0x55);
    frame.push_back(0x03);
    return frame;
}

// Port 0 lets the system pick a free port, which the tests read back through Port(). A failed
// start is recorded with EXPECT and does not end the test, so the caller still gets a unit object.
std::unique_ptr<rusim::UnitSim> StartedUnit(std::string address, std::uint8_t number,
                                            bool echo = false, bool autoStatus = false,
                                            std::uint8_t status = 0x30) {
    auto unit = std::make_unique<rusim::UnitSim>(rusim::UnitConfig{.address = std::move(address),
                                                                   .port = 0,
                                                                   .unitNumber = number,
                                                                   .status = status,
                                                                   .echo = echo,
                                                                   .autoStatus = autoStatus});
    EXPECT_TRUE(unit->Start());
    return unit;
}

// Same contract as StartedUnit: a free port, and a failed start is reported but the object is
// still returned.
std::unique_ptr<rusim::HubSim> StartedHub(std::string address, bool echo = false) {
    auto hub = std::make_unique<rusim::HubSim>(
        rusim::HubConfig{.address = std::move(address), .port = 0, .echo = echo});
    EXPECT_TRUE(hub->Start());
    return hub;
}

// connect() can complete in the kernel's backlog before the peer has accepted, so this also waits
// until the peer reports the connection. Without that, a Send or SendStatus on the peer right
// afterwards could fail. Tests that connect a second client beside a live one wait on the accept
// count instead.
TcpClient ConnectTo(const rusim::Peer& peer) {
    TcpClient client = TcpClient::Connect(peer.Address(), peer.Port());
    EXPECT_TRUE(client.IsConnected()) << peer.Name() << " errno " << client.Error();
    EXPECT_TRUE(peer.WaitForConnection(kWait));
    return client;
}

// ---------------------------------------------------------------------------------------------
// RU unit: the scan exchange and the status frame

TEST(UnitSim, AnswersTheUnitNumberQueryWithItsOwnNumberWhateverTheAddressByte) {
    struct Case {
        std::uint8_t unitNumber;
        std::uint8_t queryAddress;
    };
    // The query's address byte differs from the unit number in every case, so an answer that
    // merely copied the query would fail. Unit 22 shows that numbers above 15 are answered too.
    const Case cases[] = {{0, 0x01}, {7, 0x01}, {15, 0x00}, {3, 0x0C}, {22, 0x01}};
    int host = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << int(c.unitNumber));
        auto unit = StartedUnit("127.0.2." + std::to_string(host++), c.unitNumber);
        TcpClient hub = ConnectTo(*unit);
        ASSERT_TRUE(hub.Send(Bytes{0x02, c.queryAddress, 0x31, 0x03}));
        EXPECT_EQ(hub.Read(4, kWait), (Bytes{0x02, c.unitNumber, 0x31, 0x03}));
    }
}

TEST(UnitSim, FollowsTheAutomaticScanExchangeAndSaysNothingElse) {
    // The scan sends its local address frame with address byte 01, the query, then the link
    // greeting and the query again, and reads byte 1 of what came back.
    auto unit = StartedUnit("127.0.2.10", 9);
    TcpClient scan = ConnectTo(*unit);
    Bytes exchange = proto::LocalAddress(0x01, "127.0.2.99");
    for (const Bytes& f :
         {proto::UnitNumberQuery(), proto::LinkGreeting(0x01), proto::UnitNumberQuery()}) {
        exchange.insert(exchange.end(), f.begin(), f.end());
    }
    // All four frames leave in one send, so the unit has to split them out of the byte stream
    // itself.
    ASSERT_TRUE(scan.Send(exchange));
    EXPECT_EQ(scan.Read(8, kWait), B("02 09 31 03 02 09 31 03"));
    // Nothing was sent for the greeting or the local address frame: the next bytes are the
    // answer to the next query.
    ASSERT_TRUE(scan.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(scan.Read(4, kWait), B("02 09 31 03"));
}

TEST(UnitSim, LeavesTheFirstNumberQueriesOfEachConnectionUnanswered) {
    // Two queries per connection stay unanswered and the third is answered. Running the sequence
    // twice shows that the count starts again with each connection.
    rusim::UnitSim unit(rusim::UnitConfig{
        .address = "127.0.2.11", .port = 0, .unitNumber = 6, .unansweredNumberQueries = 2});
    ASSERT_TRUE(unit.Start());
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        TcpClient scan = TcpClient::Connect(unit.Address(), unit.Port());
        ASSERT_TRUE(scan.IsConnected());
        // Waits on the accept count, not on the connection state, so that the second pass is sure
        // to mean the second connection.
        ASSERT_TRUE(unit.WaitForAcceptCount(connection, kWait));
        for (int query = 0; query < 2; ++query)
            ASSERT_TRUE(scan.Send(proto::UnitNumberQuery()));
        // The frame count runs on across connections and each pass sends three queries. Before the
        // third query it is 2 in the first pass (3 * 1 - 1) and 5 in the second (3 * 2 - 1).
        ASSERT_TRUE(unit.WaitForFrames(static_cast<std::size_t>(3 * connection - 1), kWait));
        // Silence can only be shown by letting the timeout run out, hence the short 200 ms. It
        // means something because the unit is already known to have received both queries.
        EXPECT_TRUE(scan.Read(1, 200ms).empty());
        ASSERT_TRUE(scan.Send(proto::UnitNumberQuery()));
        EXPECT_EQ(scan.Read(4, kWait), B("02 06 31 03"));
        scan.Close();
        // The unit must have noticed the close before the next pass connects, or that connect
        // would be a replacement of a live connection.
        ASSERT_TRUE(unit.WaitForDisconnection(kWait));
    }
}

TEST(UnitSim, SendsItsStatusFrameOnRequestOrRightAfterTheLocalAddressFrame) {
    struct Case {
        const char* name;
        bool autoStatus;
        Bytes firstBytes; // after the link handshake and a unit number query
    };
    // The query sent after the handshake acts as a marker. With autoStatus the 5-byte status frame
    // arrives ahead of its answer; without it the answer comes first, which proves that no status
    // was sent.
    const Case cases[] = {
        {"on request only", false, B("02 04 31 03")},
        {"automatically", true, B("02 04 14 41 03 02 04 31 03")},
    };
    int host = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = StartedUnit("127.0.2." + std::to_string(host++), 4, false, c.autoStatus, 0x41);
        TcpClient hub = ConnectTo(*unit);
        ASSERT_TRUE(hub.Send(Handshake(4, "127.0.0.1")));
        ASSERT_TRUE(hub.Send(proto::UnitNumberQuery()));
        EXPECT_EQ(hub.Read(c.firstBytes.size(), kWait), c.firstBytes);

        // SendStatus uses the status byte as it is at the call: 7E now, in place of the 41 the
        // unit was configured with.
        unit->SetStatus(0x7E);
        EXPECT_TRUE(unit->SendStatus());
        EXPECT_EQ(hub.Read(5, kWait), B("02 04 14 7E 03"));
    }
}

TEST(UnitSim, SendStatusWithoutAConnectionFails) {
    auto unit = StartedUnit("127.0.2.25", 1);
    // Checked twice, on a running unit that no client has joined and again after Stop(): both
    // report false.
    EXPECT_FALSE(unit->SendStatus());
    unit->Stop();
    EXPECT_FALSE(unit->SendStatus());
}

// ---------------------------------------------------------------------------------------------
// Echo mode

TEST(UnitSim, EchoesEveryFrameButTheHandshakeAndScanCodesInACode27Wrapper) {
    auto unit = StartedUnit("127.0.2.30", 6, /*echo=*/true);
    TcpClient hub = ConnectTo(*unit);
    struct Case {
        const char* name;
        Bytes frame;
        bool echoed;
    };
    // Frame ends have to come from the counts, not from a search for 03. In the file data frame 00
    // 03 announces the three bytes 41 03 42, so the 03 among them is data. The frame for slot 0B
    // keeps that address inside, while the wrapper around it carries the unit's own number 6.
    const Case cases[] = {
        {"plain 4-byte frame", B("02 06 41 03"), true},
        {"frame for another slot keeps its bytes", B("02 0B 05 07 03"), true},
        {"file data frame", B("02 06 24 00 03 41 03 42 03"), true},
        {"rewritten '2' frame", B("02 06 32 03 41 42 43 03"), true},
        {"wrapped '&' frame with ETX in its data", B("02 06 26 10 20 64 1F 02 03 03 03"), true},
        {"255 bytes", CountedFrame(6, 255), true},
        {"256 bytes: too long for the count byte", CountedFrame(6, 256), false},
        {"link greeting", B("02 06 11 03"), false},
        {"local address", proto::LocalAddress(6, "127.0.0.1"), false},
    };
    // All cases share one connection, so a stray or missing echo would also shift what the
    // following cases read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hub.Send(c.frame));
        // A marker frame behind it: what arrives first tells whether the frame was echoed.
        const Bytes marker = B("02 06 7A 03");
        ASSERT_TRUE(hub.Send(marker));
        // When no echo is due, only the marker's 9-byte echo is expected, and an unwanted echo
        // would arrive before it and break the comparison.
        Bytes expected = c.echoed ? EchoOf(6, c.frame) : Bytes{};
        const Bytes markerEcho = EchoOf(6, marker);
        expected.insert(expected.end(), markerEcho.begin(), markerEcho.end());
        EXPECT_EQ(hub.Read(expected.size(), kWait), expected);
    }
}

TEST(UnitSim, EchoesAFrameOnceItsLastByteHasArrivedAndDropsOneWithoutETX) {
    auto unit = StartedUnit("127.0.2.31", 2, /*echo=*/true);
    TcpClient hub = ConnectTo(*unit);
    // The count 00 02 makes this 8 bytes: 5 of head, 2 of data and the ETX. Ending it at the first
    // 03 would give a 6-byte frame and leave two stray bytes.
    const Bytes frame = B("02 02 24 00 02 03 03 03"); // '$' with the data bytes 03 03
    // One byte per send works here because TcpClient sets TCP_NODELAY; otherwise the kernel could
    // hold small segments back and join them.
    for (std::uint8_t b : frame) {
        ASSERT_TRUE(hub.Send(Bytes{b}));
        std::this_thread::sleep_for(2ms); // separate receives on the unit's side
    }
    // 02 02 63 07 is a 4-byte frame whose last byte is not ETX: dropped, and the frame behind
    // it is still taken.
    ASSERT_TRUE(hub.Send(B("02 02 63 07 02 02 41 03")));
    Bytes expected = EchoOf(2, frame);
    const Bytes second = EchoOf(2, B("02 02 41 03"));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(hub.Read(expected.size(), kWait), expected);
    // The echo leaves before the frame is counted as received.
    ASSERT_TRUE(unit->WaitForFrames(2, kWait));
    // The dropped 02 02 63 07 is missing from the list as well, so ReceivedFrames holds just the
    // frames that ended in ETX.
    EXPECT_EQ(unit->ReceivedFrames(), (std::vector<Bytes>{frame, B("02 02 41 03")}));
}

TEST(UnitSim, EchoModeCanBeSwitchedWhileConnected) {
    auto unit = StartedUnit("127.0.2.32", 3);
    TcpClient hub = ConnectTo(*unit);
    ASSERT_TRUE(hub.Send(B("02 03 41 03")));
    // The first frame must be taken before echo goes on. Without this wait it could be handled
    // after the switch and be echoed.
    ASSERT_TRUE(unit->WaitForFrames(1, kWait));
    unit->SetEcho(true);
    ASSERT_TRUE(hub.Send(B("02 03 42 03")));
    // The first bytes to arrive belong to the second frame, which also shows that the one sent
    // before the switch got no echo.
    EXPECT_EQ(hub.Read(9, kWait), EchoOf(3, B("02 03 42 03")));
    unit->SetEcho(false);
    ASSERT_TRUE(hub.Send(B("02 03 43 03")));
    // The query is answered with echo on or off, so it serves as the marker: its answer arriving
    // first means that 02 03 43 03 was not echoed.
    ASSERT_TRUE(hub.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(hub.Read(4, kWait), B("02 03 31 03"));
}

// ---------------------------------------------------------------------------------------------
// HB7000

TEST(HubSim, AnswersTheStateAndStatusPollsWithItsTablesByteForByte) {
    auto hb = StartedHub("127.0.2.40");
    TcpClient hub = ConnectTo(*hb);

    // Two polls in one send are answered in the order asked. The state table is 21 bytes (4 head,
    // 16 entries, ETX) and the status table 20 (3 head, 16 entries, ETX). Untouched entries are 10
    // for states and 00 for status bytes.
    ASSERT_TRUE(hub.Send(B("02 8A 2A 03 02 8A 30 03")));
    EXPECT_EQ(hub.Read(21, kWait), B("02 8A 10 10  10 10 10 10 10 10 10 10 "
                                     "10 10 10 10 10 10 10 10  03"));
    EXPECT_EQ(hub.Read(20, kWait), B("02 8A 14  00 00 00 00 00 00 00 00 "
                                     "00 00 00 00 00 00 00 00  03"));

    // Entries are indexed by unit number 0 to 15, and both ends are set to catch an offset by one.
    // The calls with 16 and -1 must leave the tables as they are, which the full-frame comparisons
    // below would reveal.
    hb->SetUnitState(0, 0x30);
    hb->SetUnitState(3, 0x30);
    hb->SetUnitState(15, 0x50);
    hb->SetUnitState(16, 0x30); // no such unit: ignored
    hb->SetStatusByte(2, 0x07);
    hb->SetStatusByte(15, 0xFF);
    hb->SetStatusByte(-1, 0x01);
    ASSERT_TRUE(hub.Send(proto::HubStatePoll()));
    EXPECT_EQ(hub.Read(21, kWait), B("02 8A 10 10  30 10 10 30 10 10 10 10 "
                                     "10 10 10 10 10 10 10 50  03"));
    ASSERT_TRUE(hub.Send(proto::HubStatusPoll()));
    EXPECT_EQ(hub.Read(20, kWait), B("02 8A 14  00 00 07 00 00 00 00 00 "
                                     "00 00 00 00 00 00 00 FF  03"));

    // Unasked, as the HB7000 may send them at any time.
    EXPECT_TRUE(hb->SendStatusTable());
    EXPECT_EQ(hub.Read(20, kWait), hb->StatusTableFrame());
}

TEST(HubSim, EchoesFramesForUnitsBehindItWithTheirUnitNumber) {
    auto hb = StartedHub("127.0.2.41", /*echo=*/true);
    TcpClient hub = ConnectTo(*hb);
    struct Case {
        const char* name;
        Bytes frame;
        bool echoed;
    };
    // Only addresses 00 to 0F count as units here. 10 is the first value past the range, and
    // frames addressed to 8A itself are not echoed.
    const Case cases[] = {
        {"unit 0", B("02 00 41 03"), true},
        {"unit 7", B("02 07 05 09 03"), true},
        {"unit 15", B("02 0F 41 03"), true},
        {"slot 16 is no unit", B("02 10 41 03"), false},
        {"broadcast address", B("02 EF 41 03"), false},
        {"hub command ','", B("02 8A 2C 05 03"), false},
        {"hub command '+'", B("02 8A 2B 03"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hub.Send(c.frame));
        ASSERT_TRUE(hub.Send(B("02 05 7A 03"))); // marker, echoed as unit 5
        // Unlike a unit, which wraps with its own number, the hub wraps with the address byte of
        // the frame: 02 0F 41 03 comes back inside 02 0F 1B 04 ... 03.
        Bytes expected = c.echoed ? EchoOf(c.frame[1], c.frame) : Bytes{};
        const Bytes marker = EchoOf(5, B("02 05 7A 03"));
        expected.insert(expected.end(), marker.begin(), marker.end());
        EXPECT_EQ(hub.Read(expected.size(), kWait), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Recording

TEST(Recorder, WritesOneTimestampedHexLinePerReceiveForEveryPeerThatSharesIt) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("rusim_record_" + std::to_string(::getpid()) + ".txt");
    // Both peers get this one recorder, so their lines end up mixed in a single file and are told
    // apart by the peer name in each line.
    auto recorder = std::make_shared<rusim::Recorder>(path);
    ASSERT_TRUE(recorder->IsOpen());
    rusim::UnitSim unit(
        {.address = "127.0.2.50", .port = 0, .unitNumber = 12, .recorder = recorder});
    rusim::HubSim hb({.address = "127.0.2.51", .port = 0, .recorder = recorder});
    ASSERT_TRUE(unit.Start());
    ASSERT_TRUE(hb.Start());
    TcpClient toUnit = ConnectTo(unit);
    TcpClient toHb = ConnectTo(hb);

    const Bytes unitBytes = Handshake(12, "127.0.0.1");
    ASSERT_TRUE(toUnit.Send(unitBytes));
    ASSERT_TRUE(toHb.Send(proto::HubStatePoll()));
    ASSERT_TRUE(unit.WaitForReceived(unitBytes.size(), kWait));
    ASSERT_TRUE(hb.WaitForReceived(4, kWait));
    EXPECT_EQ(unit.Received(), unitBytes);
    EXPECT_EQ(hb.Received(), B("02 8A 2A 03"));
    // The handshake is two frames, the greeting and the local address, even if both came in with
    // one receive.
    ASSERT_EQ(unit.ReceivedFrames().size(), 2u);
    EXPECT_EQ(unit.ReceivedFrames()[1], proto::LocalAddress(12, "127.0.0.1"));
    // Both peers stop before the file is opened for reading, so no further receive can add a line
    // while it is checked.
    unit.Stop();
    hb.Stop();
    recorder.reset();

    std::ifstream in(path);
    // Groups 1 to 3 are hour, minute and second, 4 is the peer name and 5 the hex bytes. The
    // pattern admits hours up to 99, so the loop checks the upper limit of the hour separately.
    const std::regex lineFormat(
        R"(^(\d\d):([0-5]\d):([0-5]\d)\.\d\d\d (\S+) ((?:[0-9A-F]{2} )*[0-9A-F]{2})$)");
    std::map<std::string, std::string> hexByPeer;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, lineFormat)) << line;
        EXPECT_LT(std::stoi(m[1]), 24);
        // TCP may deliver one send in several receives, and each gets its own line. Joining the
        // pieces per peer with a space makes the comparison independent of where the stream was
        // split.
        std::string& hex = hexByPeer[m[4]];
        hex += (hex.empty() ? "" : " ") + m[5].str();
    }
    // At least one line per peer; more are allowed because of such splits.
    EXPECT_GE(lines, 2);
    EXPECT_EQ(hexByPeer["unit12"], rusim::ToHex(unitBytes));
    EXPECT_EQ(hexByPeer["hb7000"], "02 8A 2A 03");
    // Indexing the map creates missing entries, so the two lookups above cannot make the size
    // smaller than 2. A third entry would mean a line under an unexpected peer name.
    EXPECT_EQ(hexByPeer.size(), 2u);
    std::filesystem::remove(path);
}

TEST(Recorder, FormatsTheTimeOfDayWithMilliseconds) {
    // 5 March 2024, 09:07:03 local time: tm_year counts from 1900 and tm_mon from 0. With tm_isdst
    // at -1, mktime works out daylight saving itself. Since the time goes in as local time, the
    // expected text holds in whatever time zone the test runs.
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 9;
    local.tm_min = 7;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    // 45 ms has to be padded to three digits, .045; printed as .45 it would read as 450 ms.
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 45ms;
    EXPECT_EQ(rusim::Recorder::FormatLine(when, "unit3", B("02 03 41 03")),
              "09:07:03.045 unit3 02 03 41 03");
}

TEST(Peer, ClearReceivedForgetsBytesAndFramesButKeepsTheConnection) {
    auto unit = StartedUnit("127.0.2.52", 1);
    TcpClient hub = ConnectTo(*unit);
    // One whole frame plus the first two bytes of the next. Waiting for all 6 bytes ensures that
    // the half frame is already held when the record is cleared.
    ASSERT_TRUE(hub.Send(B("02 01 41 03 02 01")));
    ASSERT_TRUE(unit->WaitForReceived(6, kWait));
    unit->ClearReceived();
    EXPECT_TRUE(unit->Received().empty());
    EXPECT_EQ(unit->ReceivedFrameCount(), 0u);
    // The half frame stays in the connection's assembly and completes with the next bytes.
    ASSERT_TRUE(hub.Send(B("42 03")));
    ASSERT_TRUE(unit->WaitForFrames(1, kWait));
    EXPECT_EQ(unit->ReceivedFrames(), std::vector<Bytes>{B("02 01 42 03")});
    // The byte record restarts at the clear and holds just the two new bytes, although the frame
    // they complete is listed whole, with its 02 01 from before.
    EXPECT_EQ(unit->Received(), B("42 03"));
    EXPECT_TRUE(unit->IsConnected());
}

// ---------------------------------------------------------------------------------------------
// Scripting: refuse, restart, silent, connection replacement, close, send

TEST(Peer, RefusesConnectsWhileRefusingOrStoppedAndAcceptsAgainOnTheSamePort) {
    auto unit = StartedUnit("127.0.2.60", 5);
    // Kept because port 0 was configured: the later connects and the check after Restart() need
    // the port that was actually assigned.
    const std::uint16_t port = unit->Port();
    TcpClient first = ConnectTo(*unit);

    ASSERT_TRUE(unit->SetRefusing(true));
    EXPECT_TRUE(unit->IsRefusing());
    EXPECT_EQ(TcpClient::Connect("127.0.2.60", port).Error(), ECONNREFUSED);
    // The connection that was up stays up and is still answered.
    ASSERT_TRUE(first.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(first.Read(4, kWait), B("02 05 31 03"));

    ASSERT_TRUE(unit->SetRefusing(false));
    EXPECT_FALSE(unit->IsRefusing());
    TcpClient second = TcpClient::Connect("127.0.2.60", port);
    EXPECT_TRUE(second.IsConnected());
    // The client's connect alone does not show that the unit has taken it. Only after the second
    // accept is second known to be the current connection.
    ASSERT_TRUE(unit->WaitForAcceptCount(2, kWait));

    ASSERT_TRUE(second.Send(B("02 05 41 03")));
    // The count covers both connections: 4 bytes from first's query and 4 from second's frame.
    ASSERT_TRUE(unit->WaitForReceived(8, kWait));
    unit->Stop();
    EXPECT_FALSE(unit->IsRunning());
    EXPECT_FALSE(unit->IsConnected());
    EXPECT_TRUE(second.WaitForEnd(kWait));
    EXPECT_EQ(TcpClient::Connect("127.0.2.60", port).Error(), ECONNREFUSED);
    EXPECT_FALSE(unit->SetRefusing(false)); // nothing to do on a stopped peer
    EXPECT_EQ(unit->ReceivedCount(), 8u);   // what was received stays readable

    ASSERT_TRUE(unit->Restart());
    // Restart() has to come back on the port assigned at the first start, not on a newly chosen
    // one, so that a client can reconnect to the address it knows.
    EXPECT_EQ(unit->Port(), port);
    TcpClient third = ConnectTo(*unit);
    ASSERT_TRUE(third.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(third.Read(4, kWait), B("02 05 31 03"));
    // The accept count survives Stop() and Restart(), and the two refused connects are not in it.
    EXPECT_EQ(unit->AcceptCount(), 3);
}

TEST(Peer, StartFailsWhenTheAddressIsTakenOrInvalid) {
    auto first = StartedUnit("127.0.2.61", 0);
    // Uses the port the first unit was really given, so both address and port collide.
    rusim::UnitSim taken({.address = "127.0.2.61", .port = first->Port(), .unitNumber = 1});
    EXPECT_FALSE(taken.Start());
    EXPECT_FALSE(taken.IsRunning());
    // An address with three parts instead of four must make Start() return false.
    rusim::UnitSim bad({.address = "127.0.2", .port = 0, .unitNumber = 1});
    EXPECT_FALSE(bad.Start());
    // Starting a running peer again counts as success, so callers need not check IsRunning()
    // first.
    EXPECT_TRUE(first->Start()); // already running
}

TEST(Peer, SilentPeerRecordsButAnswersNothing) {
    // Echo and automatic status are both on, so the handshake, the query and the plain frame would
    // each bring a reply if the peer were not silent.
    auto unit = StartedUnit("127.0.2.62", 8, /*echo=*/true, /*autoStatus=*/true);
    TcpClient hub = ConnectTo(*unit);
    unit->SetSilent(true);
    const Bytes ignored = Handshake(8, "127.0.0.1");
    ASSERT_TRUE(hub.Send(ignored));
    ASSERT_TRUE(hub.Send(proto::UnitNumberQuery()));
    ASSERT_TRUE(hub.Send(B("02 08 41 03")));
    // Four frames: greeting, local address, query and 02 08 41 03. All must be taken before the
    // silence is lifted, or a late one would be answered and spoil the read below.
    ASSERT_TRUE(unit->WaitForFrames(4, kWait));
    EXPECT_EQ(unit->ReceivedCount(), ignored.size() + 8);

    unit->SetSilent(false);
    ASSERT_TRUE(hub.Send(B("02 08 42 03")));
    // The first bytes back are the answer to the frame sent after the silence.
    EXPECT_EQ(hub.Read(9, kWait), EchoOf(8, B("02 08 42 03")));
    // Explicit sends go out while silent.
    unit->SetSilent(true);
    EXPECT_TRUE(unit->Send(B("02 08 17 03")));
    EXPECT_EQ(hub.Read(4, kWait), B("02 08 17 03"));
}

// A device that hangs with its connection up: nothing is read, so nothing is recorded or
// answered, while its own sends still go out; reading again takes what waited, in order.
TEST(Peer, APeerThatStopsReadingKeepsTheConnectionAndSendsAndReadsWhatWaitedLater) {
    auto unit = StartedUnit("127.0.2.67", 3, /*echo=*/true);
    TcpClient hub = ConnectTo(*unit);
    unit->SetReading(false);
    EXPECT_FALSE(unit->IsReading());
    Bytes waiting;
    for (int i = 0; i < 20; ++i) {
        const Bytes frame = CountedFrame(3, 200);
        waiting.insert(waiting.end(), frame.begin(), frame.end());
    }
    // 20 frames of 200 bytes, 4000 in total, wait in the socket buffers, so this blocking send
    // returns although the unit reads nothing.
    ASSERT_TRUE(hub.Send(waiting));
    EXPECT_TRUE(unit->Send(B("02 03 17 03")));
    EXPECT_EQ(hub.Read(4, kWait), B("02 03 17 03")); // nothing echoed before it
    EXPECT_EQ(unit->ReceivedCount(), 0u);
    EXPECT_TRUE(unit->IsConnected());

    unit->SetReading(true);
    ASSERT_TRUE(unit->WaitForReceived(waiting.size(), kWait));
    EXPECT_EQ(unit->Received(), waiting);
    // Each echo is its 200-byte frame plus 5 bytes of wrapper, which makes 4100 bytes for the 20
    // frames.
    EXPECT_EQ(hub.Read(20 * 205, kWait).size(), 20u * 205); // every frame echoed now
}

// A slow device: at most the paced byte count per read, every byte in the end; a small receive
// buffer and segment size apply to the connections accepted after them.
TEST(Peer, APacedPeerReadsAtMostItsCountPerIntervalAndLosesNothing) {
    auto unit = StartedUnit("127.0.2.68", 4);
    // Both settings must precede ConnectTo, as they do not reach a connection that is already
    // accepted.
    unit->SetReceiveBuffer(4096);
    unit->SetMaxSegment(1460);
    TcpClient hub = ConnectTo(*unit);
    constexpr auto kInterval = 300ms;
    unit->SetReadPace(1024, kInterval);
    // 16 frames of 260 bytes are 4160 bytes. At 1024 per read that takes at least five reads and
    // so four intervals, about 1.2 s, which is why the final wait allows 10 s.
    const Bytes bytes = CountedFrame(4, 260);
    Bytes all;
    for (int i = 0; i < 16; ++i)
        all.insert(all.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(hub.Send(all));
    ASSERT_TRUE(unit->WaitForReceived(1, kWait));
    const auto first = std::chrono::steady_clock::now();
    const std::size_t firstRead = unit->ReceivedCount();
    EXPECT_LE(firstRead, 1024u);
    // Reads are at least an interval apart: until then nothing more is taken.
    if (std::chrono::steady_clock::now() - first < kInterval / 2) {
        // Checked only while less than half the interval has passed, so a test thread that was
        // held up does not fail over a second read that was due by then.
        EXPECT_EQ(unit->ReceivedCount(), firstRead);
    }
    ASSERT_TRUE(unit->WaitForReceived(all.size(), 10s));
    EXPECT_EQ(unit->Received(), all);
    // Reads need not end at frame borders: a full first read of 1024 bytes stops 244 bytes into
    // the fourth frame. All 16 must still be put together.
    EXPECT_EQ(unit->ReceivedFrameCount(), 16u);
}

TEST(Peer, ANewConnectionReplacesTheOldOne) {
    auto hb = StartedHub("127.0.2.63");
    TcpClient old = ConnectTo(*hb);
    TcpClient fresh = TcpClient::Connect(hb->Address(), hb->Port());
    ASSERT_TRUE(fresh.IsConnected());
    // The old connection already makes the hub connected, so only the accept count shows that the
    // new one has been taken.
    ASSERT_TRUE(hb->WaitForAcceptCount(2, kWait));
    EXPECT_TRUE(old.WaitForEnd(kWait));
    EXPECT_TRUE(hb->IsConnected());
    ASSERT_TRUE(fresh.Send(proto::HubStatusPoll()));
    EXPECT_EQ(fresh.Read(20, kWait), hb->StatusTableFrame());

    fresh.Close();
    // After the current client leaves, the hub has no connection at all: the replaced one does not
    // come back, and Send fails.
    EXPECT_TRUE(hb->WaitForDisconnection(kWait));
    EXPECT_EQ(hb->AcceptCount(), 2);
    EXPECT_FALSE(hb->Send(B("02 00 41 03")));
}

TEST(Peer, CloseConnectionWritesWhatWasSentFirst) {
    auto unit = StartedUnit("127.0.2.64", 2);
    TcpClient hub = ConnectTo(*unit);
    EXPECT_TRUE(unit->Send(B("02 02 17 03")));
    // Closing straight after Send must not discard the frame: the client reads all 4 bytes and
    // then sees the end of the stream.
    EXPECT_TRUE(unit->CloseConnection());
    EXPECT_EQ(hub.Read(4, kWait), B("02 02 17 03"));
    EXPECT_TRUE(hub.WaitForEnd(kWait));
    EXPECT_TRUE(unit->WaitForDisconnection(kWait));
    // With the connection gone there is nothing to close, and the call says so with false.
    EXPECT_FALSE(unit->CloseConnection());
    TcpClient again = ConnectTo(*unit); // still listening
    EXPECT_EQ(unit->AcceptCount(), 2);
}

TEST(Peer, SendsFromManyThreadsKeepEachFrameWhole) {
    auto unit = StartedUnit("127.0.2.65", 1);
    TcpClient hub = ConnectTo(*unit);
    constexpr int kThreads = 4;
    constexpr int kFrames = 50;
    {
        // Leaving this block joins the jthreads, so every send has returned before the bytes are
        // read and counted.
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&unit, t] {
                for (int i = 0; i < kFrames; ++i) {
                    // The address byte carries the thread's number and the rest is the same for
                    // all, so byte 1 of a received frame is enough to rebuild what it should look
                    // like.
                    const Bytes frame = CountedFrame(static_cast<std::uint8_t>(t), 40);
                    EXPECT_TRUE(unit->Send(frame));
                }
            });
        }
    }
    const Bytes all = hub.Read(std::size_t{kThreads} * kFrames * 40, kWait);
    ASSERT_EQ(all.size(), std::size_t{kThreads} * kFrames * 40);
    std::map<int, int> perThread;
    for (std::size_t at = 0; at < all.size(); at += 40) {
        const Bytes frame(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + 40));
        // If two sends were interleaved, a head such as 02 01 0F 23 would land among the 55 filler
        // bytes and the comparison would fail. Frames of different threads may alternate in
        // whatever order.
        ASSERT_EQ(frame, CountedFrame(frame[1], 40)) << "at " << at;
        ++perThread[frame[1]];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(perThread[t], kFrames);
    }
}

TEST(Peer, FrameObserverSeesEveryFrameInOrder) {
    auto hb = StartedHub("127.0.2.66");
    std::mutex mutex;
    std::vector<Bytes> seen;
    // The observer can run on the peer's own thread while the test thread goes on, hence the mutex
    // around the shared list.
    hb->SetFrameObserver([&](const proto::Frame& f) {
        std::lock_guard lock(mutex);
        seen.push_back(f);
    });
    TcpClient hub = ConnectTo(*hb);
    ASSERT_TRUE(hub.Send(B("02 8A 2A 03 02 03 41 03 02 8A 2D 04 03")));
    ASSERT_TRUE(hb->WaitForFrames(3, kWait));
    // The observer holds references to mutex and seen, which are declared after hb and therefore
    // destroyed before it. Removing it here keeps the hub from calling into dead objects.
    hb->SetFrameObserver(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Bytes>{B("02 8A 2A 03"), B("02 03 41 03"), B("02 8A 2D 04 03")}));
}

// ---------------------------------------------------------------------------------------------
// Streams

proto::Frame Numbered(int seq) {
    // The sequence number sits in bytes 4 and 5, high byte first: 300 becomes 01 2C. Each frame is
    // 7 bytes, and numbers repeat after 65535.
    return proto::Frame{
        0x02, 0x03, 0x1B, 0x02, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
        0x03};
}

TEST(Peer, StreamSendsExactlyCountFramesInOrderPacedByAbsoluteDeadlines) {
    auto unit = StartedUnit("127.0.2.70", 3);
    TcpClient hub = ConnectTo(*unit);
    constexpr int kCount = 120;
    constexpr double kRate = 2000;
    // Taken before the stream starts, so the measured time can only be longer than the stream
    // itself and the lower bound below stays valid.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(unit->StartStream(kRate, kCount, Numbered));
    const Bytes all = hub.Read(kCount * 7, kWait);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(all.size(), std::size_t{kCount} * 7);
    for (int seq = 0; seq < kCount; ++seq) {
        const Bytes frame(all.begin() + seq * 7, all.begin() + seq * 7 + 7);
        ASSERT_EQ(frame, Numbered(seq));
    }
    ASSERT_TRUE(unit->WaitForStreamEnd(kWait));
    EXPECT_EQ(unit->Stream().sent, kCount);
    EXPECT_FALSE(unit->Stream().running);
    // Frame k is not sent before its deadline k / rate, so the last one cannot come early.
    EXPECT_GE(elapsed, std::chrono::duration<double>((kCount - 1) / kRate));
    // The stream is over: the next bytes are an answer.
    ASSERT_TRUE(hub.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(hub.Read(4, kWait), B("02 03 31 03"));
}

TEST(Peer, StreamEndsAtItsTimeBoundAtStopStreamOrWithTheConnection) {
    auto unit = StartedUnit("127.0.2.71", 3);
    EXPECT_FALSE(unit->StartStream(100, 10, Numbered)); // no connection
    TcpClient hub = ConnectTo(*unit);
    // A rate of 0 and a count of 0 are both refused even with a connection up.
    EXPECT_FALSE(unit->StartStream(0, 10, Numbered));
    EXPECT_FALSE(unit->StartStream(100, 0, Numbered));

    // 1000 frames at 50 per second cannot all go within 100 ms.
    ASSERT_TRUE(unit->StartStream(50, 1000, Numbered, 100ms));
    ASSERT_TRUE(unit->WaitForStreamEnd(kWait));
    // At 50 per second a frame is due every 20 ms, so about five or six fit into 100 ms. The exact
    // number depends on timing; only the bounds are checked, and then that as many frames arrive
    // as were counted.
    const int sent = unit->Stream().sent;
    EXPECT_GE(sent, 1);
    EXPECT_LT(sent, 1000);
    EXPECT_EQ(hub.Read(std::size_t(sent) * 7, kWait).size(), std::size_t(sent) * 7);

    // 1000 frames at 20 per second would take about 50 s, so the stream cannot have finished by
    // itself when StopStream is called.
    ASSERT_TRUE(unit->StartStream(20, 1000, Numbered));
    EXPECT_TRUE(unit->Stream().running);
    unit->StopStream();
    // Checked without a wait: once StopStream returns, the stream must already be reported as
    // ended.
    EXPECT_FALSE(unit->Stream().running);
    EXPECT_LT(unit->Stream().sent, 1000);

    ASSERT_TRUE(unit->StartStream(20, 1000, Numbered));
    hub.Close();
    // Here neither the count nor a time bound can end the stream within kWait, so the closed
    // connection must have done it.
    EXPECT_TRUE(unit->WaitForStreamEnd(kWait));
    EXPECT_LT(unit->Stream().sent, 1000);
}

} // namespace
