#include "hub/tshb_app.h"

#include "hub/remote_status_view.h"
#include "hub/snapshot_publisher.h"
#include "hub/status_view.h"
#include "hub/tshb_dlg.h"
#include "hub/window_process.h"
#include "log/event_log.h"
#include "platform/instance_lock.h"
#include "platform/reg_mirror.h"
#include "platform/signal_watcher.h"
#include "platform/ui_thread.h"
#include "service/control_server.h"
#include "service/hub_metrics.h"
#include "service/journal.h"
#include "service/metrics_endpoint.h"
#include "service/notify.h"
#include "settings/settings_readers.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace {

// How long a scrape waits for the UI thread's fresh snapshot before it shows the last one.
constexpr std::chrono::milliseconds kScrapeWait{1000};

// The Prometheus page, when the command line or the "Metrics" setting asks for one. A value
// that is no address, or an address the hub cannot listen on, costs the page and one line on
// stderr, never the hub.
std::unique_ptr<svc::MetricsEndpoint> StartMetrics(const std::optional<std::string>& flag,
                                                   const CTSHBDlg& dlg,
                                                   const svc::SnapshotBoard& board) {
    const std::string text = flag ? *flag : ReadMetricsSetting();
    const char* source = flag ? "--metrics" : "the \"Metrics\" setting";
    std::string why;
    const auto listen = svc::ParseMetricsListen(text, &why);
    if (!listen) {
        std::fprintf(stderr, "tshb: %s: %s; no metrics page\n", source, why.c_str());
        return nullptr;
    }
    if (!listen->on)
        return nullptr;
    // A scrape shows the hub as the UI thread last published it, and waits a little for a fresh
    // copy, never the UI thread for the scrape. The status page's object is the one
    // `tshb --status --json` gets, taken on the UI thread when a page asks for it.
    auto endpoint = svc::MetricsEndpoint::Start(
        listen->address,
        [&board, &counters = dlg.Counters(), &frames = dlg.Frames()] {
            return svc::CollectHubMetrics(*board.Fresh(kScrapeWait), counters, frames);
        },
        [&dlg] { return svc::StatusToJson(TakeHubSnapshot(dlg).status).toStdString(); }, &why);
    if (!endpoint)
        std::fprintf(stderr, "tshb: %s: %s; no metrics page\n", source, why.c_str());
    return endpoint;
}

// The controller's event loop, from its start until it has ended and wound down.
void RunController(CTSHBDlg& dlg, const SnapshotPublisher& snapshots,
                   const std::optional<std::string>& metricsListen) {
    plat::SignalWatcher terminations;
    QObject::connect(&terminations, &plat::SignalWatcher::TerminationRequested, &dlg,
                     [&dlg](int) { dlg.OnCancel(); });
    QObject::connect(&terminations, &plat::SignalWatcher::ReloadRequested, &dlg,
                     [&dlg] { dlg.ReloadSettings(); });
    // exit(), not quit(): quit() first asks every window to close, and the status window leaves
    // that decision to the controller.
    QObject::connect(
        &dlg, &CTSHBDlg::Ended, QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    // However the hub ended, what its links and threads still do while they wind down is no
    // longer part of the run: the log closes with the end (after the exit line, if any).
    QObject::connect(&dlg, &CTSHBDlg::Ended, [] { CloseLog(); });

    // A unit of Type=notify: ready once the settings are read and the listener is up.
    svc::ServiceNotifier serviceManager(
        [&dlg] { return svc::ServiceStatusLine(TakeHubSnapshot(dlg).status); });
    const QMetaObject::Connection stopping =
        QObject::connect(&dlg, &CTSHBDlg::Ended, [&serviceManager] { serviceManager.Stopping(); });

    dlg.OnInitDialog();
    serviceManager.Ready();
    // Scrapes read the snapshots and counters from the web server's threads: the page goes
    // before the controller winds down.
    std::unique_ptr<svc::MetricsEndpoint> metrics =
        StartMetrics(metricsListen, dlg, snapshots.Board());
    QCoreApplication::exec();
    metrics.reset();
    QObject::disconnect(stopping);
    dlg.Shutdown();
    dlg.SetView(nullptr);
}

} // namespace

CTSHBApp::CTSHBApp() = default;
CTSHBApp::~CTSHBApp() = default;

bool CTSHBApp::AcquireInstance() {
    m_instance = plat::InstanceLock::TryAcquire(kInstanceName);
    return m_instance != nullptr;
}

int CTSHBApp::InitInstance(bool startWindow) {
    std::signal(SIGPIPE, SIG_IGN);
    plat::UiThread::Init();
    // The settings in memory, read now (nothing flows yet); from here on the event loop never
    // waits for the settings file or its lock.
    plat::RegMirror settings;

    CTSHBDlg dlg;
    RemoteStatusView* viewPtr = nullptr;
    WindowCommandServer commands(
        dlg, dlg,
        [&dlg] {
            if (!dlg.HasEnded())
                dlg.ApplyOptions();
        },
        [&viewPtr] { return viewPtr != nullptr && viewPtr->IpSetting() != nullptr; });
    WindowProcess child;
    QTimer reaper;
    reaper.setInterval(100);
    RemoteStatusView view(
        [&commands](const winproto::Message& message) { commands.Handle(message); },
        [&] {
            // The display went, or the window ended: the hub relays on.
            const char* line = "the window has gone; running without a window";
            if (svc::IsJournalEnabled())
                svc::JournalLine(line);
            else
                std::fprintf(stderr, "tshb: %s\n", line);
            svc::EnableJournal();
            commands.OnWindowLost();
            if (child.Pid() > 0)
                reaper.start();
        });
    viewPtr = &view;
    // The event log's lines go to the window's event log window too.
    SetLogTap(&RemoteStatusView::TapLogLine);
    svc::SetJournalTap(&RemoteStatusView::TapNotice);
    QObject::connect(&reaper, &QTimer::timeout, [&] {
        if (child.Reap())
            reaper.stop();
    });
    dlg.SetView(&view);
    // The control socket is served on the UI thread: each status is a snapshot taken then.
    SnapshotPublisher snapshots(dlg);
    svc::ControlServer control(
        m_instance ? m_instance->Handle() : -1,
        [&snapshots] { return svc::StatusToJson(snapshots.Publish()->status); }, dlg.Frames());
    // A window started later on a display: the one the user asked for comes to the front.
    control.SetWindowHandler([&](int fd, bool show) {
        if (view.Attach(fd) && show && !dlg.HasEnded())
            dlg.OnShowStatusWindow();
    });
    control.SetReloadHandler(
        [&dlg](std::function<void()> done) { dlg.ReloadSettings(std::move(done)); });
    control.Start();
    if (startWindow) {
        const int fd = child.Start();
        if (fd < 0 || !view.Attach(fd)) {
            std::fputs("tshb: the window could not start; running without a window\n", stderr);
            svc::EnableJournal();
        }
    }
    RunController(dlg, snapshots, m_metrics);
    SetLogTap(nullptr);
    svc::SetJournalTap(nullptr);
    // The window ends with its socket.
    view.Detach();
    return 0;
}
