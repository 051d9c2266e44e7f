// libFuzzer target for the control socket's requests: arbitrary bytes in arbitrary-sized
// receives gathered into a request line and parsed, checked against a plain model of the
// request grammar. Built and run by scripts/fuzz (clang, -fsanitize=fuzzer,address,undefined).

#include "service/control_request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

namespace {

using svc::ControlRequest;
using svc::RequestLine;

constexpr std::size_t kMaxRequest = 256;

void Check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
        std::abort();
    }
}

// The grammar written out plainly: "status"; "monitor" and then, each after at least one space,
// decimal slot numbers (an optional '-' and digits) below the slot count, spaces anywhere after.
ControlRequest Model(std::string_view line) {
    ControlRequest model;
    if (line == "status") {
        model.kind = ControlRequest::Kind::Status;
        return model;
    }
    if (line != "monitor" && !line.starts_with("monitor "))
        return model;
    std::string_view rest = line.substr(7);
    bool any = false;
    while (true) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (rest.empty())
            break;
        std::size_t n = rest.front() == '-' ? 1 : 0;
        long value = 0;
        const std::size_t digits = n;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            value = std::min(value * 10 + (rest[n] - '0'), 1000000L);
            ++n;
        }
        if (n == digits || (n < rest.size() && rest[n] != ' ') || (digits == 1 && value != 0) ||
            value >= svc::FrameTap::kSlots) {
            ControlRequest bad;
            bad.kind = ControlRequest::Kind::NotASlot;
            return bad;
        }
        model.watched[static_cast<std::size_t>(value)] = true;
        any = true;
        rest.remove_prefix(n);
    }
    model.kind = ControlRequest::Kind::Monitor;
    model.allSlots = !any;
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string request;
    std::string sent; // everything the client sent so far
    RequestLine state = RequestLine::Incomplete;
    while (in.remaining_bytes() > 0 && state == RequestLine::Incomplete) {
        const std::string chunk =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 512));
        sent += chunk;
        state = svc::GatherRequest(request, chunk, kMaxRequest);
    }
    const std::size_t end = sent.find('\n');
    switch (state) {
    case RequestLine::Incomplete:
        Check(end == std::string::npos && sent.size() <= kMaxRequest && request == sent);
        return 0;
    case RequestLine::TooLong:
        Check(end == std::string::npos ? sent.size() > kMaxRequest : end + 1 > kMaxRequest);
        return 0;
    case RequestLine::Answered:
        Check(false);
        return 0;
    case RequestLine::Complete:
        break;
    }
    Check(end != std::string::npos && request == sent.substr(0, end + 1));
    Check(svc::GatherRequest(request, "more\n", kMaxRequest) == RequestLine::Answered);
    Check(request == sent.substr(0, end + 1));

    const std::string_view line = std::string_view(request).substr(0, end);
    const ControlRequest parsed = svc::ParseControlRequest(line);
    const ControlRequest model = Model(line);
    Check(parsed.kind == model.kind && parsed.allSlots == model.allSlots &&
          parsed.watched == model.watched);
    if (parsed.kind == ControlRequest::Kind::Monitor) {
        // The same request written plainly means the same.
        std::string plain = "monitor";
        for (std::size_t slot = 0; slot < parsed.watched.size(); ++slot)
            if (parsed.watched[slot])
                plain += " " + std::to_string(slot);
        const ControlRequest again = svc::ParseControlRequest(plain);
        Check(again.kind == parsed.kind && again.allSlots == parsed.allSlots &&
              again.watched == parsed.watched);
    }
    return 0;
}
