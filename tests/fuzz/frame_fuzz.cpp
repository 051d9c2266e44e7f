// libFuzzer target for the receive side: arbitrary bytes in arbitrary-sized receives through the
// application session's and the unit links' frame loops, checked against a plain model of the
// length rules and of the buffer, and the rewrites run on every frame that comes out.
// Built and run by scripts/fuzz (clang, -fsanitize=fuzzer,address,undefined).

#include "protocol/command_buffer.h"
#include "protocol/data_buffer.h"
#include "protocol/frame_rules.h"
#include "protocol/frames.h"
#include "protocol/rewrites.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Aborting is what makes libFuzzer report the input and keep it, so a mismatch with the model
// surfaces like a crash.
void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The application table written out plainly: {known, length}.
struct Length {
    // False means too few bytes have arrived to tell the length, so the caller waits for more.
    bool known;
    // The whole frame including STX and ETX; it may exceed the bytes held so far.
    int length;
};

// Works out the length from the code in b[2]. Four bytes must be present first, which also covers
// the cases that read b[3] without a check of their own; cases that read further test c
// themselves.
Length ModelApplication(const std::uint8_t* b, int c) {
    if (c < 4) {
        return {false, 0};
    }
    // For frames that end at the first ETX from index first on. Until index last has arrived
    // without one the length stays unknown; after that it is the fixed length none. For code 38,
    // an ETX at index 5 gives 6 bytes, and none up to index 1028 gives 1030.
    const auto search = [&](int first, int last, int none) -> Length {
        for (int i = first; i <= last && i < c; ++i) {
            if (b[i] == proto::kEtx) {
                return {true, i + 1};
            }
        }
        return c > last ? Length{true, none} : Length{false, 0};
    };
    switch (b[2]) {
    case 5:
    case 8:
    case 16:
    case 44:
    case 45:
    case 46:
        return {true, 5};
    case 6:
    case 30:
        return {true, 6};
    case 29:
    case 31:
        return {true, 7};
    case 7:
        return {true, 8};
    case 9:
    case 10:
    case 32:
        return {true, 9};
    case 14:
        return {true, 10};
    case 15:
    case 54:
    case 81:
        return {true, 5 + b[3]};
    case 35:
        return c > 6 ? Length{true, 8 + b[6]} : Length{false, 0};
    case 13:
        // The count is two bytes, high byte first: b[6] = 1 and b[7] = 2 give 9 + 258 = 267.
        return c > 7 ? Length{true, 9 + 256 * b[6] + b[7]} : Length{false, 0};
    case 36:
        return c > 4 ? Length{true, 6 + 256 * b[3] + b[4]} : Length{false, 0};
    case 34:
        // The largest product, 8 + 144 * 255 * 255 = 9363608, still fits an int but is far beyond
        // what is buffered, so this code reaches the oversized path.
        return c > 6 ? Length{true, 8 + 144 * b[5] * b[6]} : Length{false, 0};
    case 80:
        // Two counted parts, where the second count sits just behind the first part. With b[3] = 3
        // that count is b[7]; if it is 2, the frame is 11 bytes.
        return c > 4 + b[3] ? Length{true, 6 + b[3] + b[4 + b[3]]} : Length{false, 0};
    case 38:
        return search(5, 1028, 1030);
    case 40:
    case 50:
        return search(3, 1026, 1028);
    default:
        return {true, 4};
    }
}

// The unit table: {unknown code, length}.
struct UnitLength {
    // Set only for a code outside the table. Too few bytes give {false, 0} instead, which Cut
    // treats as waiting and not as a reason to clear.
    bool unknown;
    int length;
};

UnitLength ModelUnit(const std::uint8_t* b, int c, bool fromHub) {
    if (c < 4) {
        return {false, 0};
    }
    switch (b[2]) {
    case 13:
    case 23:
    case 25:
    case 49:
        return {false, 4};
    case 17:
    case 18:
    case 19:
    case 26:
    case 42:
    case 43:
        return {false, 5};
    case 44:
    case 45:
        return {false, 6};
    case 12:
        return {false, 8};
    case 20:
        // The one code whose length depends on the direction of the link.
        return {false, fromHub ? 20 : 5};
    case 16:
        return {false, 21};
    case 10:
    case 27:
        // At most 5 + 255 = 260 bytes, which is where RunLoop's bound on an unfinished unit frame
        // comes from.
        return {false, 5 + b[3]};
    default:
        return {true, 0};
    }
}

// Application uses ModelApplication, the other two use ModelUnit. HubLink differs from UnitLink in
// the length of code 20 and in leaving the address byte as received.
enum class Side { Application, UnitLink, HubLink };

// The buffer as a plain vector that erases what it drops.
struct ModelBuffer {
    Bytes bytes;
    // Bytes of a dropped oversized application frame still to come: received, then dropped.
    int pendingDrop = 0;

    // Takes the first n bytes of piece, paying off pendingDrop before storing anything. With 70
    // pending and n = 80, 70 bytes vanish and 10 are appended.
    void Receive(const Bytes& piece, int n) {
        const int dropped = std::min(n, pendingDrop);
        pendingDrop -= dropped;
        bytes.insert(bytes.end(), piece.begin() + dropped, piece.begin() + n);
    }

    // Drops everything before the first STX and returns the length of the complete frame now in
    // front, or 0. The frame itself stays in bytes, because RunLoop still compares it and erases
    // it later.
    int Cut(Side side) {
        const auto stx = std::find(bytes.begin(), bytes.end(), proto::kStx);
        bytes.erase(bytes.begin(), stx);
        const int c = static_cast<int>(bytes.size());
        if (side == Side::Application) {
            const Length l = ModelApplication(bytes.data(), c);
            return l.known && l.length <= c ? l.length : 0;
        }
        const UnitLength u = ModelUnit(bytes.data(), c, side == Side::HubLink);
        if (u.unknown) {
            // Without a known length the next frame's start cannot be told, so all that was
            // received goes, including bytes after this frame.
            bytes.clear();
            return 0;
        }
        return u.length <= c ? u.length : 0;
    }
};

// The address RunLoop stamps into byte 1 of frames from a unit link.
constexpr std::uint8_t kSlot = 6;

// Checks and exercises the rewrites on one application frame.
void RewriteFrame(const Bytes& frame) {
    const int n = static_cast<int>(frame.size());
    if (frame[2] == proto::code::kAmpersand) {
        // Stays -1 when no ETX lies in the searched range, as in a 1030-byte frame whose only ETX
        // is at index 1029; the rewrite must then refuse.
        int dataLen = -1;
        for (int i = 5; i < n && i <= 1028; ++i) {
            if (frame[static_cast<std::size_t>(i)] == proto::kEtx) {
                dataLen = i - 5;
                break;
            }
        }
        // The rewrite adds three bytes to a frame that ends at its first ETX, so capacity n is too
        // small and n + 8 is enough. 256 meets the upper limit exactly: 247 data bytes make a
        // 253-byte frame and a 256-byte result.
        for (int capacity : {n, n + 8, n + 9, 256}) {
            if (capacity < n) {
                continue;
            }
            // Exactly capacity bytes on the heap: any write past them is caught.
            auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
            std::memcpy(buffer.get(), frame.data(), frame.size());
            const int result = proto::WrapAmpersandFrame(buffer.get(), n, capacity);
            const bool fits = dataLen >= 0 && dataLen <= 247 && dataLen + 9 <= capacity;
            if (!fits) {
                // A refusal must leave the frame as it was, since the caller still holds it in the
                // same buffer.
                Check(result == 0);
                Check(std::memcmp(buffer.get(), frame.data(), frame.size()) == 0);
                continue;
            }
            Check(result == dataLen + 9 && result <= 256);
            Check(std::memcmp(buffer.get(), frame.data(), 5) == 0);
            // Two fixed bytes and the data count go in after the first five bytes, pushing data
            // and ETX back: 5 + 3 + dataLen + 1 = dataLen + 9.
            Check(buffer[5] == 0x64 && buffer[6] == 0x1F && buffer[7] == dataLen);
            Check(std::memcmp(buffer.get() + 8, frame.data() + 5,
                              static_cast<std::size_t>(dataLen)) == 0);
            Check(buffer[static_cast<std::size_t>(result - 1)] == proto::kEtx);
        }
    }
    if (frame[2] == proto::code::kLengthByte) {
        const proto::Frame form = proto::LengthByteForm(frame);
        Check(static_cast<int>(form.size()) == n + 1);
        // The inserted byte counts what lies between the code and the ETX, cut to eight bits: a
        // 10-byte frame gives 6, and the old bytes from index 3 on move up by one.
        Check(form[3] == static_cast<std::uint8_t>(n - 4));
        Check(std::equal(frame.begin() + 3, frame.end(), form.begin() + 4));
    }
}

// Queues the frames on a unit link's send queue and drains it in odd pieces, against a deque.
void QueueFrames(const std::vector<Bytes>& frames) {
    CDataBuffer queue;
    std::deque<std::uint8_t> model;
    std::uint8_t out[CDataBuffer::kCapacity];
    for (const Bytes& frame : frames) {
        const int len = static_cast<int>(frame.size());
        const bool room = static_cast<int>(model.size()) + len <= CDataBuffer::kCapacity;
        // Append is all or nothing: a frame that does not fit whole must be refused, and the model
        // then stays unchanged.
        Check(queue.Append(frame.data(), len) == room);
        if (room) {
            model.insert(model.end(), frame.begin(), frame.end());
        }
        // Derived from the frame so that a failing input replays identically. A length of 20 with
        // address 6 asks for 146 bytes, which may be more or less than is queued.
        const int want = (len * 7 + frame[1]) % 700;
        const int peeked = queue.Peek(out, want);
        Check(peeked == std::min<int>(want, static_cast<int>(model.size())));
        Check(std::equal(out, out + peeked, model.begin()));
        // Discards about half of what was peeked, so later reads start in the middle of a frame.
        // It is at least 1, so an empty queue is also asked to discard.
        const int sent = peeked / 2 + 1;
        queue.Discard(sent);
        model.erase(model.begin(),
                    model.begin() + std::min<int>(sent, static_cast<int>(model.size())));
        Check(queue.GetCount() == static_cast<int>(model.size()));
    }
    const int rest = queue.Take(out, CDataBuffer::kCapacity);
    Check(rest == static_cast<int>(model.size()));
    Check(std::equal(out, out + rest, model.begin()));
    Check(queue.GetCount() == 0);
}

// Drives the real buffer and the model in step: one receive, then frames are cut until none is
// complete. Any change to one side needs its twin before the next comparison.
void RunLoop(const std::uint8_t* data, std::size_t size, Side side) {
    FuzzedDataProvider input(data, size);
    CCommand_Buffer buffer;
    ModelBuffer model;
    std::vector<Bytes> frames;
    const bool fromHub = side == Side::HubLink;
    for (int receives = 0; input.remaining_bytes() > 0 && receives < 10000; ++receives) {
        // What a frame loop leaves is one unfinished frame that fits: a frame longer than the
        // buffer is dropped as soon as its length is known.
        Check(buffer.FreeSpace() > 0);
        const int want = input.ConsumeIntegralInRange<int>(1, CCommand_Buffer::kCapacity);
        const Bytes piece = input.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(want));
        const int free = buffer.FreeSpace();
        // Bytes of the piece beyond the free space are discarded; the model is given the same n,
        // so both see the same stream.
        const int n = std::min<int>(free, static_cast<int>(piece.size()));
        std::copy_n(piece.begin(), n, buffer.FreeTail());
        buffer.Commit(n);
        model.Receive(piece, n);
        Check(buffer.PendingDrop() == model.pendingDrop);

        // Each pass either breaks or consumes at least four bytes, so the bound only stops a loop
        // that makes no progress.
        for (int frameCount = 0; frameCount < CCommand_Buffer::kCapacity; ++frameCount) {
            buffer.SkipToStx();
            const int count = buffer.GetCount();
            Check(count >= 0 && count <= CCommand_Buffer::kCapacity);
            Check(buffer.FreeSpace() == CCommand_Buffer::kCapacity - count);
            Length rule{false, 0};
            if (side == Side::Application) {
                rule = ModelApplication(buffer.Data(), count);
                // A length over 2048 is reported as soon as it is known, a smaller one only once
                // the frame is complete. With 100 bytes held, 3000 yields 3000 but 300 yields 0.
                const int expected =
                    !rule.known ? 0
                                : (rule.length > 2048 || rule.length <= count ? rule.length : 0);
                Check(proto::ApplicationFrameLength(
                          std::span(buffer.Data(), static_cast<std::size_t>(count))) == expected);
                Check(buffer.DeclaresOversizedFrame() == (rule.known && rule.length > 2048));
            }
            const int end = side == Side::Application ? buffer.ApplicationFrameEnd()
                                                      : buffer.UnitFrameEnd(fromHub);
            // Both sides cut before contents are compared, because cutting may itself drop bytes,
            // as with an unknown unit code.
            Check(end == model.Cut(side));
            Check(buffer.GetCount() == static_cast<int>(model.bytes.size()));
            Check(std::equal(model.bytes.begin(), model.bytes.end(), buffer.Data()));
            if (end == 0) {
                if (side == Side::Application) {
                    // The session's loop: a frame that can never fit is dropped whole, the rest
                    // of its declared length as it arrives.
                    if (rule.known && rule.length > CCommand_Buffer::kCapacity) {
                        // With 100 bytes held of an oversized 3000, the next 2900 received must be
                        // swallowed.
                        model.pendingDrop = rule.length - count;
                        model.bytes.clear();
                    }
                    // Called for every unfinished frame, so the checks below also prove that it
                    // leaves one that fits alone.
                    buffer.DropOversizedFrame();
                    Check(buffer.PendingDrop() == model.pendingDrop);
                    Check(buffer.GetCount() == static_cast<int>(model.bytes.size()));
                }
                break;
            }
            Check(end >= 4 && end <= buffer.GetCount() && buffer.Data()[0] == proto::kStx);
            if (buffer.Data()[end - 1] != proto::kEtx) {
                // A bad last byte makes the links discard everything held. The application side
                // skips just this frame by its length and goes on with what follows.
                if (side != Side::Application) {
                    buffer.Clear();
                    model.bytes.clear();
                    break;
                }
            } else {
                if (side == Side::UnitLink) {
                    // Stamped before CopyOut so that the copied frame carries the slot.
                    Check(buffer.SetAddress(kSlot));
                    model.bytes[1] = kSlot;
                }
                Bytes frame(static_cast<std::size_t>(end));
                Check(buffer.CopyOut(frame.data(), end) == end);
                Check(frame.front() == proto::kStx && frame.back() == proto::kEtx);
                if (side == Side::Application) {
                    RewriteFrame(frame);
                }
                frames.push_back(std::move(frame));
            }
            buffer.Consume(end);
            model.bytes.erase(model.bytes.begin(), model.bytes.begin() + end);
        }
        // What is left is one unfinished frame; a unit frame is never longer than 260 bytes.
        Check(side == Side::Application || buffer.GetCount() < 260);
    }
    QueueFrames(frames);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each side starts afresh on the same bytes, so one input exercises all three sets of rules.
    RunLoop(data, size, Side::Application);
    RunLoop(data, size, Side::UnitLink);
    RunLoop(data, size, Side::HubLink);
    // The '&' rewrite on raw bytes, in a buffer of exactly their size.
    if (size > 0) {
        auto raw = std::make_unique<std::uint8_t[]>(size);
        std::memcpy(raw.get(), data, size);
        const int len = static_cast<int>(std::min<std::size_t>(size, 4096));
        const int result = proto::WrapAmpersandFrame(raw.get(), len, len);
        // Raw bytes need not form a frame, so only the returned length is checked: 0 for a
        // refusal, otherwise from 9, which is a frame with no data, up to 256.
        Check(result == 0 || (result >= 9 && result <= 256 && result <= len));
    }
    return 0;
}
