#pragma once

#include "protocol/command_buffer.h"
#include "protocol/slots.h"
#include "service/hub_counters.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace relay {

// What routing needs to know of the hub, asked only about the slots a frame concerns.
class RouteFacts {
public:
    virtual ~RouteFacts() = default;
    // The hub stands by (address 143): nothing but its own commands is routed.
    virtual bool IsStandby() const = 0;
    virtual bool HasUnitAddress(int slot) const = 0;
    // The unit is served through the HB7000's link.
    virtual bool IsViaHb7000(int slot) const = 0;
    // The link that serves the unit slot is connected.
    virtual bool IsUnitLinkUp(int slot) const = 0;
    // A file transfer runs for the slot: what is routed to it waits behind the file.
    virtual bool IsBehindTransfer(int slot) const = 0;
};

// Where one application frame goes, decided once: the room check before it is routed and its
// delivery both follow this plan.
struct RoutePlan {
    enum class Kind : std::uint8_t {
        kNothing,      // dropped (counted as `drop` says, or silently: not a whole frame)
        kHubCommand,   // for the hub itself; served in standby too
        kFrames,       // copies of `body` for `targets`
        kFileRequests, // a file request for each of `targets`
    };
    // A frame once rewritten: the longest is an application frame with a length byte added.
    static constexpr int kBodyCapacity = CCommand_Buffer::kCapacity + 1;

    // Not an aggregate: a plan's body is written before it is read, and a frame's plan is made
    // on the loop for every frame, so the body is not cleared first.
    RoutePlan() {} // NOLINT(modernize-use-equals-default): = default would clear the body
    Kind kind = Kind::kNothing;
    std::optional<svc::FrameDrop> drop;
    // The bytes each target gets; with `perSlotAddress` each copy carries its slot in byte 1.
    std::array<std::uint8_t, kBodyCapacity> body; // NOLINT(cppcoreguidelines-pro-type-member-init)
    int length = 0;
    bool perSlotAddress = false;
    std::bitset<proto::kLinkSlots> targets;
    // A copy for a slot without a unit address is not delivered and counts as unrouted (a frame
    // the application addressed to that slot itself, not a broadcast's copy).
    bool needsUnitAddress = false;
    // An '&' frame: a unit that took it is probed patiently next.
    bool patientProbe = false;
    // A broadcast file request for a slot that no link would take its header for.
    std::bitset<proto::kLinkSlots> refusedFiles;
    // The queues the frame joins, and the bytes it adds to each: the links' (by the link that
    // serves each target) and what waits behind the slots' transfers.
    std::array<int, proto::kLinkSlots> linkBytes{};
    std::array<int, proto::kLinkSlots> heldBytes{};

    std::span<const std::uint8_t> Bytes() const {
        return {body.data(), static_cast<std::size_t>(length)};
    }
    // The copy for one target, its address byte set when the plan says so.
    std::span<const std::uint8_t> CopyFor(int slot);
};

// The plan for one complete application frame, as the session cut it (STX first, ETX last).
RoutePlan PlanRoute(unsigned address, std::span<const std::uint8_t> frame, const RouteFacts& facts);

// A hub command that acts on one slot (',' suspends relaying to it, '-' resumes): the slot, or
// nullopt for any other frame.
std::optional<int> SlotOfSlotCommand(std::span<const std::uint8_t> frame);

} // namespace relay
