#pragma once

#include "protocol/slots.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace svc {

// Why a link that was up went down, as far as the hub can tell.
enum class LinkReset : std::uint8_t {
    kStuck,  // its peer kept the connection but took no byte while frames waited
    kClosed, // the peer closed or broke the connection
    kSilent, // the unit stopped answering the supervision echo
};
inline constexpr std::size_t kLinkResetReasons = 3;

// How a file request ended for one slot.
enum class FileResult : std::uint8_t {
    kSent,    // every chunk, the end frame and the file-sent frame went out
    kShort,   // the header went out, the rest did not
    kRefused, // nothing went out: no such file, not one the hub may send, or no link took it
};
inline constexpr std::size_t kFileResults = 3;

// Every place where the hub drops a frame on purpose.
enum class FrameDrop : std::uint8_t {
    kOversized,        // longer than the hub can take or rewrite
    kUnrouted,         // addressed to no slot, or arriving while nothing may take it
    kLinkDown,         // for a configured slot whose link is not up and relaying
    kStuckLink,        // a writer gave it up: the link's peer took nothing for too long
    kApplicationQueue, // the application does not read and its queue is at its bound
};
inline constexpr std::size_t kFrameDropReasons = 5;

const char* LinkResetName(LinkReset reason);
const char* FileResultName(FileResult result);
const char* FrameDropName(FrameDrop reason);

// What the hub counts besides the frames themselves (those are the FrameTap's): links made and
// reset, the supervision echo's round trips, application sessions, hub commands, files and
// dropped frames. Counted from any thread with relaxed atomic adds, read by any thread; nothing
// here locks, so a reader never holds the relay up.
class HubCounters final {
public:
    static constexpr int kSlots = proto::kLinkSlots;
    // Upper bounds of the echo round-trip buckets, in milliseconds; the last bucket is +Inf.
    static constexpr std::array<std::uint32_t, 12> kProbeBoundsMs{1,   2,   5,   10,   20,   50,
                                                                  100, 200, 500, 1000, 2000, 5000};

    struct Probes {
        // Not cumulative; the last one counts the round trips past every bound.
        std::array<std::uint64_t, kProbeBoundsMs.size() + 1> buckets{};
        std::uint64_t count = 0;
        std::uint64_t sumMs = 0;
    };

    void LinkConnected(int slot) noexcept;
    void LinkWasReset(int slot, LinkReset reason) noexcept;
    void EchoAnswered(int slot, std::uint32_t roundTripMs) noexcept;
    void SessionOpened() noexcept { m_sessions.fetch_add(1, std::memory_order_relaxed); }
    void HubCommand(std::uint8_t code) noexcept {
        m_commands[code].fetch_add(1, std::memory_order_relaxed);
    }
    void File(FileResult result) noexcept {
        m_files[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
    }
    void Dropped(FrameDrop reason) noexcept {
        m_drops[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t Connects(int slot) const noexcept;
    std::uint64_t Resets(int slot, LinkReset reason) const noexcept;
    Probes EchoRoundTrips(int slot) const noexcept;
    std::uint64_t Sessions() const noexcept { return m_sessions.load(std::memory_order_relaxed); }
    std::uint64_t HubCommands(std::uint8_t code) const noexcept {
        return m_commands[code].load(std::memory_order_relaxed);
    }
    std::uint64_t Files(FileResult result) const noexcept {
        return m_files[static_cast<std::size_t>(result)].load(std::memory_order_relaxed);
    }
    std::uint64_t Drops(FrameDrop reason) const noexcept {
        return m_drops[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

private:
    using Count = std::atomic<std::uint64_t>;
    struct Slot {
        Count connects{0};
        std::array<Count, kLinkResetReasons> resets{};
        std::array<Count, kProbeBoundsMs.size() + 1> echoBuckets{}; // the last one: +Inf
        Count echoSumMs{0};
    };
    static bool Valid(int slot) { return slot >= 0 && slot < kSlots; }

    std::array<Slot, kSlots> m_slots{};
    Count m_sessions{0};
    std::array<Count, 256> m_commands{};
    std::array<Count, kFileResults> m_files{};
    std::array<Count, kFrameDropReasons> m_drops{};
};

} // namespace svc
