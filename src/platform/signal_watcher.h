#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace plat {

// Turns SIGTERM and SIGINT into a signal on the UI thread (a self-pipe read by the event loop),
// so a terminal, a service manager or a log-out ends the hub the way its close box does.
class SignalWatcher final : public QObject {
    Q_OBJECT
public:
    SignalWatcher();
    ~SignalWatcher() override;

signals:
    void TerminationRequested(int signalNumber);

private:
    void OnReadable();
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace plat
