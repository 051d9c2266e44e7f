#pragma once

#include <functional>
#include <memory>

namespace plat {

// The one thread that runs the event loop and owns every socket notification, timer and window.
// Init() records the calling thread as that thread; it must run before anything is posted.
class UiThread final {
public:
    static void Init();
    static bool IsCurrent();
    // Runs fn on the UI thread, after the events already posted there (FIFO). Safe from any
    // thread; from the UI thread itself it also queues (never runs inline).
    static void Post(std::function<void()> fn);
};

// A batch of work on the UI thread: the frames cut from one read of an application's socket.
// While one is open, Defer() keeps work for the batch's end instead of running it now, so that a
// unit link that gets several frames of the batch sends them in one chunk at the end, as it does
// for frames that a worker queues in a row. Batches do not nest: an inner one adds to the outer.
class UiBatch final {
public:
    UiBatch();
    // Runs the deferred work, in the order it was deferred; work deferred while it runs runs at
    // once.
    ~UiBatch();
    UiBatch(const UiBatch&) = delete;
    UiBatch& operator=(const UiBatch&) = delete;
    // True when a batch is open on the calling thread; fn then runs at its end. False, with fn
    // left alone, when none is open.
    static bool Defer(std::function<void()>& fn);
    static bool IsOpen();

private:
    bool m_outer = false;
};

// Deleter for objects that hold Qt objects or sockets of the UI thread but may be released last
// by another thread (a session thread holding a unit link while the UI thread drops it): the
// object is then deleted on the UI thread.
template <typename T> struct DeleteOnUiThread {
    void operator()(T* p) const {
        if (UiThread::IsCurrent())
            delete p;
        else
            UiThread::Post([p] { delete p; });
    }
};

template <typename T, typename... Args> std::shared_ptr<T> MakeUiShared(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), DeleteOnUiThread<T>{});
}

} // namespace plat
