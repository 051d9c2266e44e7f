#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>

namespace plat {
namespace {
std::atomic<QThread*> g_uiThread{nullptr};
} // namespace

void UiThread::Init() { g_uiThread.store(QThread::currentThread()); }

bool UiThread::IsCurrent() {
    QThread* ui = g_uiThread.load();
    return ui != nullptr && ui == QThread::currentThread();
}

void UiThread::Post(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return; // shutting down: nothing runs the queue any more
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace plat
