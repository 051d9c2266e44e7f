#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plat {

// Host names looked up off the event loop. A unit address may be a host name, and a lookup can
// take seconds (a name server that does not answer): the loop asks here, never the resolver
// itself. Answers are kept for kFreshFor; an older one is still given while a new lookup runs.
// The lookups run one after the other on one thread ("tshb-resolve"), started with the first
// name; dotted text never reaches it.
class NameResolver final {
public:
    static constexpr int kFreshForMs = 5000;

    // The event loop's thread. Dotted IPv4 text: its address at once. A name: its last answer
    // (nullopt inside for a name that does not resolve), or nothing yet, when no answer has come
    // so far; a lookup then runs and `ready` is posted to the loop when its answer is in (not
    // when an answer is at hand already). Addresses in network byte order.
    static std::optional<std::optional<std::uint32_t>> Lookup(const std::string& host,
                                                              std::function<void()> ready);
    // Any thread: the last answer for the name, dotted text as it stands, without a lookup.
    static std::optional<std::optional<std::uint32_t>> Known(const std::string& host);
    // Lookups run so far (for tests and the bench).
    static std::uint64_t LookupsRun();
};

} // namespace plat
