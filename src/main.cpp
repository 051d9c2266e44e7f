#include "addressing/scan_address.h"
#include "addressing/scan_command.h"
#include "command_line.h"
#include "hub/status_view.h"
#include "hub/tshb_app.h"
#include "hub/window_process.h"
#include "platform/event_dispatcher.h"
#include "platform/icmp_echo.h"
#include "platform/signal_watcher.h"
#include "service/control_client.h"
#include "service/journal.h"
#include "service/settings_command.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0')
        return true; // the user chose a platform (offscreen, vnc, ...): let Qt use it
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

int RunHub(const cli::Options& options, char* program) {
    plat::IcmpEcho::LimitTo(options.icmp);
    CTSHBApp hub;
    hub.SetMetricsListen(options.metrics);
    // A second hub of this user on this machine ends at once, silently; on a display it becomes
    // the window of a hub that has none. A name held by anything else (another user's program)
    // is a failure a service manager must see.
    if (!hub.AcquireInstance()) {
        std::string line;
        if (svc::JudgeNameHolder(CTSHBApp::kInstanceName, line) == svc::NameHolder::kOwnHub) {
#ifdef TSHB_WITH_GUI
            if (!options.headless && HasDisplay()) {
                plat::UnblockTerminationSignals();
                ExecWindowProgram();
            }
#endif
            return 0;
        }
        // Unless the holder has ended while it was judged.
        if (!hub.AcquireInstance()) {
            std::fprintf(stderr, "%s; not starting\n", line.c_str());
            return 1;
        }
    }

    // Qt sees the program name only: every argument has been checked above. The hub itself
    // never connects to a display: its window is a child process of its own (tshb-window), so a
    // display that stops or goes never holds up a frame.
    int qtArgc = 1;
    char* qtArgv[] = {program, nullptr};
    // Our own event loop: one wait per turn for every socket, notifier and timer of the relay.
    plat::UseOwnEventLoop();
    QCoreApplication app(qtArgc, qtArgv);
#ifdef TSHB_WITH_GUI
    if (!options.headless && HasDisplay())
        return hub.InitInstance(true);
#endif
    std::fputs(options.headless ? "tshb: running without a window\n"
                                : "tshb: no display; running without a window\n",
               stderr);
    // Nobody will open the IP Setting dialog here: say once how a unit gets an address.
    if (!svc::AnyUnitAddressSet())
        std::fputs("tshb: no unit address is set; set one with 'tshb --set RU0=ADDRESS' (RU0 to "
                   "RU15 for the units, HBIP for an HB7000) and the hub links it at once\n",
                   stderr);
    svc::EnableJournal();
    return hub.InitInstance(false);
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: a SIGTERM from here on waits for the event loop, which ends the hub
    // in order, instead of killing it half-started.
    plat::BlockTerminationSignals();
    const cli::Options options = cli::Parse(argc, argv);
    if (options.mode != cli::Mode::kHub) {
        plat::UnblockTerminationSignals(); // not the hub: an interrupt simply ends it
        // An output whose reader has gone (`tshb --monitor | head`) is told by the write's error,
        // so the client ends with its own exit status instead of being killed by SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    }
    switch (options.mode) {
    case cli::Mode::kError:
        std::fprintf(stderr, "tshb: %s\nTry 'tshb --help'.\n", options.error.c_str());
        return cli::kUsageStatus;
    case cli::Mode::kHelp:
        std::fputs(cli::HelpText().c_str(), stdout);
        return 0;
    case cli::Mode::kVersion:
        std::printf("%s\n", cli::VersionText().c_str());
        return 0;
    case cli::Mode::kStatus:
        return svc::RunStatusClient(options.json, CTSHBApp::kInstanceName);
    case cli::Mode::kMonitor:
        return svc::RunMonitorClient(options.monitorSlots, CTSHBApp::kInstanceName, options.pcap);
    case cli::Mode::kScan:
        // Not the hub: no instance lock, so it runs beside a hub that is running. This
        // computer's own addresses (and so its hub's port 3000) are never probed.
        plat::IcmpEcho::LimitTo(options.icmp);
        return RunScanCommand(options.scanFrom, options.scanTo, ThisComputerAddresses(), std::cout,
                              std::cerr);
    case cli::Mode::kGet:
        return svc::RunGetCommand(options.settings, std::cout, std::cerr);
    case cli::Mode::kSet:
        return svc::RunSetCommand(options.settings, CTSHBApp::kInstanceName, std::cerr);
    case cli::Mode::kHub:
        break;
    }
    static char fallbackName[] = "tshb";
    return RunHub(options, argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName);
}
