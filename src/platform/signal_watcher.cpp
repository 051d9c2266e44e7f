#include "platform/signal_watcher.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace plat {
namespace {

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP); // not an end: the hub reads its settings again
    return set;
}

} // namespace

void BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher() {
    // Blocked here too, for a watcher on a thread that main() did not prepare; a signalfd only
    // sees signals that are blocked.
    BlockTerminationSignals();
    const sigset_t set = TerminationSignals();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        // Held back with nothing to take them, the signals could not end the hub at all: better
        // their default action than a hub that ignores its service manager.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

SignalWatcher::~SignalWatcher() {
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void SignalWatcher::OnReadable() {
    signalfd_siginfo info{};
    ssize_t n = 0;
    do {
        n = ::read(m_fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof info))
        return;
    if (info.ssi_signo == SIGHUP)
        emit ReloadRequested();
    else
        emit TerminationRequested(static_cast<int>(info.ssi_signo));
}

} // namespace plat
