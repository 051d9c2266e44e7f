#include "relay/route_plan.h"

#include "protocol/frames.h"
#include "protocol/rewrites.h"

#include <algorithm>
#include <cstring>

namespace relay {
namespace {

static_assert(RoutePlan::kBodyCapacity >= proto::kMaxWrappedFrame);

// A broadcast is checked again as one whole application frame before its copies are made.
bool IsWholeApplicationFrame(std::span<const std::uint8_t> frame) {
    CCommand_Buffer check;
    check.Fill(frame.data(), static_cast<int>(frame.size()));
    check.SkipToStx();
    const int n = check.ApplicationFrameEnd();
    return n > 0 && check.Data()[n - 1] == proto::kEtx;
}

void SetBody(RoutePlan& plan, std::span<const std::uint8_t> bytes) {
    plan.length = static_cast<int>(std::min(bytes.size(), plan.body.size()));
    std::memcpy(plan.body.data(), bytes.data(), static_cast<std::size_t>(plan.length));
}

// The body as the units get it: '&' wrapped, '2' with its length byte. False: the rewrite would
// pass what a unit takes, and the frame is dropped.
bool RewriteBody(RoutePlan& plan, std::span<const std::uint8_t> frame) {
    const std::uint8_t code = frame[2];
    if (code == proto::code::kAmpersand) {
        SetBody(plan, frame);
        const int wrapped =
            proto::WrapAmpersandFrame(plan.body.data(), plan.length, proto::kMaxWrappedFrame);
        if (wrapped <= 0)
            return false;
        plan.length = wrapped;
        plan.patientProbe = true;
    } else if (code == proto::code::kLengthByte) {
        const proto::Frame form = proto::LengthByteForm(frame);
        SetBody(plan, form);
    } else {
        SetBody(plan, frame);
    }
    return true;
}

// Counts the copy for `slot` against the queue it joins: what waits behind the slot's transfer
// while one runs (`behind`), else the link that serves the slot.
void CountQueue(RoutePlan& plan, int slot, bool behind, const RouteFacts& facts) {
    const auto index = static_cast<std::size_t>(slot);
    if (behind)
        plan.heldBytes[index] += plan.length;
    else if (plan.kind == RoutePlan::Kind::kFrames)
        plan.linkBytes[static_cast<std::size_t>(
            proto::ServingLink(slot, facts.IsViaHb7000(slot)))] += plan.length;
}

RoutePlan PlanHubCommand(std::span<const std::uint8_t> frame, const RouteFacts& facts) {
    RoutePlan plan;
    plan.kind = RoutePlan::Kind::kHubCommand;
    SetBody(plan, frame);
    if (const auto slot = SlotOfSlotCommand(frame); slot && facts.IsBehindTransfer(*slot)) {
        plan.heldBytes[static_cast<std::size_t>(*slot)] = plan.length;
        return plan;
    }
    // These are passed on to the HB7000 as well.
    switch (frame.size() > 2 ? frame[2] : 0) {
    case proto::code::kStatePoll:
    case proto::code::kPassOn:
    case proto::code::kSuspend:
    case proto::code::kResume:
    case proto::code::kStatusPoll:
        plan.linkBytes[proto::kHb7000Slot] = plan.length;
        break;
    default:
        break;
    }
    return plan;
}

RoutePlan Dropped(svc::FrameDrop reason) {
    RoutePlan plan;
    plan.drop = reason;
    return plan;
}

} // namespace

std::span<const std::uint8_t> RoutePlan::CopyFor(int slot) {
    if (perSlotAddress && length > 1)
        body[1] = static_cast<std::uint8_t>(slot);
    return Bytes();
}

std::optional<int> SlotOfSlotCommand(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4 || frame[1] != proto::kAddrHub)
        return std::nullopt;
    if (frame[2] != proto::code::kSuspend && frame[2] != proto::code::kResume)
        return std::nullopt;
    if (!proto::IsLinkSlot(frame[3]))
        return std::nullopt;
    return frame[3];
}

RoutePlan PlanRoute(unsigned address, std::span<const std::uint8_t> frame,
                    const RouteFacts& facts) {
    if (frame.empty())
        return {};
    if (address == proto::kAddrHub)
        return PlanHubCommand(frame, facts);
    if (facts.IsStandby())
        return Dropped(svc::FrameDrop::kUnrouted);
    if (frame.size() < 4)
        return {};
    const std::uint8_t code = frame[2];
    const bool fileRequest = code == proto::code::kFileRequest;

    RoutePlan plan;
    plan.kind = fileRequest ? RoutePlan::Kind::kFileRequests : RoutePlan::Kind::kFrames;
    if (address == proto::kAddrBroadcast) {
        if (!IsWholeApplicationFrame(frame))
            return {};
        if (!RewriteBody(plan, frame))
            return Dropped(svc::FrameDrop::kOversized);
        plan.perSlotAddress = true;
        for (int slot = 0; slot < proto::kUnitSlots; ++slot) {
            const bool behind = facts.IsBehindTransfer(slot);
            const bool up = !behind && facts.IsUnitLinkUp(slot);
            if (fileRequest && !behind && !up) {
                plan.refusedFiles.set(static_cast<std::size_t>(slot));
                continue;
            }
            plan.targets.set(static_cast<std::size_t>(slot));
            // A copy joins a link's queue only where that link is up to take it.
            if (behind || up)
                CountQueue(plan, slot, behind, facts);
        }
        return plan;
    }

    // Frames of these three codes may go to the HB7000 itself; others only to a unit.
    const bool toHb7000Too =
        fileRequest || code == proto::code::kAmpersand || code == proto::code::kLengthByte;
    const auto last =
        static_cast<unsigned>(toHb7000Too ? proto::kHb7000Slot : proto::kUnitSlots - 1);
    if (address > last)
        return Dropped(svc::FrameDrop::kUnrouted);
    const int slot = static_cast<int>(address);
    if (!RewriteBody(plan, frame))
        return Dropped(svc::FrameDrop::kOversized);
    if (!fileRequest && code == proto::code::kLengthByte)
        plan.body[1] = static_cast<std::uint8_t>(slot);
    plan.patientProbe = plan.patientProbe && proto::IsUnitSlot(slot);
    plan.needsUnitAddress = !fileRequest;
    plan.targets.set(static_cast<std::size_t>(slot));
    CountQueue(plan, slot, facts.IsBehindTransfer(slot), facts);
    return plan;
}

} // namespace relay
