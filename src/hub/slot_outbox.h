#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// What the application sent for one slot while a file transfer to it runs: its frames wait here
// until the file's end frame has gone, so that they reach the unit behind the whole file, and
// further file requests wait their turn. Frames for the other slots never wait for this slot.
// The slot is busy from the start of a transfer until its transfer thread has passed on
// everything held behind it; that thread also reports its progress here for the status.
class SlotOutbox final {
public:
    // The bytes held at most; routing stops reading the application while they would pass it.
    static constexpr std::size_t kLimit = std::size_t{1} << 20;

    struct Item {
        bool isFile = false;
        std::vector<std::uint8_t> bytes; // a frame, or the name of the file to send
        unsigned epoch = 0;              // the application session that asked
    };
    enum class Hold { kHeld, kFree, kDropped };

    // Any thread: marks the slot busy when it is free; true when the caller is to start a
    // transfer for it.
    bool TryStart();
    // Any thread: holds the item behind the running transfer, or kFree when none runs (the
    // caller sends it on at once). Without a wait, an item that does not fit is kDropped; with
    // one, the caller waits for room until the held bytes are below half, the transfer ends or
    // `stop` is requested.
    Hold HoldIfBusy(Item item, bool mayWait = false, std::stop_token stop = {});
    // Any thread: an item of `bytes` would be held or sent on without a wait.
    bool HasRoomFor(std::size_t bytes) const;
    // The transfer thread: the next item held, or nothing, which ends the slot's busy time.
    std::optional<Item> Next();

    bool IsBusy() const;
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
    std::deque<Item> m_held;
    std::size_t m_heldBytes = 0;
    Progress m_progress;
};
