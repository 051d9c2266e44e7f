#pragma once

#include <QAbstractEventDispatcher>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace plat {

class SocketReactor;

// The hub's own event loop for the thread that relays frames: one epoll set holds the unit links,
// the application's connection and every QSocketNotifier, and one epoll_wait per turn both waits
// for them and for the next timer. Qt's own dispatcher would poll its descriptors and then, for
// our sockets, wait once more on the reactor's epoll set behind it: two waits and a pass over
// every notifier for each frame. Timers, posted events and notifiers work as with Qt's
// dispatchers, so everything else in the program keeps using QTimer and QSocketNotifier.
//
// Made before the QCoreApplication (UseOwnEventLoop), which then owns it. Notifiers of the
// exception kind (out-of-band data) are accepted but never activated: nothing here uses them.
class EventDispatcher final : public QAbstractEventDispatcher {
public:
    EventDispatcher();
    ~EventDispatcher() override;
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    // From any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        qint64 interval = 0; // ms
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        Clock::time_point due;
        bool running = false; // its handler is on the stack (a nested loop must not fire it)
    };
    class Notifiers;
    class Wake;

    // Milliseconds until the next timer that may fire, rounded up; -1 when there is none.
    int TimeToNextTimer() const;
    int FireDueTimers();
    void WaitForWakeOnly(int timeoutMs);
    // Takes the rings of wakeUp() and interrupt() so far.
    void TakeWake();

    SocketReactor* m_reactor = nullptr;
    int m_wakeFd = -1;
    std::unique_ptr<Wake> m_wake;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    std::map<int, Timer> m_timers;
    std::unordered_map<int, std::unique_ptr<Notifiers>> m_notifiers; // by descriptor
    // Notifier sets whose last notifier went during a turn: freed when the outermost turn is
    // over, since a set being told of its readiness may be one of them.
    std::vector<std::unique_ptr<Notifiers>> m_released;
    int m_depth = 0; // turns on the stack
};

// Makes the calling thread's event loop the hub's own (EventDispatcher). Call it on the main
// thread before the QCoreApplication is made.
void UseOwnEventLoop();

} // namespace plat
