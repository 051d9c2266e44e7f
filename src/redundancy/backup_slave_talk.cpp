#include "redundancy/backup_slave_talk.h"

#include "platform/stop_context.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"
#include "redundancy/slave_talk_owner.h"

#include <cmath>
#include <system_error>

namespace {

// The echo of the main hub: two attempts of 1000 ms, TTL 100, 32 bytes.
constexpr int kEchoAttempts = 2;
constexpr std::uint8_t kEchoTtl = 100;
constexpr std::uint32_t kEchoTimeoutMs = 1000;
constexpr std::uint8_t kEchoBytes = 32;
constexpr std::chrono::milliseconds kSearchPause{1000};
constexpr std::chrono::milliseconds kTurnPause{500};
// More than this many whole seconds without an answered heartbeat: the main is offline.
constexpr long long kWatchdogLimitS = 4;
// A watchdog tick this long after the one before came late: the process itself was held up.
constexpr std::chrono::milliseconds kLateTick{CBackupSlaveTalk::kWatchdogMs + 1000};
// A late tick's check is the thread's next heartbeat exchange, which ends well within this
// (two turns); the watchdog decides by itself only after it, should the thread be held up.
constexpr std::chrono::seconds kCheckLimit{2 * kWatchdogLimitS};

} // namespace

CBackupSlaveTalk::CBackupSlaveTalk(ISlaveTalkOwner* controller, std::uint16_t mainPort)
    : m_controller(controller), m_mainPort(mainPort) {
    plat::UiThread::Init(); // the thread's timer requests are posted to the creating thread
    m_watchdog.setInterval(kWatchdogMs);
    m_cleanup.setInterval(kCleanupMs);
    connect(&m_watchdog, &QTimer::timeout, this, [this] { OnTimer(TIMER_WATCHDOG); });
    connect(&m_cleanup, &QTimer::timeout, this, [this] { OnTimer(TIMER_CLEANUP); });
}

CBackupSlaveTalk::~CBackupSlaveTalk() {
    m_watchdog.stop();
    m_cleanup.stop();
    m_running = false;
    // Every wait of the thread ends on its stop token, so this join is short. The lifetime token
    // goes only after it: the thread reads it for every watchdog request it posts. Posted
    // requests run on this same thread, so none can run any more once it is gone.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    m_lifetime.reset();
    const std::lock_guard lock(m_connectionGuard);
    m_connection.reset();
}

void CBackupSlaveTalk::SetMainAddress(const std::string& address) {
    const std::lock_guard lock(m_addressGuard);
    m_mainAddress = address;
}

std::string CBackupSlaveTalk::GetMainAddress() const {
    const std::lock_guard lock(m_addressGuard);
    return m_mainAddress;
}

void CBackupSlaveTalk::StartSupervisor() {
    if (m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_endGuard);
        m_threadEnded = false;
    }
    m_running = true;
    try {
        m_thread = std::jthread([this](std::stop_token stop) {
            plat::NameThisThread("tshb-slave");
            SupervisorLoop(stop);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the supervisor stays without one and the controller is not told.
        m_running = false;
    }
}

void CBackupSlaveTalk::StopSupervisor() {
    m_watchdog.stop();
    if (!m_thread.joinable())
        return;
    m_running = false;
    m_thread.request_stop();
    // No wait here: this runs on the event loop, at every role change. A thread that has ended
    // already is joined at once; any other is finished by its own end, which it posts to this
    // thread, or else by timer 2.
    bool ended = false;
    {
        const std::lock_guard lock(m_endGuard);
        ended = m_threadEnded;
    }
    PostMainState(-1);
    if (ended) {
        m_thread.join();
        const std::lock_guard lock(m_connectionGuard);
        if (m_connection)
            m_connection->Disconnect();
        m_connection.reset();
    } else {
        m_cleanup.start();
    }
}

bool CBackupSlaveTalk::HasEnded() const {
    return !m_thread.joinable() && !m_cleanup.isActive();
}

void CBackupSlaveTalk::OnTimer(int id) {
    if (id == TIMER_CLEANUP) {
        bool ended = false;
        {
            const std::lock_guard lock(m_endGuard);
            ended = m_threadEnded;
        }
        if (ended)
            FinishStop();
        return;
    }
    const Clock::time_point now = Clock::now();
    const bool late = m_lastTick && now - *m_lastTick > kLateTick;
    m_lastTick = now;
    const Clock::rep last = m_lastReply.load();
    if (last == kNoReply)
        return;
    const std::chrono::duration<double> since = now - Clock::time_point(Clock::duration(last));
    if (std::llround(since.count()) <= kWatchdogLimitS)
        return;
    // A silence this process may have slept through is checked with the main first: the
    // thread's next heartbeat exchange decides.
    const Clock::rep asked = m_checkAsked.load();
    if (asked == kNoReply && late) {
        m_checkAsked = now.time_since_epoch().count();
        return;
    }
    if (asked != kNoReply && now - Clock::time_point(Clock::duration(asked)) <= kCheckLimit)
        return;
    MainSilent();
}

void CBackupSlaveTalk::MainSilent() {
    // The main stopped answering heartbeats: it is offline now, and the user is told without
    // being asked to confirm, so that an unattended slave takes over at once.
    DropConnection();
    MarkMainOffline();
    if (plat::UiThread::IsCurrent()) {
        if (m_controller != nullptr)
            m_controller->ShowServerError();
        return;
    }
    plat::UiThread::Post([alive = std::weak_ptr<int>(m_lifetime), this] {
        if (alive.lock() && m_running.load() && m_controller != nullptr)
            m_controller->ShowServerError();
    });
}

void CBackupSlaveTalk::FinishStop() {
    if (m_thread.joinable())
        m_thread.join();
    {
        const std::lock_guard lock(m_connectionGuard);
        if (m_connection)
            m_connection->Disconnect();
        m_connection.reset();
    }
    m_watchdog.stop();
    m_cleanup.stop();
    PostMainState(-1);
}

void CBackupSlaveTalk::SetLastReplyForTest(Clock::time_point when) {
    m_lastReply = when.time_since_epoch().count();
}

void CBackupSlaveTalk::SetLastTickForTest(Clock::time_point when) {
    m_lastTick = when;
}

// ---- the thread ----

bool CBackupSlaveTalk::Running(const std::stop_token& stop) const {
    return m_running.load() && !stop.stop_requested();
}

bool CBackupSlaveTalk::Sleep(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::unique_lock lock(m_sleepGuard);
    m_sleepSignal.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void CBackupSlaveTalk::SupervisorLoop(const std::stop_token& stop) {
    // The echo probe and the connection end their waits on this token.
    const plat::ScopedStopToken scopedStop(stop);
    try {
        while (Running(stop)) {
            if (!SearchMain(stop) || !Running(stop))
                break;
            PostMainState(1);
            StartWatchdog();
            while (Running(stop) && HeartbeatTurn(stop)) {
            }
        }
    } catch (...) {
        // The thread ends as if stopped, so that its owner can still clean up and delete it.
    }
    {
        const std::lock_guard lock(m_endGuard);
        m_threadEnded = true;
    }
    // A stop that found the thread still running is finished now, not at timer 2's next tick.
    plat::UiThread::Post([alive = std::weak_ptr<int>(m_lifetime), this] {
        if (alive.lock() && m_cleanup.isActive())
            FinishStop();
    });
}

bool CBackupSlaveTalk::SearchMain(const std::stop_token& stop) {
    // A connection the main took but has not answered on yet: it is asked again, not replaced,
    // so that a hung main's queue of connections does not fill up.
    bool unanswered = false;
    while (Running(stop)) {
        PostMainState(0);
        if (!PingMain()) {
            unanswered = false;
        } else {
            if (!Running(stop))
                return false;
            if (unanswered || ConnectMain()) {
                if (!Running(stop))
                    return false;
                const Answer answer = SendHeartbeat() ? ReceiveHeartbeat() : Answer::kFailed;
                if (answer == Answer::kAnswered) {
                    MainAnswered();
                    return true;
                }
                unanswered = answer == Answer::kNone;
            }
        }
        if (!Sleep(stop, kSearchPause))
            return false;
    }
    return false;
}

bool CBackupSlaveTalk::HeartbeatTurn(const std::stop_token& stop) {
    if (!PingMain()) {
        MarkMainOffline();
        return false;
    }
    if (!Running(stop))
        return false;
    const Clock::rep sentAt = Clock::now().time_since_epoch().count();
    if (!SendHeartbeat()) {
        MarkMainOffline();
        return false;
    }
    if (!Sleep(stop, kTurnPause) || !Running(stop) || !Sleep(stop, kTurnPause))
        return false;
    if (!PingMain()) {
        MarkMainOffline();
        return false;
    }
    if (!Running(stop))
        return false;
    switch (ReceiveHeartbeat()) {
    case Answer::kAnswered:
        MainAnswered();
        PostMainState(1);
        break;
    case Answer::kNone: {
        // Only the main's answer moves the watchdog on. A late watchdog tick waits for this
        // exchange: unanswered, it was the main's silence after all.
        const Clock::rep asked = m_checkAsked.load();
        if (asked != kNoReply && asked <= sentAt) {
            MainSilent();
            return false;
        }
        break;
    }
    case Answer::kFailed:
        MarkMainOffline();
        return false;
    }
    Sleep(stop, kTurnPause);
    return Running(stop);
}

void CBackupSlaveTalk::MainAnswered() {
    m_lastReply = Clock::now().time_since_epoch().count();
    m_checkAsked = kNoReply;
}

bool CBackupSlaveTalk::PingMain() {
    const std::string address = GetMainAddress();
    PingReply reply;
    return m_probe->Ping(address, reply, kEchoAttempts, kEchoTtl, kEchoTimeoutMs, kEchoBytes);
}

void CBackupSlaveTalk::TakeDroppedConnection() {
    if (m_dropConnection.exchange(false) && m_connection)
        m_connection->Disconnect();
}

bool CBackupSlaveTalk::ConnectMain() {
    const std::string address = GetMainAddress();
    const std::lock_guard lock(m_connectionGuard);
    TakeDroppedConnection();
    if (m_connection && m_connection->IsConnected())
        m_connection->Disconnect();
    if (!m_connection)
        m_connection = std::make_unique<CKm>();
    return m_connection->ConnectTimeout(address, m_mainPort, kConnectMs) == 0;
}

bool CBackupSlaveTalk::SendHeartbeat() {
    const std::lock_guard lock(m_connectionGuard);
    TakeDroppedConnection();
    // A main that has closed its end is not usable, even while a send would still succeed.
    if (!m_connection || !m_connection->IsConnected() || m_connection->IsPeerGone())
        return false;
    const std::uint8_t heartbeat = '1';
    return m_connection->SendData(&heartbeat, 1) == 0;
}

CBackupSlaveTalk::Answer CBackupSlaveTalk::ReceiveHeartbeat() {
    const std::lock_guard lock(m_connectionGuard);
    TakeDroppedConnection();
    if (!m_connection || !m_connection->IsConnected())
        return Answer::kFailed;
    std::uint8_t reply = 0;
    const int got = m_connection->ReceiveData(&reply, 1);
    // An answer that arrived before the main closed its end does not count.
    if (got < 0 || m_connection->IsPeerGone())
        return Answer::kFailed;
    return got > 0 ? Answer::kAnswered : Answer::kNone;
}

void CBackupSlaveTalk::DropConnection() {
    // The thread may hold the connection for a whole connect or receive; the UI thread does not
    // wait for it but leaves the drop to the thread's next step.
    std::unique_lock lock(m_connectionGuard, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_dropConnection = true;
        return;
    }
    if (m_connection)
        m_connection->Disconnect();
}

void CBackupSlaveTalk::PostMainState(int state) {
    if (!m_running.load()) {
        if (state == -1 && m_controller != nullptr)
            m_controller->PostMainStateMessage(-1);
        return;
    }
    if (state > 0)
        m_mainOnline = true;
    else if (state == 0)
        m_mainOnline = false;
    if (m_controller != nullptr)
        m_controller->PostMainStateMessage(state);
    if (state <= 0) {
        StopWatchdog();
        m_lastReply = kNoReply;
        m_checkAsked = kNoReply;
    }
}

void CBackupSlaveTalk::MarkMainOffline() {
    m_mainOnline = false;
    PostMainState(0);
    StopWatchdog();
}

void CBackupSlaveTalk::StartWatchdog() {
    plat::UiThread::Post([alive = std::weak_ptr<int>(m_lifetime), this] {
        if (alive.lock() && m_running.load()) {
            m_lastTick = Clock::now();
            m_watchdog.start();
        }
    });
}

void CBackupSlaveTalk::StopWatchdog() {
    if (plat::UiThread::IsCurrent()) {
        m_watchdog.stop();
        return;
    }
    plat::UiThread::Post([alive = std::weak_ptr<int>(m_lifetime), this] {
        if (alive.lock())
            m_watchdog.stop();
    });
}
