/*
 * Drives the receive buffer the way its owners do and checks which frames come out. FrameLoop
 * copies a received piece into the free tail, commits it and cuts frames until none is complete;
 * the side decides how a length is found, what a bad ending costs and whether the slot is written.
 * One test runs a table of streams with their expected frames and leftovers, the other splits a
 * single stream in several ways and expects the same frames.
 */
#include "bytes.h"
#include "protocol/command_buffer.h"
#include "protocol/frames.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using tshb::test::Bytes;
using tshb::test::Concat;
using tshb::test::Hex;
using tshb::test::MakeFrame;

// Application uses the application frame lengths; the two links use the unit table, with HubLink
// choosing the HB7000 lengths. The slot is written into frames on UnitLink alone.
enum class Side { Application, UnitLink, HubLink };

// The owners' frame loop, step by step: receive into the free tail, bring the buffer to an STX,
// cut a frame, hand it out if it ends in ETX, else drop (one frame on the application side,
// everything on the unit side), consume and go on.
class FrameLoop {
public:
    explicit FrameLoop(Side side, std::uint8_t slot = 0) : m_side(side), m_slot(slot) {}

    void Receive(const Bytes& piece) {
        std::size_t offset = 0;
        // Bounded: every round either takes bytes or empties a full buffer.
        for (int round = 0; offset < piece.size() && round < 10000; ++round) {
            // Cut() ran after the previous commit, so a buffer that is still full holds a frame
            // that cannot complete. That is acceptable only on the application side with an
            // oversized declaration; elsewhere it fails the test.
            if (m_buffer.FreeSpace() == 0) {
                // What a session does with a frame that can never fit: start afresh.
                ASSERT_TRUE(m_side == Side::Application && m_buffer.DeclaresOversizedFrame());
                m_buffer.Clear();
            }
            // A piece may be larger than the free room, so it is taken in parts, with frames cut
            // in between to make room for the next part.
            const auto n = std::min<std::size_t>(piece.size() - offset,
                                                 static_cast<std::size_t>(m_buffer.FreeSpace()));
            std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(offset), n,
                        m_buffer.FreeTail());
            m_buffer.Commit(static_cast<int>(n));
            offset += n;
            Cut();
        }
    }

    const std::vector<Bytes>& Frames() const { return m_frames; }
    int Buffered() const { return m_buffer.GetCount(); }

private:
    void Cut() {
        for (;;) {
            m_buffer.SkipToStx();
            const int n = m_side == Side::Application
                              ? m_buffer.ApplicationFrameEnd()
                              : m_buffer.UnitFrameEnd(m_side == Side::HubLink);
            // Zero ends the loop whether the buffer is empty, holds an unfinished frame or was
            // emptied over an unknown code. A later Receive() picks up from whatever is left.
            if (n == 0) {
                return;
            }
            // The length comes from the header, so the last byte is the check on it. On a link a
            // wrong one clears the buffer; on the application side control falls through to
            // Consume(), which drops this frame and keeps those behind it.
            if (m_buffer.Data()[n - 1] != proto::kEtx) {
                if (m_side != Side::Application) {
                    m_buffer.Clear();
                    return;
                }
            } else {
                if (m_side == Side::UnitLink) {
                    // The address is written before the copy, so the frame handed out carries the
                    // slot in place of the byte received.
                    m_buffer.SetAddress(m_slot);
                }
                Bytes frame(static_cast<std::size_t>(n));
                m_buffer.CopyOut(frame.data(), n);
                m_frames.push_back(frame);
            }
            m_buffer.Consume(n);
        }
    }

    Side m_side;
    std::uint8_t m_slot;
    CCommand_Buffer m_buffer;
    std::vector<Bytes> m_frames;
};

struct LoopCase {
    const char* what;
    Side side;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;
    int leftBuffered = 0;
};

// The link cases expect 6 in byte 1 because the test builds its loops with slot 6. In the
// oversized case 2048 of the 3009 bytes fill the buffer and are cleared; the remaining 957 zeros
// are skipped as bytes before an STX, and the last frame comes out.
std::vector<LoopCase> Cases() {
    const Bytes a{2, 3, 0x41, 3};
    const Bytes b{2, 4, 0x42, 3};
    // The count 2 gives 6 + 2 = 8 bytes. The two-piece case splits this frame between the high and
    // the low count byte, so the first piece does not yet tell the length.
    const Bytes fileData = MakeFrame(0x24, 8, {{3, 0}, {4, 2}, {5, 0xAA}, {6, 0xBB}});
    const Bytes status = MakeFrame(20, 20);
    // Code 20 again, but in the five-byte form. Fed to the HB7000 side it would wait for fifteen
    // more bytes.
    const Bytes unitStatus{2, 0, 20, 0x55, 3};
    return {
        {"two frames in one piece", Side::Application, {Concat({a, b})}, {a, b}},
        {"a frame in two pieces",
         Side::Application,
         {{2, 0, 0x24, 0}, {2, 0xAA, 0xBB, 3}},
         {fileData}},
        {"a frame byte by byte", Side::Application, {{2}, {3}, {0x41}, {3}}, {a}},
        {"bytes between frames are dropped",
         Side::Application,
         {Concat({{0x41, 0x42}, a, {0x03, 0x00}, b})},
         {a, b}},
        {"an invalid frame is dropped, the valid one behind it is not",
         Side::Application,
         {Concat({{2, 0, 0x63, 7}, a})},
         {a}},
        {"an unfinished frame waits", Side::Application, {Concat({a, {2, 0, 0x24, 0}})}, {a}, 4},
        {"an oversized frame is given up once the buffer is full",
         Side::Application,
         {Concat({{2, 0, 0x24, 0xFF, 0xFF}, Bytes(3000, 0), a})},
         {a}},
        {"unit link: the slot goes into byte 1",
         Side::UnitLink,
         {Concat({{2, 9, 0x17, 3}, unitStatus})},
         {{2, 6, 0x17, 3}, {2, 6, 20, 0x55, 3}}},
        {"unit link: a frame not ending in ETX takes everything with it",
         Side::UnitLink,
         {Concat({{2, 0, 0x0D, 7}, {2, 0, 0x0D, 3}}), {2, 1, 0x0D, 3}},
         {{2, 6, 0x0D, 3}}},
        {"unit link: an unknown code empties the buffer",
         Side::UnitLink,
         {Concat({{2, 0, 0x15, 3}, {2, 0, 0x0D, 3}})},
         {}},
        {"unit link: code 20 is five bytes", Side::UnitLink, {unitStatus}, {{2, 6, 20, 0x55, 3}}},
        {"HB7000 link: code 20 is twenty bytes, byte 1 kept",
         Side::HubLink,
         {Concat({status, {2, 5, 0x0D, 3}})},
         {status, {2, 5, 0x0D, 3}}},
    };
}

TEST(FrameLoop, HandsOutFramesAsTheyComplete) {
    for (const LoopCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FrameLoop loop(c.side, 6);
        for (const Bytes& piece : c.pieces) {
            loop.Receive(piece);
        }
        ASSERT_EQ(loop.Frames().size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(Hex(loop.Frames()[i]), Hex(c.expected[i]));
        }
        // This also catches bytes wrongly kept or thrown away: the unfinished frame must leave its
        // four bytes, the other cases none.
        EXPECT_EQ(loop.Buffered(), c.leftBuffered);
    }
}

// However a stream of frames is split into receives, the same frames come out.
TEST(FrameLoop, SplittingDoesNotMatter) {
    // Lengths of 4, 262, 7, 13, 1028 and 200 bytes, 1514 in all, so the stream also fits in one
    // receive. The 0x26 frame has the value 3 in bytes 3 and 4, well before its real end, and
    // would be cut short by a search for ETX.
    std::vector<Bytes> frames{
        {2, 3, 0x41, 3},
        MakeFrame(0x24, 262, {{3, 1}, {4, 0}}),
        {2, 0, 0x26, 3, 3, 0x41, 3},
        {2, 0, 0x50, 2, 0xAA, 0xBB, 5, 0, 0, 0, 0, 0, 3},
        MakeFrame(0x28, 1028),
        MakeFrame(0x51, 200, {{3, 195}}),
    };
    Bytes stream;
    for (const Bytes& f : frames) {
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Small sizes split headers and counts at many points, 255 and 1024 leave pieces that span
    // several frames, and the last size delivers the stream whole.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{255}, std::size_t{1024}, stream.size()}) {
        SCOPED_TRACE(pieceSize);
        FrameLoop loop(Side::Application);
        for (std::size_t offset = 0; offset < stream.size(); offset += pieceSize) {
            // The last piece is usually shorter, so its end is held to the stream's.
            const std::size_t end = std::min(stream.size(), offset + pieceSize);
            loop.Receive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                               stream.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        ASSERT_EQ(loop.Frames().size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(loop.Frames()[i], frames[i]) << "frame " << i;
        }
        EXPECT_EQ(loop.Buffered(), 0);
    }
}

} // namespace
