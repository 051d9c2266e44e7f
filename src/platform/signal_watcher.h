#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace plat {

// Holds SIGTERM, SIGINT and SIGHUP back from this thread and from every thread it starts later:
// they stay pending instead of ending the process by their default action, until a SignalWatcher
// takes them. The first thing main() does, so that a signal in the first milliseconds, before the
// hub can end in order, is not lost. Programs the hub starts get a clean signal mask of their own.
void BlockTerminationSignals();
// Gives SIGTERM, SIGINT and SIGHUP their default action back, for a run of the program that is not
// the hub (a status or monitor client ends when it is interrupted).
void UnblockTerminationSignals();

// Turns SIGTERM and SIGINT into a signal on the UI thread (a signalfd read by the event loop), so
// a terminal, a service manager or a log-out ends the hub the way its close box does. A signal
// that arrived while they were blocked, before the event loop ran, is reported once the loop
// runs. The signals stay blocked after the watcher has gone: a second one while the hub ends
// changes nothing. SIGHUP ends nothing: it asks the hub to read its settings again and to open
// its event log anew (after an edit of the file, a service manager's reload, a log rotation).
class SignalWatcher final : public QObject {
    Q_OBJECT
public:
    SignalWatcher();
    ~SignalWatcher() override;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

signals:
    void TerminationRequested(int signalNumber);
    void ReloadRequested();

private:
    void OnReadable();
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace plat
