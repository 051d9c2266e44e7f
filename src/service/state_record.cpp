/*
 * Keeps the latest state of the links, the application and the hub address, and writes changes to
 * the journal as they are reported. The reporting methods run on more than one thread, so one
 * mutex guards the stored values. The getters return copies, so a reader holds no reference into
 * guarded data and sees the fields of one entry as they were set together. Separate getter calls
 * may still see changes made between them.
 */
#include "service/state_record.h"

#include "service/journal.h"
#include "service/wall_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace svc {
namespace {

// Gives "?" for a negative descriptor, a socket that no longer has a peer, or a peer that is not
// IPv4, so the caller has a text in each case.
std::string PeerOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace

StateRecord::StateRecord() : m_startedMs(WallClockMs()) {}

static std::string LinkName(int slot) {
    return slot == StateRecord::kSlots - 1 ? "HB7000" : "slot " + std::to_string(slot);
}

void StateRecord::LinkUp(int slot, std::string_view unitAddress) {
    if (slot < 0 || slot >= kSlots)
        return;
    {
        const std::lock_guard lock(m_mutex);
        // Unlike LinkDown, this records and tells each call: a link reported up twice gets the
        // newer time.
        m_links[static_cast<std::size_t>(slot)] = {true, WallClockMs()};
    }
    JournalLine(LinkName(slot) + " link up (" + std::string(unitAddress) + ")");
}

void StateRecord::LinkDown(int slot) {
    if (slot < 0 || slot >= kSlots)
        return;
    const std::lock_guard lock(m_mutex);
    Link& link = m_links[static_cast<std::size_t>(slot)];
    // A repeated report also ends here, which keeps the time of the first one.
    if (!link.up)
        return;
    link = {false, WallClockMs()};
    JournalLine(LinkName(slot) + " link down");
}

void StateRecord::ApplicationIn(int fd) {
    std::string peer = PeerOf(fd);
    JournalLine("application in from " + peer);
    const std::lock_guard lock(m_mutex);
    m_application = {true, std::move(peer), WallClockMs()};
}

void StateRecord::ApplicationOut() {
    const std::lock_guard lock(m_mutex);
    if (!m_application.connected)
        return;
    // The peer stays in place, so the line below and later readers can still name the application
    // that left.
    m_application.connected = false;
    m_application.sinceMs = WallClockMs();
    JournalLine("application out (" + m_application.peer + ")");
}

void StateRecord::HubAddressChanged(int address, std::string_view reason) {
    const std::lock_guard lock(m_mutex);
    // The stored address starts at 0, so a first report of 128 counts as a change. The same
    // address with another reason keeps the old reason and time.
    if (m_hubAddress.address == address)
        return;
    m_hubAddress = {address, std::string(reason), WallClockMs()};
    std::string line = address == 143   ? "standby (143)"
                       : address == 128 ? "active (128)"
                                        : std::to_string(address);
    if (!reason.empty())
        line += ": " + std::string(reason);
    JournalLine(line);
}

void StateRecord::MainHubState(int state) {
    const std::lock_guard lock(m_mutex);
    // Folds the state to -1, 0 or 1 and fetches the previous one in one step. After 1, -1, 1 the
    // middle report is stored silently, and the last is told as online again because it differs
    // from -1.
    const int was = std::exchange(m_mainHubState, state < 0 ? -1 : state > 0 ? 1 : 0);
    if (m_mainHubState >= 0 && m_mainHubState != was)
        JournalLine(m_mainHubState > 0 ? "main hub online" : "main hub offline");
}

StateRecord::Link StateRecord::GetLink(int slot) const {
    if (slot < 0 || slot >= kSlots)
        return {};
    const std::lock_guard lock(m_mutex);
    return m_links[static_cast<std::size_t>(slot)];
}

StateRecord::Application StateRecord::GetApplication() const {
    const std::lock_guard lock(m_mutex);
    return m_application;
}

StateRecord::HubAddress StateRecord::GetHubAddress() const {
    const std::lock_guard lock(m_mutex);
    return m_hubAddress;
}

} // namespace svc
