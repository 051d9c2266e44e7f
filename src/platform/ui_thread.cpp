#include "platform/ui_thread.h"

#include "platform/wake_fd.h"

#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plat {
namespace {

// The UI thread's queue of posted work. Our own queue rather than Qt's posted events: one mutex
// orders every hand-over, so each posted function is seen complete by the UI thread (and by
// race detectors), and the order is exactly the posting order. An eventfd rings the event loop.
class UiQueue final : public QObject {
public:
    UiQueue() : m_fd(OpenWake()) {
        if (m_fd >= 0) {
            m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, [this] { RunPending(); });
        }
    }
    ~UiQueue() override {
        delete m_notifier;
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    void Post(std::function<void()> fn) {
        {
            std::lock_guard lock(m_mutex);
            m_pending.push_back(std::move(fn));
        }
        RingWake(m_fd);
    }

private:
    void RunPending() {
        DrainWake(m_fd);
        // Run what is queued now; work posted meanwhile rings again and runs on the next turn.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_pending);
        }
        for (auto& fn : batch)
            fn();
    }

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr; // child of this
    std::mutex m_mutex;                    // guards m_pending
    std::deque<std::function<void()>> m_pending;
};

std::atomic<QThread*> g_uiThread{nullptr};
// The batch open on this thread, if any, and the work deferred to its end.
thread_local bool t_batchOpen = false;
thread_local std::vector<std::function<void()>> t_batchWork;
std::mutex g_queueMutex; // guards g_queue (the pointer; the queue locks itself)
UiQueue* g_queue = nullptr;

} // namespace

void UiThread::Init() {
    QThread* current = QThread::currentThread();
    std::lock_guard lock(g_queueMutex);
    if (g_queue != nullptr && g_uiThread.load() == current)
        return;
    // The queue lives for the rest of the process: workers may still post to it at exit.
    g_queue = new UiQueue;
    g_uiThread.store(current);
}

bool UiThread::IsCurrent() {
    QThread* ui = g_uiThread.load();
    return ui != nullptr && ui == QThread::currentThread();
}

void UiThread::Post(std::function<void()> fn) {
    std::lock_guard lock(g_queueMutex);
    if (g_queue != nullptr)
        g_queue->Post(std::move(fn));
}

UiBatch::UiBatch() : m_outer(!std::exchange(t_batchOpen, true)) {}

UiBatch::~UiBatch() {
    if (!m_outer)
        return;
    t_batchOpen = false;
    if (t_batchWork.empty())
        return;
    std::vector<std::function<void()>> work;
    work.swap(t_batchWork);
    for (auto& fn : work)
        fn();
}

bool UiBatch::IsOpen() {
    return t_batchOpen;
}

bool UiBatch::Defer(std::function<void()>& fn) {
    if (!t_batchOpen)
        return false;
    t_batchWork.push_back(std::move(fn));
    return true;
}

} // namespace plat
