#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

// What the application sent for one slot while a file transfer to it runs: its frames wait here
// until the file's end frame has gone, so that they reach the unit behind the whole file, and
// further file requests and the hub commands that act on the slot wait their turn. Frames for
// the other slots never wait for this slot. The slot is busy from the start of a transfer until
// its transfer thread has passed on everything held behind it; that thread also reports its
// progress here for the status.
//
// The items are held back to back in one run of bytes, each behind a header of one to three
// bytes: what a slot holds costs about the bytes it holds, however small its frames (a frame of
// 4 bytes costs 5), and nothing per item beside that.
class SlotOutbox final {
public:
    // The bytes held at most, counted as the frames go over the wire (a file request as the
    // frame that asked for it); routing stops reading the application while they would pass it.
    static constexpr std::size_t kLimit = std::size_t{1} << 20;

    enum class Kind : std::uint8_t {
        kFrame,       // a frame for the slot's unit
        kFile,        // the name of a file to send
        kSlotCommand, // a hub command that acts on the slot (',' or '-')
    };
    struct Item {
        Kind kind = Kind::kFrame;
        std::vector<std::uint8_t> bytes;
        unsigned epoch = 0; // a file request's: the application session that asked
    };
    enum class Hold { kHeld, kFree, kDropped };

    // What an item of `size` bytes counts against the limit.
    static std::size_t CountOf(Kind kind, std::size_t size);

    // Any thread: marks the slot busy when it is free; true when the caller is to start a
    // transfer for it.
    bool TryStart();
    // Any thread: holds the item behind the running transfer, or kFree when none runs (the
    // caller acts on it at once). Without a wait, an item that does not fit is kDropped; with
    // one, the caller waits for room until the held bytes are below half, the transfer ends or
    // `stop` is requested.
    Hold HoldIfBusy(Kind kind, std::span<const std::uint8_t> bytes, unsigned epoch = 0,
                    bool mayWait = false, std::stop_token stop = {});
    // Any thread: an item that counts `bytes` would be held or acted on without a wait.
    bool HasRoomFor(std::size_t bytes) const;
    // The transfer thread: the next item held into `item` (its buffer reused), or false when
    // none is left, which ends the slot's busy time.
    bool Next(Item& item);

    bool IsBusy() const;
    // The bytes held, as counted against the limit.
    std::size_t HeldBytes() const;

    // The transfer in progress, for the status.
    struct Progress {
        std::string name; // empty: none
        std::uint32_t sent = 0;
        std::uint32_t total = 0;
    };
    void SetProgress(Progress progress);
    void SetSent(std::uint32_t sent);
    Progress GetProgress() const;

private:
    mutable std::mutex m_mutex; // guards every field below
    std::condition_variable_any m_room;
    bool m_busy = false;
    // Each item: its size and kind as one variable-length number (7 bits a byte, low first,
    // size * 4 + kind), a file request's epoch in four bytes, then its bytes.
    std::deque<std::uint8_t> m_held;
    std::size_t m_heldBytes = 0;
    Progress m_progress;
};
