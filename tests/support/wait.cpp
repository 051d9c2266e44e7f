/*
 * Polls a condition while pumping this thread's Qt events; SpinFor() is the same loop with a
 * condition that stays false.
 */
#include "support/wait.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>

namespace tshb::test {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents() alone does not carry out deleteLater() when no event loop is running, so
        // those deletions are sent here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(200);
    }
    return true;
}

void SpinFor(std::chrono::milliseconds duration) {
    WaitUntil([] { return false; }, duration);
}

} // namespace tshb::test
