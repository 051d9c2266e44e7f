#pragma once

#include <functional>
#include <memory>

class IHubCommands;
class IStatusView;

namespace plat {
class InstanceLock;
}

// The application object: one hub per machine, then the controller's event loop until the hub
// ends.
class CTSHBApp final {
public:
    using ViewFactory = std::function<std::unique_ptr<IStatusView>(IHubCommands&)>;
    // The single-instance lock's name; the running hub's control socket answers on it.
    static constexpr const char* kInstanceName = "Global\\TSHB";

    CTSHBApp();
    ~CTSHBApp();
    CTSHBApp(const CTSHBApp&) = delete;
    CTSHBApp& operator=(const CTSHBApp&) = delete;

    // Takes the machine-wide single-instance lock "Global\TSHB"; false when another hub holds it.
    bool AcquireInstance();
    // Runs the hub on the current (UI) thread until it ends. Without a factory the hub runs
    // without a window. Returns the process exit status.
    int InitInstance(const ViewFactory& makeView);
    // Runs the hub without widgets; its window is another process, reached on the control
    // socket. With startWindow the hub starts its window as its child; without, a window
    // attaches when a user starts one on a display.
    int InitInstanceRemote(bool startWindow);

private:
    std::unique_ptr<plat::InstanceLock> m_instance;
};
