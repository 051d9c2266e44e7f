#include "platform/event_dispatcher.h"

#include "platform/socket_reactor.h"
#include "platform/wake_fd.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <climits>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace plat {
namespace {

// Milliseconds from now until `when`, rounded up so a wait never ends before it; 0 when past.
int MillisecondsUntil(std::chrono::steady_clock::time_point when) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

} // namespace

// The notifiers of one descriptor (a read and a write notifier may share it), as one client of
// the reactor. Told outside any batch, as Qt's own dispatchers tell notifiers.
class EventDispatcher::Notifiers final : public ReactorClient {
public:
    Notifiers(SocketReactor& reactor, int fd)
        : m_reactor(reactor), m_token(reactor.Add(fd, *this, false)) {}
    ~Notifiers() { m_reactor.Remove(m_token); }
    Notifiers(const Notifiers&) = delete;
    Notifiers& operator=(const Notifiers&) = delete;

    QSocketNotifier*& Slot(QSocketNotifier::Type type) {
        switch (type) {
        case QSocketNotifier::Read:
            return m_read;
        case QSocketNotifier::Write:
            return m_write;
        case QSocketNotifier::Exception:
            break;
        }
        return m_exception;
    }
    bool Empty() const { return m_read == nullptr && m_write == nullptr && m_exception == nullptr; }
    void Rewatch() { m_reactor.Watch(m_token, m_read != nullptr, m_write != nullptr); }

    void OnReady(bool readable, bool writable) override {
        // Each notifier is looked at afresh: the read notifier's handler may have disabled or
        // deleted the write notifier (or itself).
        if (readable && m_read != nullptr) {
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(m_read, &event);
        }
        if (writable && m_write != nullptr) {
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(m_write, &event);
        }
    }

private:
    SocketReactor& m_reactor;
    std::uint64_t m_token;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QSocketNotifier* m_exception = nullptr;
};

// The doorbell that posted events and interrupt() ring from other threads.
class EventDispatcher::Wake final : public ReactorClient {
public:
    Wake(EventDispatcher& owner, SocketReactor& reactor)
        : m_owner(owner), m_reactor(reactor), m_token(reactor.Add(owner.m_wakeFd, *this, false)) {
        m_reactor.Watch(m_token, true, false);
    }
    ~Wake() { m_reactor.Remove(m_token); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void OnReady(bool /*readable*/, bool /*writable*/) override { m_owner.TakeWake(); }

private:
    EventDispatcher& m_owner;
    SocketReactor& m_reactor;
    std::uint64_t m_token;
};

EventDispatcher::EventDispatcher()
    : m_reactor(&SocketReactor::AttachToLoop()), m_wakeFd(OpenWake()) {
    if (m_wakeFd < 0)
        throw std::runtime_error("eventfd for the event loop");
    m_wake = std::make_unique<Wake>(*this, *m_reactor);
}

EventDispatcher::~EventDispatcher() {
    m_wake.reset();
    m_notifiers.clear();
    m_released.clear();
    ::close(m_wakeFd);
    m_reactor->DetachFromLoop();
}

bool EventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    // A handler may run a nested loop: what the outer turn is telling stays until that is over.
    struct Depth {
        EventDispatcher& self;
        explicit Depth(EventDispatcher& d) : self(d) { ++self.m_depth; }
        ~Depth() {
            if (--self.m_depth == 0)
                self.m_released.clear();
        }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth(*this);
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !m_interrupted.load();
    if (mayWait)
        emit aboutToBlock();
    if (m_interrupted.load())
        return false;
    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    int timeoutMs = 0;
    if (mayWait)
        timeoutMs = timers ? TimeToNextTimer() : -1;

    int handled = 0;
    if (flags.testFlag(QEventLoop::ExcludeSocketNotifiers))
        WaitForWakeOnly(timeoutMs);
    else
        handled += m_reactor->Turn(timeoutMs);
    if (timers)
        handled += FireDueTimers();
    return handled > 0;
}

void EventDispatcher::WaitForWakeOnly(int timeoutMs) {
    pollfd wake{m_wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, timeoutMs) > 0)
        TakeWake();
}

void EventDispatcher::TakeWake() {
    // Drained before the flag is cleared: a ring after this reaches the next wait.
    DrainWake(m_wakeFd);
    m_wakePending.store(false);
}

void EventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    auto& set = m_notifiers[fd];
    if (!set)
        set = std::make_unique<Notifiers>(*m_reactor, fd);
    set->Slot(notifier->type()) = notifier;
    set->Rewatch();
}

void EventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const auto found = m_notifiers.find(static_cast<int>(notifier->socket()));
    if (found == m_notifiers.end())
        return;
    QSocketNotifier*& slot = found->second->Slot(notifier->type());
    if (slot != notifier)
        return;
    slot = nullptr;
    found->second->Rewatch();
    if (found->second->Empty()) {
        m_released.push_back(std::move(found->second));
        m_notifiers.erase(found);
    }
}

void EventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject* object) {
    Timer& timer = m_timers[timerId];
    timer.interval = std::max<qint64>(interval, 0);
    timer.type = timerType;
    timer.object = object;
    timer.due = Clock::now() + std::chrono::milliseconds(timer.interval);
    timer.running = false;
}

bool EventDispatcher::unregisterTimer(int timerId) {
    return m_timers.erase(timerId) > 0;
}

bool EventDispatcher::unregisterTimers(QObject* object) {
    const auto removed = std::erase_if(
        m_timers, [object](const auto& entry) { return entry.second.object == object; });
    return removed > 0;
}

QList<QAbstractEventDispatcher::TimerInfo>
EventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> timers;
    for (const auto& [id, timer] : m_timers) {
        if (timer.object == object)
            timers.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
    }
    return timers;
}

int EventDispatcher::remainingTime(int timerId) {
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    return MillisecondsUntil(found->second.due);
}

void EventDispatcher::wakeUp() {
    if (!m_wakePending.exchange(true))
        RingWake(m_wakeFd);
}

void EventDispatcher::interrupt() {
    m_interrupted.store(true);
    // Rung even when a ring is pending: the flag must be seen by a wait already under way.
    m_wakePending.store(true);
    RingWake(m_wakeFd);
}

int EventDispatcher::TimeToNextTimer() const {
    const Clock::time_point* next = nullptr;
    for (const auto& [id, timer] : m_timers) {
        if (!timer.running && (next == nullptr || timer.due < *next))
            next = &timer.due;
    }
    return next == nullptr ? -1 : MillisecondsUntil(*next);
}

int EventDispatcher::FireDueTimers() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<Clock::time_point, int>> due;
    for (const auto& [id, timer] : m_timers) {
        if (!timer.running && timer.due <= now)
            due.emplace_back(timer.due, id);
    }
    std::sort(due.begin(), due.end());
    int fired = 0;
    for (const auto& [when, id] : due) {
        // Looked up afresh: an earlier handler may have stopped, restarted or deleted this one.
        auto found = m_timers.find(id);
        if (found == m_timers.end() || found->second.running || found->second.due > now)
            continue;
        Timer& timer = found->second;
        // The next time is counted from when this one was due, so a repeating timer keeps its
        // rate; one that fell behind by a whole interval starts again from now.
        const std::chrono::milliseconds interval(timer.interval);
        timer.due += interval;
        if (timer.due < now)
            timer.due = now + interval;
        timer.running = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        found = m_timers.find(id);
        if (found != m_timers.end())
            found->second.running = false;
    }
    return fired;
}

void UseOwnEventLoop() {
    QCoreApplication::setEventDispatcher(new EventDispatcher);
}

} // namespace plat
