#include "addressing/scan_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Dotted(const in_addr& address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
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
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    const std::string text = Dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    ::freeaddrinfo(found);
    return text;
}

std::vector<std::string> ThisComputerAddresses() {
    std::vector<std::string> addresses;
    if (std::string local = LocalAddress(); !local.empty())
        addresses.push_back(std::move(local));
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        std::string text = Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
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
    return i == text.size();
}
