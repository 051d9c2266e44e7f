#include "service/notify.h"

#include "service/hub_status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace svc {
namespace {

constexpr std::chrono::seconds kStatusEvery{1};

std::optional<unsigned long long> NumberIn(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    unsigned long long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

bool NotifyServiceManager(std::string_view message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0')
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // abstract: the name is the bytes after the first
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), size);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

std::optional<std::chrono::milliseconds> WatchdogInterval() {
    const auto usec = NumberIn("WATCHDOG_USEC");
    if (!usec || *usec == 0)
        return std::nullopt;
    if (const auto pid = NumberIn("WATCHDOG_PID"); pid && *pid != static_cast<unsigned>(::getpid()))
        return std::nullopt; // meant for another process (the one that started us)
    return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(*usec / 2000));
}

std::string ServiceStatusLine(const HubStatus& status) {
    int configured = 0;
    int linked = 0;
    for (const HubStatus::Slot& row : status.rows) {
        if (row.slot < 0 || row.slot > 15 || row.address.empty())
            continue;
        ++configured;
        if (row.unitState != 16)
            ++linked;
    }
    std::string line = status.hubAddress == 128 ? "active" : "standby";
    line += ", " + std::to_string(linked) + " of " + std::to_string(configured) + " unit" +
            (configured == 1 ? "" : "s") + " linked, ";
    if (!status.appConnected) {
        line += "no application";
    } else {
        // The peer without its port.
        const auto colon = status.appPeer.rfind(':');
        line += "application " +
                (colon == std::string::npos ? status.appPeer : status.appPeer.substr(0, colon));
    }
    return line;
}

ServiceNotifier::ServiceNotifier(StatusSource status) : m_status(std::move(status)) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    m_enabled = path != nullptr && *path != '\0';
    m_statusTimer.setInterval(kStatusEvery);
    QObject::connect(&m_statusTimer, &QTimer::timeout, [this] { SendStatus(); });
    if (const auto every = WatchdogInterval(); every && m_enabled) {
        m_watchdogTimer.setInterval(*every);
        m_watchdogTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_watchdogTimer, &QTimer::timeout,
                         [] { NotifyServiceManager("WATCHDOG=1"); });
        m_watchdogTimer.start();
    }
}

void ServiceNotifier::Ready() {
    if (!m_enabled)
        return;
    m_lastStatus = m_status ? m_status() : std::string();
    NotifyServiceManager("READY=1\nSTATUS=" + m_lastStatus);
    m_statusTimer.start();
}

void ServiceNotifier::Stopping() {
    m_statusTimer.stop();
    if (m_enabled)
        NotifyServiceManager("STOPPING=1");
}

void ServiceNotifier::SendStatus() {
    if (!m_status)
        return;
    std::string line = m_status();
    if (line == m_lastStatus)
        return;
    m_lastStatus = std::move(line);
    NotifyServiceManager("STATUS=" + m_lastStatus);
}

} // namespace svc
