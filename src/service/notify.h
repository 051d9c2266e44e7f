#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace svc {

struct HubStatus;

// The service manager's notification socket ($NOTIFY_SOCKET, as systemd sets it for a unit of
// Type=notify): one datagram per message, "READY=1", "STATUS=...", "WATCHDOG=1". Written here
// rather than through libsystemd: it is one sendto() on an AF_UNIX datagram socket (a name that
// starts with '@' is in the abstract namespace), and the hub links Qt Core and POSIX only.
// False when there is no such socket or the message did not go.
bool NotifyServiceManager(std::string_view message);

// How often the watchdog wants to hear from this process: half of $WATCHDOG_USEC, when it is set
// and $WATCHDOG_PID (if set) names this process; nothing otherwise.
std::optional<std::chrono::milliseconds> WatchdogInterval();

// "active, 14 of 16 units linked, application 198.18.3.7": the hub address, the unit slots with
// an address and how many of them have their link (their own, or the HB7000's for one behind
// it), and the application's address ("no application" without one).
std::string ServiceStatusLine(const HubStatus& status);

// The hub's side of a Type=notify unit, on the UI thread. Ready() says READY=1 with the first
// STATUS=; from then on the status goes again when it changed, looked at once a second, and
// WATCHDOG=1 goes from the event loop's own timer, so a loop that hangs (a deadlock, a stopped
// process) stops it and the service manager ends the hub. Without $NOTIFY_SOCKET nothing is sent.
class ServiceNotifier final {
public:
    using StatusSource = std::function<std::string()>;
    explicit ServiceNotifier(StatusSource status);
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void Ready();
    // "STOPPING=1", as the hub begins to end.
    void Stopping();

private:
    void SendStatus();

    StatusSource m_status;
    bool m_enabled = false;
    std::string m_lastStatus;
    QTimer m_statusTimer;
    QTimer m_watchdogTimer;
};

} // namespace svc
