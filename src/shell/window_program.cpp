#include "shell/window_program.h"

#include "resources/resource_ids.h"
#include "shell/resource_icons.h"
#include "shell/status_window.h"
#include "shell/view_client.h"

#include <QApplication>

int RunWindowProgram(int hubFd, char* program) {
    int qtArgc = 1;
    char* qtArgv[] = {program, nullptr};
    QApplication app(qtArgc, qtArgv);
    app.setQuitOnLastWindowClosed(false);
    // Every window of the program carries its icon, also the dialogs that have no owner window
    // (Options, which the tray opens while the status window may be hidden).
    QApplication::setWindowIcon(shell::ResourceIcon(res::kIconProgram));
    HubConnection hub(hubFd);
    RemoteHub commands(hub);
    CStatusWindow window(commands);
    commands.SetTrayShown([&window] { return window.TrayIconShown(); });
    ViewClient client(hub, window, commands);
    // The hub ended (or went): so does its window. exit(), not quit(): the window does not close
    // itself.
    QObject::connect(
        &hub, &HubConnection::Closed, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    return QApplication::exec();
}
