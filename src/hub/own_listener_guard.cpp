#include "hub/own_listener_guard.h"

#include "platform/name_resolver.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The IPv4 address a link to the text would connect to: dotted text as it stands, a name as
// the resolver gives it.
bool AddressOf(const std::string& text, in_addr& address) {
    if (text.empty())
        return false;
    if (::inet_aton(text.c_str(), &address) != 0)
        return true;
    // A name is looked up off the loop (plat::NameResolver). Until its first answer is in, it
    // is no address of this host: no link is made before the slot's probe, which waits for that
    // answer, and the connect that follows the probe asks again.
    const auto known = plat::NameResolver::Lookup(text, nullptr);
    if (!known || !*known)
        return false;
    address.s_addr = **known;
    return true;
}

// 0.0.0.0, the loopback network, or an address of one of this host's interfaces.
bool IsThisHost(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    if (host == INADDR_ANY || (host >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr ==
                    address.s_addr;
    ::freeifaddrs(list);
    return found;
}

} // namespace

void OwnListenerGuard::SetListener(std::string address, std::uint16_t port) {
    std::lock_guard lock(m_mutex);
    m_address = std::move(address);
    m_port = port;
}

bool OwnListenerGuard::ReachesListener(const std::string& text, std::uint16_t port) const {
    std::string listening;
    {
        std::lock_guard lock(m_mutex);
        if (m_address.empty() || port != m_port)
            return false;
        listening = m_address;
    }
    in_addr target{};
    in_addr own{};
    if (!AddressOf(text, target) || ::inet_aton(listening.c_str(), &own) == 0)
        return false;
    if (own.s_addr == htonl(INADDR_ANY))
        return IsThisHost(target);
    return target.s_addr == own.s_addr;
}

bool OwnListenerGuard::Refuses(const std::string& setting, const std::string& text,
                               std::uint16_t port) {
    // Must come before the lock: ReachesListener takes the same non-recursive mutex.
    const bool refused = ReachesListener(text, port);
    std::lock_guard lock(m_mutex);
    if (!refused) {
        // Forgotten once acceptable, so a later refusal of the same text is reported again.
        m_said.erase(setting);
        return false;
    }
    // A new setting starts with an empty text, which no refused text equals, so its first refusal
    // is always printed.
    auto& said = m_said[setting];
    if (said != text) {
        said = text;
        std::fprintf(stderr,
                     "tshb: \"%s\" %s is this hub's own application listener (port %u); no link "
                     "is made to it\n",
                     setting.c_str(), text.c_str(), static_cast<unsigned>(port));
    }
    return true;
}
