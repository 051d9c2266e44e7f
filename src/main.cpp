#include "hub/tshb_app.h"
#include "hub/status_view.h"
#include "platform/signal_watcher.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef TSHB_WITH_GUI
#include "shell/status_window.h"

#include <QApplication>
#endif

namespace {

bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0')
        return true; // the user chose a platform (offscreen, vnc, ...): let Qt use it
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: a SIGTERM from here on waits for the event loop, which ends the hub
    // in order, instead of killing it half-started.
    plat::BlockTerminationSignals();
    CTSHBApp hub;
    // A second hub on this machine ends at once, silently.
    if (!hub.AcquireInstance())
        return 0;

#ifdef TSHB_WITH_GUI
    if (HasDisplay()) {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        return hub.InitInstance([](IHubCommands& commands) -> std::unique_ptr<IStatusView> {
            return std::make_unique<CStatusWindow>(commands);
        });
    }
#endif
    QCoreApplication app(argc, argv);
    std::fputs("tshb: no display; running without a window\n", stderr);
    return hub.InitInstance(nullptr);
}
