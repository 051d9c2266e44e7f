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
