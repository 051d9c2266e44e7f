#pragma once

#include "service/frame_tap.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace svc {

// A control socket request, one line: "status", or "monitor" with the slots to watch
// ("monitor 2 5"; none: every slot), the slots as decimal numbers separated by spaces.
struct ControlRequest {
    enum class Kind { Status, Monitor, NotASlot, Unknown };
    Kind kind = Kind::Unknown;
    bool allSlots = false; // a monitor of every slot and the hub's own frames
    std::array<bool, FrameTap::kSlots> watched{};
};

// The request in line (without its line break).
ControlRequest ParseControlRequest(std::string_view line);

// Gathers a client's request from what each receive brought.
enum class RequestLine {
    Incomplete, // no line break yet: wait for more
    Complete,   // request holds the line with its break, nothing after it
    TooLong,    // the line (with its break) is longer than maxBytes, or no break within them
    Answered,   // a line was complete before: what came now is ignored
};
RequestLine GatherRequest(std::string& request, std::string_view received, std::size_t maxBytes);

} // namespace svc
