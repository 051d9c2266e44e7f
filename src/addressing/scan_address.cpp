/*
 * Reads numbers and prefixes out of address texts, checks dotted addresses strictly, and finds
 * this machine's own IPv4 addresses. LocalAddress takes the default route's interface from the
 * kernel's routing table and looks it up in the interface list; ThisComputerAddresses puts that
 * address first and adds the others. Nothing is shared between calls, and a system call that fails
 * yields an empty or shorter result, not an error.
 */
#include "addressing/scan_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace {

std::string Dotted(const in_addr& address) {
    // The address is in network byte order, so its bytes in memory are already in the order they
    // are written, whatever the machine's own byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// An address label ("eth0:1") names the interface before its colon.
std::string InterfaceOf(std::string_view name) {
    return std::string(name.substr(0, name.find(':')));
}

// The interface of the calling thread's network namespace that the IPv4 default route of lowest
// metric leaves by; empty when there is no default route.
std::string DefaultRouteInterface() {
    std::ifstream routes("/proc/thread-self/net/route");
    if (!routes)
        routes.open("/proc/self/net/route");
    std::string best;
    unsigned long bestMetric = 0;
    std::string line;
    std::getline(routes, line); // the column names
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned int flags = 0;
        unsigned long refCount = 0, use = 0, metric = 0;
        // Only the flags are hexadecimal. Without the switch back to decimal, a metric of 100
        // would be read as 256. A row that does not parse is passed over.
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >>
              refCount >> use >> metric >> mask))
            continue;
        if (destination != "00000000" || mask != "00000000" || (flags & RTF_UP) == 0)
            continue;
        // On equal metrics the route listed first is kept.
        if (best.empty() || metric < bestMetric) {
            best = InterfaceOf(name);
            bestMetric = metric;
        }
    }
    return best;
}

} // namespace

int LastNumber(std::string_view text) {
    const auto dot = text.rfind('.');
    if (dot != std::string_view::npos)
        text.remove_prefix(dot + 1);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    // Holding the value at INT_MAX + 1 in every step keeps a long run of digits from overflowing.
    // The extra one lets "-2147483648" reach INT_MIN, while the clamp below brings a positive
    // value back to INT_MAX.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL + INT_MAX);
    if (negative)
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::string AddressPrefix(std::string_view text) {
    const auto dot = text.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return std::string(text.substr(0, dot + 1));
}

std::string LocalAddress() {
    const std::string routeInterface = DefaultRouteInterface();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string first;
    std::string onRoute;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const std::string text =
            Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (text.starts_with("127."))
            continue;
        if (first.empty())
            first = text;
        // The walk goes on after the first usable address, because the default route's interface
        // may come later in the list.
        if (onRoute.empty() && !routeInterface.empty() && entry->ifa_name != nullptr &&
            InterfaceOf(entry->ifa_name) == routeInterface)
            onRoute = text;
    }
    ::freeifaddrs(list);
    return onRoute.empty() ? first : onRoute;
}

std::vector<std::string> ThisComputerAddresses() {
    std::vector<std::string> addresses;
    if (std::string local = LocalAddress(); !local.empty())
        addresses.push_back(std::move(local));
    ifaddrs* list = nullptr;
    // The local address found above is still returned when the interfaces cannot be listed this
    // time.
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        std::string text = Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        // The search drops repeats, among them the local address, which this walk meets again.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return addresses;
}

bool IsDottedAddress(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        int value = 0;
        std::size_t digits = 0;
        // A fourth digit is read only so that the test below can reject it: "1234" ends with
        // digits at 4. The limit also keeps value small however long the text is.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4; ++i, ++digits)
            value = value * 10 + (text[i] - '0');
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (parts == 4)
            break;
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
    // Text left over after the fourth number, even a blank, makes the answer false.
    return i == text.size();
}
