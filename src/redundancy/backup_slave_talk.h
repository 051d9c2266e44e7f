#pragma once

#include "addressing/ping.h"
#include "units/km.h"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

class ISlaveTalkOwner;

// The Backup Slave hub's supervisor of its main hub. A worker thread checks, over and over, that
// the main hub answers ICMP echo, that a TCP connection to its port 8123 can be made and that
// the main answers its heartbeats; it tells the controller the main's state with WM_MAIN_STATE.
// A main counts as online only once it has answered a heartbeat on the connection: a hung main's
// kernel still answers echoes and completes connects. Two timers on the UI thread go with it:
// the watchdog (id 0, 2000 ms), which counts the main as offline when it has answered no
// heartbeat for more than 4 s, and the clean-up (id 2, 500 ms) after a stop whose thread had not
// ended yet. A watchdog tick that itself came late (this process was stopped or starved, so the
// silence may be its own) first has the thread check with one more heartbeat exchange.
//
// Every sleep, echo, connect and receive of the thread ends on its stop token, so a stop is
// seen within a fraction of a second. Created, stopped and destroyed on the UI thread; the
// destructor stops and joins the thread.
class CBackupSlaveTalk final : public QObject {
public:
    static constexpr int TIMER_WATCHDOG = 0;
    static constexpr int TIMER_CLEANUP = 2;
    static constexpr int kWatchdogMs = 2000;
    static constexpr int kCleanupMs = 500;
    static constexpr std::uint16_t kMainPort = 8123;
    static constexpr int kConnectMs = 5000;

    // What a heartbeat receive found.
    enum class Answer {
        kAnswered, // the main's '1' came
        kNone,     // nothing within the wait: the connection is up but the main did not answer
        kFailed,   // no connection, the receive failed, or the main has closed its end
    };

    explicit CBackupSlaveTalk(ISlaveTalkOwner* controller, std::uint16_t mainPort = kMainPort);
    ~CBackupSlaveTalk() override;
    CBackupSlaveTalk(const CBackupSlaveTalk&) = delete;
    CBackupSlaveTalk& operator=(const CBackupSlaveTalk&) = delete;

    // Any thread; the thread uses the new text from its next check on.
    void SetMainAddress(const std::string& address);
    std::string GetMainAddress() const;
    // UI thread.
    void StartSupervisor();
    void StopSupervisor();
    // The thread has ended and its clean-up is done (or it never ran): safe to delete.
    bool HasEnded() const;
    bool IsMainOnline() const { return m_mainOnline.load(); }
    // The watchdog is running (the main counted as online).
    bool IsWatchdogRunning() const { return m_watchdog.isActive(); }
    bool IsCleanupRunning() const { return m_cleanup.isActive(); }
    void OnTimer(int id);

    // Network steps of the thread (public for tests that drive a step by hand).
    bool PingMain();
    bool ConnectMain();
    bool SendHeartbeat();
    Answer ReceiveHeartbeat();
    void PostMainState(int state);
    void MarkMainOffline();

    // The watchdog's clocks, so tests need not wait: the time of the main's last answer, and of
    // the watchdog's previous tick.
    void SetLastReplyForTest(std::chrono::steady_clock::time_point when);
    void SetLastTickForTest(std::chrono::steady_clock::time_point when);
    // A late watchdog tick has asked for a heartbeat exchange that has not come out yet.
    bool IsCheckPending() const { return m_checkAsked.load() != kNoReply; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep kNoReply = Clock::duration::min().count();

    void SupervisorLoop(const std::stop_token& stop);
    // Until the main answers echoes, takes a connection and answers a heartbeat on it.
    bool SearchMain(const std::stop_token& stop);
    // One heartbeat turn; false when a check failed (the main is then offline).
    bool HeartbeatTurn(const std::stop_token& stop);
    void MainAnswered();
    // The main counts as offline because it has not answered: the watchdog's verdict, reached
    // on the UI thread or (after a late tick's check) on the thread.
    void MainSilent();
    bool Running(const std::stop_token& stop) const;
    // Sleeps, or returns early (false) on a stop request.
    bool Sleep(const std::stop_token& stop, std::chrono::milliseconds duration);
    // Any thread: starts or stops the watchdog on the UI thread.
    void StartWatchdog();
    void StopWatchdog();
    void FinishStop();
    // Drops the connection now, or, while the thread is in the middle of a step with it, at the
    // thread's next step.
    void DropConnection();
    void TakeDroppedConnection();

    ISlaveTalkOwner* m_controller; // not owned
    const std::uint16_t m_mainPort;

    mutable std::mutex m_addressGuard;
    std::string m_mainAddress; // guarded by m_addressGuard

    std::jthread m_thread;
    std::mutex m_connectionGuard;
    std::unique_ptr<CKm> m_connection; // guarded by m_connectionGuard
    std::atomic<bool> m_dropConnection{false};
    std::unique_ptr<CPing> m_probe = std::make_unique<CPing>();

    std::atomic<bool> m_running{false};
    std::atomic<Clock::rep> m_lastReply{kNoReply};
    // When a late watchdog tick asked for a heartbeat exchange (kNoReply: none pending).
    std::atomic<Clock::rep> m_checkAsked{kNoReply};
    std::optional<Clock::time_point> m_lastTick; // UI thread: the watchdog's previous tick
    std::mutex m_endGuard;
    bool m_threadEnded = false; // guarded by m_endGuard
    std::atomic<bool> m_mainOnline{true};
    std::mutex m_sleepGuard;
    std::condition_variable_any m_sleepSignal;

    QTimer m_watchdog;
    QTimer m_cleanup;
    // Work posted to the UI thread holds a weak reference to this.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
