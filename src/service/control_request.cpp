/*
 * Turns the bytes received on a control connection into one parsed request. GatherRequest collects
 * them in a string the caller keeps for each connection, which is the only state between calls,
 * until a line break completes the line. ParseControlRequest then reads that line without its
 * break and works out the kind and the watched slots.
 */
#include "service/control_request.h"

#include <charconv>

namespace svc {

namespace {

constexpr std::string_view kMonitor = "monitor";

// The slots of a monitor request; false for anything that is not a slot.
bool ParseSlots(std::string_view list, ControlRequest& request) {
    bool any = false;
    while (!list.empty()) {
        if (list.front() == ' ') {
            list.remove_prefix(1);
            continue;
        }
        int slot = -1;
        const auto [end, error] = std::from_chars(list.data(), list.data() + list.size(), slot);
        // In "2x" the number ends at x, so it is refused; "-1" and a number too large for int fail
        // here too.
        if (error != std::errc() || slot < 0 || slot >= FrameTap::kSlots ||
            (end != list.data() + list.size() && *end != ' '))
            return false;
        request.watched[static_cast<std::size_t>(slot)] = true;
        any = true;
        list.remove_prefix(static_cast<std::size_t>(end - list.data()));
    }
    request.allSlots = !any;
    return true;
}

} // namespace

ControlRequest ParseControlRequest(std::string_view line) {
    ControlRequest request;
    if (line == "status") {
        request.kind = ControlRequest::Kind::Status;
    } else if (line == kMonitor || line.starts_with("monitor ")) {
        request.kind = ParseSlots(line.substr(kMonitor.size()), request)
                           ? ControlRequest::Kind::Monitor
                           : ControlRequest::Kind::NotASlot;
        if (request.kind != ControlRequest::Kind::Monitor) {
            // "monitor 2 x" has marked slot 2 before x fails, so the marks are cleared.
            request.watched = {};
            request.allSlots = false;
        }
    }
    return request;
}

RequestLine GatherRequest(std::string& request, std::string_view received, std::size_t maxBytes) {
    if (!request.empty() && request.back() == '\n')
        return RequestLine::Answered;
    request.append(received);
    const auto end = request.find('\n');
    if (end == std::string::npos)
        return request.size() > maxBytes ? RequestLine::TooLong : RequestLine::Incomplete;
    // The bound holds for the line with its break, also when one read brought all of it.
    if (end + 1 > maxBytes)
        return RequestLine::TooLong;
    // Cutting what followed the break leaves it last, which the check at the top relies on.
    request.resize(end + 1);
    return RequestLine::Complete;
}

} // namespace svc
