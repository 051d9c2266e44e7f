#pragma once

#include "platform/icmp_packet.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

// The ways this platform can send an ICMP echo, in the order they are tried.
enum class IcmpMethod {
    kDatagram, // unprivileged ICMP datagram socket (net.ipv4.ping_group_range)
    kRaw,      // raw ICMP socket (root or CAP_NET_RAW)
    kHelper,   // the tshb-ping helper program, which alone holds cap_net_raw
};

const char* IcmpMethodName(IcmpMethod method);

// What one echo request collected.
struct EchoExchange {
    std::uint16_t identifier = 0; // the request's identifier and sequence, to match answers by
    std::uint16_t sequence = 0;
    std::vector<icmp::EchoAnswer> answers; // answers to it that arrived within the time-out
};

// What one Exchange could do. A caller that judges hosts must keep the last two apart: a
// refused request says the host cannot answer, a failed means says nothing about the host.
enum class EchoAsk {
    kAsked,     // the request went out; the answers to it that came in time are collected
    kRefused,   // the request cannot go to that address (no route, an address echoes never go to)
    kCannotAsk, // the means of sending failed just now (no socket, the helper gone): ask again
};

// How a failed send is to be read: a shortage of this process or this machine is a failure of
// the means, anything else is the destination's.
EchoAsk EchoAskForSendError(int error);

// The sequence number of this process's next echo request: requests that are open at once, by
// any method and thread, never share one.
std::uint16_t NextEchoSequence();

// One way of sending echo requests. Every Exchange uses its own socket or request, so calls
// from any number of threads at once never take each other's answers.
class IcmpEcho {
public:
    virtual ~IcmpEcho() = default;
    virtual IcmpMethod Method() const = 0;

    // Sends one echo request to `address` (IPv4, network byte order) with the given TTL and
    // dataSize payload bytes, and waits up to timeoutMs for the first answer to it. kAsked when
    // the request went out, answered or not; otherwise why not, with an errno value in `error`.
    virtual EchoAsk Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                             std::uint8_t dataSize, EchoExchange& out, int& error) = 0;

    // Opens one method; null with the reason in `why` when this process cannot use it.
    static std::unique_ptr<IcmpEcho> Open(IcmpMethod method, std::string& why);
    // The first method that works here; null with every reason in `why` when none does. After
    // LimitTo (the command line's --icmp) only that one method is tried.
    static std::unique_ptr<IcmpEcho> OpenBest(std::string& why);
    // Limits OpenBest to one method (nothing: every method, in order). Set before the first
    // probe opens its method.
    static void LimitTo(std::optional<IcmpMethod> method);
    static std::optional<IcmpMethod> LimitedTo();
    // The methods OpenBest tries, in order: every one, or the one LimitTo named.
    static std::vector<IcmpMethod> MethodsToTry();
    // "a, b, and c": the reasons each method gave for not opening.
    static std::string JoinReasons(const std::vector<std::string>& reasons);
    // The first of MethodsToTry that `open(method, reason)` opens; null (an empty value) with
    // every reason in `why` when none does.
    template <class Opener> static auto OpenFirstMethod(Opener open, std::string& why) {
        why.clear();
        std::vector<std::string> reasons;
        for (IcmpMethod method : MethodsToTry()) {
            std::string reason;
            if (auto opened = open(method, reason))
                return opened;
            reasons.push_back(std::move(reason));
        }
        why = JoinReasons(reasons);
        return decltype(open(IcmpMethod::kRaw, why)){};
    }
    // The probe helper: next to the running program (as in the build tree), or else where an
    // installation keeps it, TSHB_HELPER_FROM_PROGRAM relative to the program's folder.
    static std::string HelperPath();
    // Echo requests sent by this process so far, by every method.
    static std::uint64_t RequestsSent();
    // Counts one request sent (also by the loop's own requests, plat::EchoRequests).
    static void CountRequest();
};

} // namespace plat
