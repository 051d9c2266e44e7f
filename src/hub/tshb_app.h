#pragma once

#include <memory>
#include <optional>
#include <string>

namespace plat {
class InstanceLock;
}

// The application object: one hub per machine, then the controller's event loop until the hub
// ends.
class CTSHBApp final {
public:
    // The single-instance lock's name; the running hub's control socket answers on it.
    static constexpr const char* kInstanceName = "Global\\TSHB";

    CTSHBApp();
    ~CTSHBApp();
    CTSHBApp(const CTSHBApp&) = delete;
    CTSHBApp& operator=(const CTSHBApp&) = delete;

    // Takes the machine-wide single-instance lock "Global\TSHB"; false when another hub holds it.
    bool AcquireInstance();
    // Where the Prometheus page listens, over the "Metrics" setting ("off": no page); nothing:
    // the setting decides.
    void SetMetricsListen(std::optional<std::string> listen) { m_metrics = std::move(listen); }
    // Runs the hub on the current (UI) thread until it ends, without widgets: its window is
    // another process, reached on the control socket. With startWindow the hub starts its window
    // as its child; without, a window attaches when a user starts one on a display. Returns the
    // process exit status.
    int InitInstance(bool startWindow);

private:
    std::unique_ptr<plat::InstanceLock> m_instance;
    std::optional<std::string> m_metrics;
};
