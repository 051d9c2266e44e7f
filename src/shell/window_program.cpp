#include "shell/window_program.h"

#include "hub/tshb_app.h"
#include "resources/resource_ids.h"
#include "shell/control_feed.h"
#include "shell/event_log_window.h"
#include "shell/frames_window.h"
#include "shell/resource_icons.h"
#include "shell/status_window.h"
#include "shell/view_client.h"

#include <QApplication>
#include <QPointer>

namespace {

// The frames window's feed: the hub's frame monitor on the control socket while it is shown.
void ConnectFrames(CFramesWindow& frames) {
    auto monitor = std::make_shared<QPointer<ControlRequestFeed>>();
    QObject::connect(&frames, &CFramesWindow::Watching, &frames, [&frames, monitor](bool on) {
        if (!monitor->isNull())
            monitor->data()->deleteLater();
        *monitor = nullptr;
        if (!on)
            return;
        auto* feed =
            new ControlRequestFeed(std::string(CTSHBApp::kInstanceName), "monitor", &frames);
        QObject::connect(feed, &ControlRequestFeed::Line, &frames,
                         [&frames](const QString& line) { frames.AddMonitorLine(line); });
        if (feed->Start())
            *monitor = feed;
        else
            delete feed;
    });
}

} // namespace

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

    // The operator's windows: the slots' live status for the balls' tool tips, the event log and
    // the frames that pass.
    StatusWatch status{std::string(CTSHBApp::kInstanceName)};
    QObject::connect(&window, &CStatusWindow::StatusWanted, &status,
                     [&status](bool wanted) { status.Want(wanted); });
    QObject::connect(&status, &StatusWatch::Updated, &window,
                     [&window](const svc::HubStatus& now) { window.SetHubStatus(now); });
    CEventLogWindow eventLog;
    QObject::connect(&client, &ViewClient::LogLine, &eventLog,
                     [&eventLog](const QString& line) { eventLog.AddLine(line); });
    QObject::connect(&window, &CStatusWindow::EventLogRequested, &eventLog,
                     [&eventLog] { eventLog.Present(); });
    CFramesWindow frames;
    ConnectFrames(frames);
    QObject::connect(&window, &CStatusWindow::FramesRequested, &frames, [&frames](int slot) {
        frames.SetSlotFilter(slot);
        frames.Present();
    });

    // The hub ended (or went): so does its window. exit(), not quit(): the window does not close
    // itself.
    QObject::connect(
        &hub, &HubConnection::Closed, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    return QApplication::exec();
}
