/*
 * Chooses how this process sends ICMP echoes and holds the state its threads share: the request
 * count, the next sequence number and the method limit. OpenBest takes the methods from
 * MethodsToTry, which filters kOrder by that limit, and passes them to Open one by one until one
 * opens. Each shared value is a separate atomic, so no lock is needed.
 */
#include "platform/icmp_echo.h"

#include "platform/icmp_helper_echo.h"
#include "platform/icmp_socket_echo.h"
#include "platform/program_path.h"

#include <atomic>
#include <cerrno>

namespace plat {
namespace {

std::atomic<std::uint64_t> g_requestsSent{0};
std::atomic<std::uint16_t> g_nextSequence{1};
// The one method OpenBest may use, or -1 for every method.
std::atomic<int> g_onlyMethod{-1};

// A method left out here is never tried by OpenBest, though Open still accepts it.
constexpr IcmpMethod kOrder[] = {IcmpMethod::kDatagram, IcmpMethod::kRaw, IcmpMethod::kHelper};

} // namespace

std::uint16_t NextEchoSequence() {
    // Yields the value before the increment: 1 first, and 0 again after 65535.
    return g_nextSequence.fetch_add(1);
}

const char* IcmpMethodName(IcmpMethod method) {
    switch (method) {
    case IcmpMethod::kDatagram:
        return "datagram";
    case IcmpMethod::kRaw:
        return "raw";
    case IcmpMethod::kHelper:
        return "helper";
    }
    return "?";
}

EchoAsk EchoAskForSendError(int error) {
    switch (error) {
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EPIPE:
    case EPROTO:
    case EBADF:
        return EchoAsk::kCannotAsk;
    // An errno not listed above counts against the destination: EHOSTUNREACH, for one, gives
    // kRefused.
    default:
        return EchoAsk::kRefused;
    }
}

std::unique_ptr<IcmpEcho> IcmpEcho::Open(IcmpMethod method, std::string& why) {
    why.clear();
    if (method == IcmpMethod::kHelper)
        return IcmpHelperEcho::Start(HelperPath(), why);
    if (!IcmpSocketEcho::Usable(method, why))
        return nullptr;
    return std::make_unique<IcmpSocketEcho>(method);
}

std::unique_ptr<IcmpEcho> IcmpEcho::OpenBest(std::string& why) {
    return OpenFirstMethod(
        [](IcmpMethod method, std::string& reason) { return Open(method, reason); }, why);
}

std::vector<IcmpMethod> IcmpEcho::MethodsToTry() {
    const auto only = LimitedTo();
    std::vector<IcmpMethod> methods;
    for (IcmpMethod method : kOrder)
        if (!only || *only == method)
            methods.push_back(method);
    return methods;
}

std::string IcmpEcho::JoinReasons(const std::vector<std::string>& reasons) {
    std::string text;
    // One reason stands alone, two give "a, and b", none gives an empty text.
    for (std::size_t i = 0; i < reasons.size(); ++i)
        text += (i == 0 ? "" : i + 1 == reasons.size() ? ", and " : ", ") + reasons[i];
    return text;
}

void IcmpEcho::LimitTo(std::optional<IcmpMethod> method) {
    // The enumerators count from 0, so -1 can't be mistaken for kDatagram.
    g_onlyMethod.store(method ? static_cast<int>(*method) : -1);
}

std::optional<IcmpMethod> IcmpEcho::LimitedTo() {
    const int only = g_onlyMethod.load();
    if (only < 0)
        return std::nullopt;
    return static_cast<IcmpMethod>(only);
}

std::string IcmpEcho::HelperPath() {
    return PackageProgram("tshb-ping", TSHB_HELPER_FROM_PROGRAM);
}

std::uint64_t IcmpEcho::RequestsSent() {
    return g_requestsSent.load();
}

void IcmpEcho::CountRequest() {
    g_requestsSent.fetch_add(1);
}

} // namespace plat
