// tshb-window: the window of the tshb hub running on this machine, a program of its own so that
// the hub loads no widget or display library. The hub starts it as its child on a desktop; a tshb
// started on a display while a hub without a window runs becomes it, and it finds that hub on the
// control socket.
#include "hub/tshb_app.h"
#include "hub/window_process.h"
#include "service/control_client.h"
#include "shell/window_program.h"

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** /*argv*/) {
    if (argc > 1) {
        std::fputs("tshb-window: the window of the running tshb hub; it takes no arguments\n",
                   stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The desktop knows the window by the hub's name.
    static char name[] = "tshb";
    bool started = false;
    int hubFd = InheritedWindowSocket(started);
    if (hubFd < 0 && started) {
        std::fputs("tshb-window: the socket to the hub that started this window is not there\n",
                   stderr);
        return 1;
    }
    if (hubFd < 0) {
        bool busy = false;
        std::string why;
        hubFd = svc::ConnectWindow(CTSHBApp::kInstanceName, true, why, busy);
        if (hubFd < 0) {
            if (busy)
                return 0; // the hub shows its window already
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    return RunWindowProgram(hubFd, name);
}
