#pragma once

#include "hub/hub_commands.h"
#include "hub/hub_net_config.h"
#include "hub/ip_map_view.h"
#include "hub/own_listener_guard.h"
#include "protocol/slots.h"
#include "redundancy/slave_talk_owner.h"
#include "relay/relay.h"
#include "service/frame_tap.h"
#include "service/hub_counters.h"
#include "service/state_record.h"
#include "supervision/slot_supervisor.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CBackupMainServer;
class CBackupSlaveTalk;
class CCommand_Buffer;
class UnitSupervision;
class CTCPIPListen;
class IStatusView;

// The hub's controller and the status window's logic: the policy around the relay. It owns the
// listener and the relay (relay::Relay: the application session, the unit links and the routing
// between them), and keeps the role and hub address, standby, the unit addresses, the freeze, the
// window and the pair; it tells the relay what changed, and the relay hands up to it what is not
// an ordinary frame (relay::RelayPolicy). Its bodies are split by subject: start-up and timers,
// hub commands, file sending, unit supervision, icons, active/standby.
class CTSHBDlg final : public QObject,
                       public relay::RelayPolicy,
                       public IHubCommands,
                       public ISlaveTalkOwner,
                       public IIpMapOwner {
    Q_OBJECT
public:
    static constexpr int kSlotHub = proto::kHb7000Slot;
    // Hub roles (setting "HB").
    static constexpr int kRoleNormal = 0;
    static constexpr int kRoleBackupMain = 1;
    static constexpr int kRoleBackupSlave = 2;
    static constexpr int TIMER_MINIMIZE = 0;
    static constexpr int TIMER_REARM = 1;
    static constexpr int TIMER_HUB_POLL = 3;
    static constexpr int kRearmMs = 20;
    static constexpr int kRearmIdleMs = 250;

    explicit CTSHBDlg(IStatusView* view = nullptr, HubNetConfig net = {});
    ~CTSHBDlg() override;
    CTSHBDlg(const CTSHBDlg&) = delete;
    CTSHBDlg& operator=(const CTSHBDlg&) = delete;

    // Start-up, timers and ending.
    void SetView(IStatusView* view) { m_view = view; }
    bool OnInitDialog();
    void InitController();
    void StartListening();
    void OnTimer(int id);
    // Re-arms every link and session with bytes queued; true when any has some.
    bool RearmSocketEvents();
    int RearmInterval() const { return m_timerRearm.interval(); }
    void OnOK() override;
    void OnCancel() override;
    void OnTrayExit() override;
    void OnMenuExit() override;
    void ReleaseHubObjects();
    bool HasEnded() const { return m_ended; }
    // After the dialog ended: stops every worker thread and releases sessions and links, quietly.
    void Shutdown();
    // Any thread: queue a private message for the UI thread.
    void PostMessage(unsigned message, std::intptr_t wParam);

    // The frame path: the application session, the unit links and the routing.
    relay::Relay& Relay() { return m_relay; }
    const relay::Relay& Relay() const { return m_relay; }
    // RelayPolicy: what of the application's frames is not routed to a unit.
    void HandleHubCommand(std::span<const std::uint8_t> frame, RouteWait wait) override;
    // Starts the slot's transfer, or holds the request behind the one that runs.
    void OnFileRequest(int slot, std::span<const std::uint8_t> frame, RouteWait wait) override;
    void OnFileRefused(int slot) override { CountFile(slot, svc::FileResult::kRefused); }
    void OnPatientProbeDue(int slot) override { SetSlowProbeDue(slot, true); }

    // Hub-addressed commands and file sending.
    int BuildHubReply(std::uint8_t* out, int code, const std::uint8_t* body, int len);
    int GetUnitStateTable(std::uint8_t* out);
    int GetUnitStatusBytes(std::uint8_t* out);
    int GetUnitStatusByte(int slot);
    void SetUnitRelay(int slot, bool on);
    // Sends the file on the calling thread, paced by the link; returns when it is sent or the
    // transfer ended (the link went, the thread was stopped, its application went).
    void SendFile(int slot, const std::string& name);
    void SendFileContents(int slot, int fd, const std::string& name);
    // Each true when the link took the frame (SendToUnit).
    bool SendFileHeader(int slot, std::uint32_t length, const std::string& name);
    bool SendFileChunk(int slot, int count, const std::uint8_t* data);
    bool SendFileEnd(int slot);
    void NotifyFileSent(int slot);

    // Unit supervision.
    bool HasUnitAddress(int slot) const;
    bool IsViaHub(int slot) const;
    bool AnyUnitViaHub() const;
    std::string GetUnitAddress(int slot) const;
    bool IsUnitLinkUp(int slot) const;
    int GetUnitState(int slot) const;
    bool IsUnitSeenByHub(int slot) const;
    bool IsUnitIdle(int slot) const;
    // The IP Setting dialog saved: the file is read again off the event loop, then the
    // addresses; an end of the freeze that comes meanwhile waits for them.
    void ReloadUnitAddresses() override;
    void RequestConnect(int slot);
    void RequestClose(int slot);
    void CloseAllUnitLinks() override;
    void OnUnitConnect(int slot);
    void OnUnitClose(int slot);
    void CloseUnitLink(int slot) override;
    void OnUnitConnected(int slot) override;
    void OnLinkStuck(int slot) override;
    bool IsSlowProbeDue(int slot) const;
    void SetSlowProbeDue(int slot, bool due);
    // Starts (or stops) the reconnect loop of every slot: probes, pauses and the connects and
    // closes they ask for, all on the event loop (UnitSupervision). Stopping cancels the
    // probes in flight without waiting for them.
    void StartReconnectThread();
    void StopReconnectThread();
    bool IsSupervising() const;
    const UnitSupervision* Supervision() const { return m_supervision.get(); }
    std::shared_ptr<CClientSocket> GetLink(int slot) const { return m_relay.GetLink(slot); }
    // Any thread: what is held behind the slot's file transfer, and its progress.
    const SlotOutbox& Outbox(int slot) const { return m_relay.Outbox(slot); }

    // Status window.
    void SetUnitIcon(int slot, int state);
    void UpdateUnitIcon(int slot);
    void RefreshUnitIcons() override;
    void OnLinkBacklog() override;
    void SetFrozen(bool frozen) override;
    bool IsFrozen() const { return m_frozen; }
    void SnapshotUnitStates();
    std::vector<std::uint16_t>& GetFrozenStates() override { return m_frozenStates; }

    // Active and standby state, and the redundancy partner objects.
    int GetHubAddress() const;
    // reason: why, for the journal and the status ("hub command 'B'", ...).
    void SetActive(bool active, std::string_view reason = {});
    void PushRoleToSessions();
    bool IsMainOnline() const;
    int GetHubRole() const { return m_hubRole; }
    bool IsAutoRedundancy() const { return m_autoRedundancy; }
    bool IsActivityDecided() const { return m_activityDecided; }
    // The controller's own copy of the hub address (GetHubAddress prefers the session's).
    int GetControllerHubAddress() const { return m_relay.OwnHubAddress(); }
    // The idle rule of a redundant hub, judged at `now`.
    bool ShouldStandBy() const;
    bool ShouldStandBy(std::chrono::system_clock::time_point now) const;
    // WM_MAIN_STATE: 1 main hub online, 0 offline, -1 no state.
    void OnMainState(int state);
    void StartRedundancy();
    void StartBackupMainServer();
    void StopBackupMainServer();
    void StartSlaveSupervisor();
    void StopSlaveSupervisor();
    CBackupMainServer* GetBackupMainServer() const { return m_mainServer.get(); }
    CBackupSlaveTalk* GetSlaveSupervisor() const { return m_slaveTalk.get(); }
    // Stopped supervisors whose thread had not ended yet, kept until it has.
    std::size_t RetiredSupervisorCount() const { return m_retiredTalks.size(); }
    // What the Options dialog's OK applies after it has stored the settings: tray icon, log,
    // role and automatic redundancy read afresh, then the change of role. The settings file is
    // read again off the event loop first (plat::RegMirror); the values apply once it is in.
    void ApplyOptions();
    // The settings file read again (tshb --set, SIGHUP): what changed of the Options applies as
    // after its OK, a changed unit address as after the IP Setting dialog's save, and an open
    // event log is opened again under its name. done runs on the UI thread once applied.
    void ReloadSettings(std::function<void()> done = {});
    // The change of role itself. Leaving the Backup Slave role waits 1000 ms first (on a timer,
    // not on the UI thread); HasRoleChangePending() tells that one is still waiting.
    void ApplyRoleChange(int oldRole, bool oldAutomatic, int newRole, bool automatic);
    bool HasRoleChangePending() const { return m_roleChangesPending > 0; }
    // ISlaveTalkOwner.
    void PostMainStateMessage(int state) override;
    void ShowServerError() override;

    // Application server.
    void OnAcceptApplication() override;
    void CloseApplicationSessions() override;
    std::shared_ptr<CServerSocket> FirstSession() const { return m_relay.Sessions().First(); }

    // Running as a service: the frames passed (counters and monitor tap) and the state changes.
    svc::FrameTap& Frames() { return m_frames; }
    const svc::FrameTap& Frames() const { return m_frames; }
    const svc::StateRecord& States() const { return m_states; }
    // What the metrics count besides the frames: links, echoes, sessions, commands, drops.
    const svc::HubCounters& Counters() const { return m_counters; }

    // User commands.
    // Menu command 32771: freezes the controller (the live states kept as the frozen ones, the
    // unit links closed) and opens the IP Setting dialog below the status window.
    void OnIpSetting() override;
    // WM_IPMAP_CLOSED: the dialog has left the freeze; its window goes.
    void OnIpMapClosed();
    void PostIpMapClosed() override;
    void OnOptions() override;
    void OnShowStatusWindow() override;
    void OnHideStatusWindow() override;
    void OnAbout() override;
    void OnSize(bool minimized) override;
    void OnTrayIconLost() override;
    void OnReconnectSlot(int slot) override;
    void OnSetSlotRelay(int slot, bool on) override;

signals:
    // The dialog ended (close box, Esc, an exit command, a termination signal).
    void Ended();

private:
    void OnMessage(unsigned message, std::intptr_t wParam);
    void EndDialog();
    void StartTimers();
    void RunStandbyCheck();
    // One pass of a slot's reconnect loop: whether and how it is probed, and what its probe
    // found out.
    std::optional<ProbePlan> PlanProbe(int slot);
    void OnSlotProbed(int slot, ProbeResult result, const PingReply& reply);
    // True when no link may be made to the slot's address: 0.0.0.0, or this hub's listener.
    bool IsAddressRefused(int slot, const std::string& address);
    // A ',' or '-' for a slot whose transfer runs waits behind it (true: held, or dropped for
    // want of room); ApplySlotCommand acts on one, at once or when the transfer thread reaches it.
    bool HoldBehindTransfer(int slot, const std::uint8_t* frame, int len, RouteWait wait);
    void ApplySlotCommand(const std::uint8_t* frame, int len);
    // The slot's transfer thread: the file, then what was held behind it, in order.
    void StartTransfer(int slot, SlotOutbox::Item first);
    void RunTransfers(int slot, SlotOutbox::Item first, const std::stop_token& stop);
    void StopTransfers();
    void ShutdownSessionsQuietly();
    // Takes the link out of the table and closes it; a link that was up counts as reset for
    // the reason given, or not at all (the hub's own closes: standby, freeze, new address).
    void DropUnitLink(int slot, std::optional<svc::LinkReset> reason);
    // Sends the file and tells how far it got.
    svc::FileResult SendFileFrames(int slot, int fd, const std::string& name);
    void CountFile(int slot, svc::FileResult result);
    struct RoleChange {
        int oldRole;
        bool oldAutomatic;
        int newRole;
        bool automatic;
    };
    void ApplySlaveRoleChange(int newRole, bool oldAutomatic, bool automatic);
    void ApplyRoleChangeNow(const RoleChange& change);
    // Hub address 128 for the controller and its session: the change to the Normal role.
    void BecomeNormalActive();
    void DeleteEndedSupervisors();
    void ApplyStoredOptions();
    // The addresses as the settings hold them now; a link whose address changed is dropped.
    void ReadUnitAddresses();
    // Takes the supervisor out of the controller, so no other thread can reach it any more.
    std::unique_ptr<CBackupSlaveTalk> TakeSlaveSupervisor();
    // Posts the close requests for slots 0..15; on the UI thread only for slots with a link,
    // so that a hub held in standby does not post sixteen of them on every timer tick.
    void CloseUnitLinksForStandby();

    IStatusView* m_view = nullptr; // not owned
    HubNetConfig m_net;

    std::unique_ptr<CTCPIPListen> m_listener;
    std::unique_ptr<UnitSupervision> m_supervision;
    std::atomic<bool> m_frozen{false};
    std::atomic<bool> m_autoRedundancy{false};
    std::atomic<bool> m_activityDecided{false};
    OwnListenerGuard m_ownListener;
    std::atomic<bool> m_logEnabled{false};
    std::array<std::atomic<bool>, proto::kUnitSlots> m_slowProbe{};
    std::vector<std::uint16_t> m_frozenStates;
    int m_addressReloadsPending = 0;    // ReloadUnitAddresses waiting for the file
    bool m_unfreezeAfterReload = false; // SetFrozen(false) came while one was waiting
    std::atomic<int> m_hubRole{0};

    std::unique_ptr<CBackupMainServer> m_mainServer;
    // Session threads read the supervisor ('A' asks whether the main is online) while the UI
    // thread may replace it: the pointer is set and taken under this lock, and read under it
    // from other threads.
    mutable std::mutex m_slaveTalkGuard;
    std::unique_ptr<CBackupSlaveTalk> m_slaveTalk;
    std::vector<std::unique_ptr<CBackupSlaveTalk>> m_retiredTalks;
    int m_roleChangesPending = 0;
    // Changes of role made while a Backup Slave's change still waits its second: they apply
    // after it, in the order they were made, so that the last one made decides.
    std::deque<RoleChange> m_queuedRoleChanges;

    // Per slot: the thread that sends its files and what waits behind them (Relay::Outbox).
    std::mutex m_transferGuard; // guards m_transfers
    std::array<std::jthread, proto::kLinkSlots> m_transfers;
    // One more for every application session that goes: a transfer it asked for then stops.
    std::atomic<unsigned> m_appEpoch{0};
    QTimer m_timerMinimize;
    QTimer m_timerRearm;
    // The re-arm runs every 20 ms while bytes wait to be paced out and slows down to
    // kRearmIdleMs while every queue is empty, so an idle hub hardly wakes. Every frame queued
    // on a link is followed by a send on the UI thread, which speeds it up again when it leaves
    // bytes behind (OnLinkBacklog); sessions write while the socket takes bytes and need no
    // re-arm to drain.
    QTimer m_timerHubPoll;
    bool m_ended = false;
    svc::FrameTap m_frames;
    svc::StateRecord m_states;
    svc::HubCounters m_counters;
    relay::Relay m_relay{*this, m_frames, m_counters};
    // Why a slot's link is about to be closed, when the one who closes it is not the one who
    // knows: the echo that went unanswered (a reconnect thread) or the link found stuck. 0 for
    // none, else 1 + the svc::LinkReset.
    std::array<std::atomic<int>, proto::kLinkSlots> m_closeReason{};
    void NoteCloseReason(int slot, svc::LinkReset reason);
    std::optional<svc::LinkReset> TakeCloseReason(int slot);
    // Work posted to the UI thread holds a weak reference to this, so none runs after the
    // controller is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
