// Sending a file from the hub's disk to a unit on request of the application ('(' frames):
// header, data frames of up to 1024 bytes, end frame, then the file-sent frame.
#include "hub/file_to_send.h"
#include "hub/hub_address_frames.h"
#include "hub/hub_fixture.h"
#include "hub/test_frames.h"
#include "platform/stop_context.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<proto::Frame>;
using namespace std::chrono_literals;

bool IsEndFrame(const proto::Frame& f) {
    return f.size() == 4 && f[2] == 0x25;
}

// The data bytes of the '$' frames among the frames.
Bytes DataOf(const Frames& frames) {
    Bytes data;
    for (const auto& f : frames)
        if (f.size() > 6 && f[2] == 0x24)
            data.insert(data.end(), f.begin() + 5, f.end() - 1);
    return data;
}

class FileSendTest : public HubFixture {
protected:
    // Starts the hub with the links of the units added so far up, and an application.
    void StartWithLinks(const std::string& listen, AppClient& app) {
        StartHub(listen);
        HoldSupervision();
        for (auto& [slot, unit] : m_units) {
            ASSERT_TRUE(OpenLink(slot)) << "slot " << slot;
            ASSERT_TRUE(WaitUntil([&] { return unit->ReceivedFrameCount() >= 2; }));
            unit->ClearReceived();
        }
        ASSERT_TRUE(ConnectApp(app));
    }

    // Makes a file of the given length without writing its data (it reads as zero bytes).
    std::filesystem::path SparseFile(const std::filesystem::path& path, off_t size) const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::ftruncate(fd, size), 0) << path;
        ::close(fd);
        return path;
    }

    // Waits until the slot's link has handed everything queued to the unit's connection.
    bool WaitLinkDrained(int slot) {
        return WaitUntil([&] {
            auto link = m_dlg->GetLink(slot);
            return link && link->QueuedBytes() == 0;
        });
    }

    // Waits until the unit holds `count` frames and returns them.
    static Frames FramesOf(rusim::UnitSim& unit, std::size_t count,
                           std::chrono::milliseconds timeout = 5000ms) {
        WaitUntil([&] { return unit.ReceivedFrameCount() >= count; }, timeout);
        return unit.ReceivedFrames();
    }
};

struct FileCase {
    const char* name;
    std::string path; // relative to the hub's working directory, or absolute when it starts '/'
    std::size_t size;
};

TEST_F(FileSendTest, AFileGoesOutAsHeaderDataFramesAndEnd) {
    auto& unit = AddUnit(40, 4);
    AppClient app;
    StartWithLinks("127.0.40.1", app);

    const FileCase cases[] = {
        {"2500 bytes: 1024, 1024, 452", (m_dir / "data" / "logo.bin").string(), 2500},
        {"empty: no data frame", (m_dir / "data" / "empty.bin").string(), 0},
        {"exactly one chunk", (m_dir / "data" / "one.bin").string(), 1024},
        {"one byte over a chunk", (m_dir / "data" / "over.bin").string(), 1025},
        {"relative to the working directory", "rel/short.txt", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = Pattern(c.size);
        WriteFile(c.path[0] == '/' ? std::filesystem::path(c.path) : m_dir / c.path, content);
        const Frames want =
            FileFrames(4, std::filesystem::path(c.path).filename().string(), content);
        unit.ClearReceived();
        ASSERT_TRUE(app.Send(FileRequest(4, c.path)));
        EXPECT_EQ(app.Read(4), FileSent(4));
        EXPECT_EQ(FramesOf(unit, want.size()), want);
    }
    // The header of the 2500-byte file as the units know it.
    EXPECT_EQ(FileFrames(4, "logo.bin", Pattern(2500))[0],
              (proto::Frame{0x02, 0x04, 0x23, 0x00, 0x09, 0xC4, 0x08, 'l', 'o', 'g', 'o', '.', 'b',
                            'i', 'n', 0x03}));
}

TEST_F(FileSendTest, AFileThatCannotBeOpenedSendsNothing) {
    auto& unit = AddUnit(46, 4);
    AppClient app;
    StartWithLinks("127.0.46.1", app);
    const auto marker = WriteFile(m_dir / "marker.bin", Pattern(3));
    std::filesystem::create_directories(m_dir / "a-folder");

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing", (m_dir / "no-such-file.bin").string()},
        {"a folder", (m_dir / "a-folder").string()},
        {"an empty name", ""},
        // The bytes before the zero name the marker file, which would be opened.
        {"a zero byte in the name", marker.string() + std::string(1, '\0') + ".old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearReceived();
        // The marker file behind it shows that the request was handled and produced nothing.
        ASSERT_TRUE(app.Send(FileRequest(4, c.path)));
        ASSERT_TRUE(app.Send(FileRequest(4, marker.string())));
        EXPECT_EQ(app.Read(4), FileSent(4));
        const Frames want = FileFrames(4, "marker.bin", Pattern(3));
        EXPECT_EQ(FramesOf(unit, want.size()), want);
        EXPECT_TRUE(app.ReadFor(20ms).empty());
    }
}

TEST_F(FileSendTest, AFileLockedByOthersIsSentOnlyWhileTheyShareIt) {
    auto& unit = AddUnit(47, 4);
    AppClient app;
    StartWithLinks("127.0.47.1", app);
    const Bytes content = Pattern(1500);
    const auto path = WriteFile(m_dir / "locked.bin", content);
    const auto marker = WriteFile(m_dir / "marker.bin", Pattern(3));

    const struct {
        const char* name;
        int lock;
        bool sent;
    } cases[] = {
        {"another reader holds a shared lock", LOCK_SH, true},
        {"another program holds an exclusive lock", LOCK_EX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An open file description of its own, as another program would have.
        const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, c.lock | LOCK_NB), 0);
        unit.ClearReceived();
        ASSERT_TRUE(app.Send(FileRequest(4, path.string())));
        ASSERT_TRUE(app.Send(FileRequest(4, marker.string())));
        Frames want = c.sent ? FileFrames(4, "locked.bin", content) : Frames{};
        for (auto& f : FileFrames(4, "marker.bin", Pattern(3)))
            want.push_back(f);
        EXPECT_EQ(FramesOf(unit, want.size()), want);
        Bytes sent = FileSent(4);
        if (c.sent)
            sent.insert(sent.end(), {0x02, 0x04, 0x29, 0x03});
        EXPECT_EQ(app.Read(sent.size()), sent);
        EXPECT_TRUE(app.ReadFor(20ms).empty());
        ::close(holder);
    }
}

TEST(FileToSendLock, AFileSystemWithoutLocksCountsAsUnlocked) {
    const struct {
        int result;
        int error;
        bool send;
    } cases[] = {
        {0, 0, true},             // locked, shared with other readers
        {-1, EWOULDBLOCK, false}, // another program holds it locked for writing
        {-1, ENOLCK, true},       // no lock service (NFS without it)
        {-1, EOPNOTSUPP, true},   // a file system that offers no locks
        {-1, ENOTSUP, true},      // the same, by its other name
        {-1, EBADF, false},       // any other error: not sent
        {-1, EINVAL, false},      // nor here
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaySendAfterSharedLock(c.result, c.error), c.send) << "errno " << c.error;
}

TEST_F(FileSendTest, ABroadcastRequestSendsTheFileToEveryUpSlot) {
    auto& unit1 = AddUnit(42, 1);
    auto& unit6 = AddUnit(42, 6);
    SetUnitAddress(9, "127.0.42.19"); // configured, never up
    AppClient app;
    StartWithLinks("127.0.42.1", app);
    const Bytes content = Pattern(1500);
    const auto path = WriteFile(m_dir / "all.bin", content);

    ASSERT_TRUE(app.Send(FileRequest(0xEF, path.string())));
    // Only the slots whose link took the whole file are told of as sent; the transfers run side
    // by side, so either may end first.
    Bytes sent = FileSent(1);
    for (const auto b : FileSent(6))
        sent.push_back(b);
    Bytes other = FileSent(6);
    for (const auto b : FileSent(1))
        other.push_back(b);
    const Bytes got = app.Read(sent.size());
    EXPECT_TRUE(got == sent || got == other);
    EXPECT_TRUE(app.ReadFor(20ms).empty());
    for (auto* unit : {&unit1, &unit6}) {
        const Frames want = FileFrames(unit->UnitNumber(), "all.bin", content);
        EXPECT_EQ(FramesOf(*unit, want.size()), want) << "slot " << int{unit->UnitNumber()};
    }
}

// A ',' or '-' for a slot acts when the slot's frames before it have gone, as a frame for the
// slot would: behind a running transfer it waits for the file's end frame, so that the unit gets
// the whole file and the application its file-sent frame; the frames behind it then find the
// slot suspended or relaying again. A hub command for no one slot is answered at once meanwhile.
TEST_F(FileSendTest, ASuspensionOrResumptionWaitsForTheSlotsFile) {
    auto& unit = AddUnit(57, 0);
    AppClient app;
    StartWithLinks("127.0.57.1", app);
    // A few seconds at a unit link's pace: the 'C' behind it is answered long before its end.
    const Bytes content = Pattern(128 * 1024, 5);
    const auto path = WriteFile(m_dir / "behind.bin", content);
    const Bytes suspend{0x02, 0x8A, 0x2C, 0x00, 0x03};
    const Bytes resume{0x02, 0x8A, 0x2D, 0x00, 0x03};
    const Bytes first{0x02, 0x00, 0x41, 0x03};
    const Bytes second{0x02, 0x00, 0x42, 0x03};

    const struct {
        const char* name;
        std::vector<Bytes> behind; // sent right behind the file request, in one piece with it
        Frames after;              // what the unit gets behind the file
        int state;                 // the slot's unit state afterwards
    } cases[] = {
        {"',' behind the file: the frame behind it is not relayed", {suspend, first}, {}, 0x20},
        {"',' and '-' behind the file: relaying again for the second frame",
         {suspend, first, resume, second},
         {second},
         0x30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearReceived();
        Bytes sent = FileRequest(0, path.string());
        for (const auto& f : c.behind)
            sent.insert(sent.end(), f.begin(), f.end());
        sent.insert(sent.end(), kAskHubAddress.begin(), kAskHubAddress.end());
        ASSERT_TRUE(app.Send(sent));
        EXPECT_EQ(app.Read(kActiveReply.size()), kActiveReply);
        const Frames early = unit.ReceivedFrames();
        EXPECT_TRUE(std::none_of(early.begin(), early.end(), IsEndFrame))
            << "the 'C' waited for the file";
        EXPECT_EQ(m_dlg->GetUnitState(0), 0x30) << "acted on before the file had gone";

        EXPECT_EQ(app.Read(4, 10000ms), FileSent(0));
        Frames want = FileFrames(0, "behind.bin", content);
        want.insert(want.end(), c.after.begin(), c.after.end());
        // Whatever else arrives comes within the time the 'C' behind it takes.
        ASSERT_TRUE(app.Send(kAskHubAddress));
        EXPECT_EQ(app.Read(kActiveReply.size()), kActiveReply);
        ASSERT_TRUE(WaitLinkDrained(0));
        EXPECT_TRUE(FramesOf(unit, want.size()) == want)
            << "frames: " << unit.ReceivedFrameCount() << " of " << want.size()
            << ", data bytes: " << DataOf(unit.ReceivedFrames()).size();
        EXPECT_EQ(m_dlg->GetUnitState(0), c.state);
        EXPECT_TRUE(app.ReadFor(20ms).empty());
        // Relaying again for the next case: the slot is free, so '-' acts at once.
        ASSERT_TRUE(app.Send(resume));
        ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetUnitState(0) == 0x30; }));
    }
}

TEST_F(FileSendTest, ALinkThatGoesDownEndsTheTransferQuietly) {
    auto& unit = AddUnit(43, 4);
    AppClient app;
    StartWithLinks("127.0.43.1", app);
    // A unit link carries about 50 KB/s (1024 bytes per 20 ms tick): this one would take 20 s.
    const std::size_t size = 1u << 20;
    const auto path = WriteFile(m_dir / "large.bin", Pattern(size));

    ASSERT_TRUE(app.Send(FileRequest(4, path.string())));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 64 * 1024; }, 10000ms));
    unit.Stop();
    // The transfer ends at the first frame the link does not take: neither the end frame nor
    // the file-sent frame goes out. The session's next frame is answered once it has ended.
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x43, 0x03}));
    EXPECT_EQ(app.Read(5, 10000ms), (Bytes{0x02, 0x8A, 0x11, 0x80, 0x03}));
    const Frames got = unit.ReceivedFrames();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), IsEndFrame));
    EXPECT_LT(DataOf(got).size(), size);

    // A new link carries its handshake and new frames, nothing left over from the file.
    unit.ClearReceived();
    ASSERT_TRUE(unit.Restart());
    ASSERT_TRUE(OpenLink(4));
    ASSERT_TRUE(app.Send({0x02, 0x04, 0x5A, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedFrameCount() >= 3; }));
    SpinFor(50ms);
    const Frames after = unit.ReceivedFrames();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], (proto::Frame{0x02, 0x04, 0x11, 0x03}));
    EXPECT_EQ(after[1][2], 0x27);
    EXPECT_EQ(after[2], (proto::Frame{0x02, 0x04, 0x5A, 0x03}));
}

TEST_F(FileSendTest, AFileNameOf300BytesIsTakenWhole) {
    auto& unit = AddUnit(44, 4);
    AppClient app;
    StartWithLinks("127.0.44.1", app);
    // Nested folders fill the path up to exactly 300 bytes.
    const std::string base = "deep.bin";
    std::filesystem::path path = m_dir;
    // Each folder takes its name and one slash; a single byte left could hold no folder.
    std::size_t room = 300 - m_dir.string().size() - 1 - base.size();
    while (room > 0) {
        std::size_t len = std::min<std::size_t>(room - 1, 120);
        if (room - (len + 1) == 1)
            --len;
        path /= std::string(len, 'n');
        room -= len + 1;
    }
    path /= base;
    ASSERT_EQ(path.string().size(), 300u) << path;
    const Bytes content = Pattern(1100);
    WriteFile(path, content);

    ASSERT_TRUE(app.Send(FileRequest(4, path.string())));
    EXPECT_EQ(app.Read(4), FileSent(4));
    const Frames want = FileFrames(4, base, content);
    EXPECT_EQ(FramesOf(unit, want.size()), want);
}

TEST_F(FileSendTest, AFileThatGrowsIsSentUpToTheAnnouncedLength) {
    auto& unit = AddUnit(45, 4);
    AppClient app;
    StartWithLinks("127.0.45.1", app);
    const std::size_t size = 40000;
    const Bytes content = Pattern(size, 13);
    const auto path = WriteFile(m_dir / "growing.bin", content);

    // When the unit has the first data frame, the hub has read a few kilobytes of the file at
    // most (the link drains 1024 bytes per 20 ms tick): it grows by 64 KiB then.
    std::atomic<bool> grown{false};
    unit.SetFrameObserver([&](const proto::Frame& f) {
        if (f.size() > 2 && f[2] == 0x24 && !grown.exchange(true)) {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            const Bytes more(64 * 1024, 0xEE);
            out.write(reinterpret_cast<const char*>(more.data()),
                      static_cast<std::streamsize>(more.size()));
        }
    });
    ASSERT_TRUE(app.Send(FileRequest(4, path.string())));
    EXPECT_EQ(app.Read(4, 10000ms), FileSent(4));
    const std::size_t frameCount = 2 + (size + 1023) / 1024;
    const Frames got = FramesOf(unit, frameCount);
    unit.SetFrameObserver({});
    EXPECT_TRUE(grown);
    ASSERT_EQ(got.size(), frameCount);
    // 40000 bytes announced as 00 9C 40.
    EXPECT_EQ(got.front(), (proto::Frame{0x02, 0x04, 0x23, 0x00, 0x9C, 0x40, 0x0B, 'g', 'r', 'o',
                                         'w', 'i', 'n', 'g', '.', 'b', 'i', 'n', 0x03}));
    EXPECT_EQ(got.back(), (proto::Frame{0x02, 0x04, 0x25, 0x03}));
    EXPECT_TRUE(DataOf(got) == content) << "data bytes: " << DataOf(got).size();
}

TEST_F(FileSendTest, AFileThatShrinksEndsShortWithoutEndOrFileSentFrame) {
    auto& unit = AddUnit(48, 4);
    AppClient app;
    StartWithLinks("127.0.48.1", app);
    const std::size_t size = 40000;
    const std::size_t kept = 12000;
    const Bytes content = Pattern(size, 11);
    const auto path = WriteFile(m_dir / "shrinking.bin", content);
    const auto marker = WriteFile(m_dir / "marker.bin", Pattern(3));

    // When the unit has the first data frame, the hub has read a few kilobytes of the file at
    // most (the link drains 1024 bytes per 20 ms tick): it is cut to 12000 bytes then.
    std::atomic<bool> shrunk{false};
    unit.SetFrameObserver([&](const proto::Frame& f) {
        if (f.size() > 2 && f[2] == 0x24 && !shrunk.exchange(true))
            std::filesystem::resize_file(path, kept);
    });
    ASSERT_TRUE(app.Send(FileRequest(4, path.string())));
    // The marker file behind it shows where the first transfer ended.
    ASSERT_TRUE(app.Send(FileRequest(4, marker.string())));
    EXPECT_EQ(app.Read(4, 10000ms), FileSent(4));
    const Frames markerFrames = FileFrames(4, "marker.bin", Pattern(3));
    const auto isMarkerHeader = [&](const proto::Frame& f) { return f == markerFrames.front(); };
    ASSERT_TRUE(WaitUntil([&] {
        const Frames now = unit.ReceivedFrames();
        const auto at = std::find_if(now.begin(), now.end(), isMarkerHeader);
        return now.end() - at >= static_cast<long>(markerFrames.size());
    }));
    unit.SetFrameObserver({});
    EXPECT_TRUE(shrunk);
    EXPECT_TRUE(app.ReadFor(50ms).empty()) << "a file-sent frame for the shrunk file";

    const Frames got = unit.ReceivedFrames();
    const auto markerAt = std::find_if(got.begin(), got.end(), isMarkerHeader);
    const Frames first(got.begin(), markerAt);
    ASSERT_FALSE(first.empty());
    // 40000 bytes announced as 00 9C 40; what the file still held went out, and no end frame.
    EXPECT_EQ(first.front(),
              (proto::Frame{0x02, 0x04, 0x23, 0x00, 0x9C, 0x40, 0x0D, 's', 'h', 'r', 'i',
                            'n',  'k',  'i',  'n',  'g',  '.',  'b',  'i', 'n', 0x03}));
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), IsEndFrame));
    EXPECT_TRUE(DataOf(first) == Bytes(content.begin(), content.begin() + kept))
        << "data bytes: " << DataOf(first).size();
    EXPECT_EQ(Frames(markerAt, got.end()), markerFrames);
}

TEST_F(FileSendTest, AStoppedTransferEndsWithoutEndOrFileSentFrame) {
    auto& unit = AddUnit(49, 4);
    AppClient app;
    StartWithLinks("127.0.49.1", app);
    // About five seconds at a unit link's pace: it is stopped long before.
    const std::size_t size = 256 * 1024;
    const auto path = WriteFile(m_dir / "stopped.bin", Pattern(size));

    const struct {
        const char* name;
        bool byToken;
    } cases[] = {
        {"the thread is stopped (a new application, the hub's exit)", true},
        {"the session's application has gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearReceived();
        std::atomic<bool> gone{false};
        std::atomic<bool> done{false};
        // The transfer runs on a thread of its own, as on a session's receive thread. Leaving
        // the scope stops it too, so a failed assertion never leaves it waiting for room.
        std::jthread sender([&](std::stop_token stop) {
            const plat::ScopedStopToken token(stop);
            const plat::ScopedCancelCheck check([&] { return gone.load(); });
            m_dlg->SendFile(4, path.string());
            done = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= 8 * 1024; }, 10000ms));
        if (c.byToken)
            sender.request_stop();
        else
            gone = true;
        ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 10000ms));
        ASSERT_TRUE(WaitLinkDrained(4));
        const Frames got = unit.ReceivedFrames();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front()[2], 0x23);
        EXPECT_TRUE(std::none_of(got.begin(), got.end(), IsEndFrame));
        EXPECT_LT(DataOf(got).size(), size);
        EXPECT_TRUE(app.ReadFor(50ms).empty());
    }
}

TEST_F(FileSendTest, AFrameAStuckLinkGivesUpEndsTheTransferWithoutFileSentFrame) {
    auto& unit = AddUnit(51, 4);
    AppClient app;
    StartWithLinks("127.0.51.1", app);
    unit.SetReading(false);
    const std::size_t size = 64 * 1024;
    const auto path = WriteFile(m_dir / "stuck.bin", Pattern(size));

    // The UI thread does not turn while the transfer runs, so no byte leaves the link: its queue
    // passes the writers' hold-back at once, and the writer gives its frame up at the stuck
    // bound, before any re-arm could reset the link.
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::jthread sender([&](std::stop_token stop) {
        const plat::ScopedStopToken token(stop);
        m_dlg->SendFile(4, path.string());
        finished.set_value();
    });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    // The rest of the file, its end frame and the file-sent frame were never taken.
    EXPECT_TRUE(app.ReadFor(100ms).empty()) << "a file-sent frame for a file the unit never got";
}

TEST_F(FileSendTest, AFileTooLongForItsHeaderIsNotSent) {
    auto& unit = AddUnit(56, 4);
    AppClient app;
    StartWithLinks("127.0.56.1", app);
    // 16 MiB would be announced as 00 00 00; one byte less is the longest a header holds.
    const auto tooLong = SparseFile(m_dir / "too-long.bin", off_t{16} << 20);
    const auto longest = SparseFile(m_dir / "longest.bin", (off_t{16} << 20) - 1);
    const auto marker = WriteFile(m_dir / "marker.bin", Pattern(3));

    testing::internal::CaptureStderr();
    // Asked for twice and for every slot: refused each time, said once.
    ASSERT_TRUE(app.Send(FileRequest(4, tooLong.string())));
    ASSERT_TRUE(app.Send(FileRequest(4, tooLong.string())));
    ASSERT_TRUE(app.Send(FileRequest(0xEF, tooLong.string())));
    ASSERT_TRUE(app.Send(FileRequest(4, marker.string())));
    EXPECT_EQ(app.Read(4), FileSent(4));
    const std::string errors = testing::internal::GetCapturedStderr();
    const Frames want = FileFrames(4, "marker.bin", Pattern(3));
    EXPECT_EQ(FramesOf(unit, want.size()), want);
    EXPECT_TRUE(app.ReadFor(20ms).empty());
    std::istringstream lines(errors);
    int said = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(tooLong.string()) != std::string::npos)
            ++said;
    EXPECT_EQ(said, 1) << errors;

    unit.ClearReceived();
    ASSERT_TRUE(app.Send(FileRequest(4, longest.string())));
    const Frames got = FramesOf(unit, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (proto::Frame{0x02, 0x04, 0x23, 0xFF, 0xFF, 0xFF, 0x0B, 'l', 'o', 'n',
                                         'g', 'e', 's', 't', '.', 'b', 'i', 'n', 0x03}));
    // A new application ends the old one's session, and the transfer with it.
    AppClient next;
    ASSERT_TRUE(ConnectApp(next));
    ASSERT_TRUE(WaitLinkDrained(4));
    const Frames all = unit.ReceivedFrames();
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), IsEndFrame));
    EXPECT_LT(DataOf(all).size(), std::size_t{FileToSend::kMaxLength});
    EXPECT_TRUE(next.ReadFor(20ms).empty());
}

} // namespace
} // namespace tshb::test
