#pragma once

#include "appserver/session_owner.h"
#include "hub/hub_commands.h"
#include "hub/hub_net_config.h"
#include "hub/ip_map_view.h"
#include "hub/own_listener_guard.h"
#include "hub/session_list.h"
#include "hub/slot_outbox.h"
#include "hub/unit_addresses.h"
#include "hub/unit_link_table.h"
#include "redundancy/slave_talk_owner.h"
#include "service/frame_tap.h"
#include "service/hub_counters.h"
#include "service/state_record.h"
#include "units/unit_link_owner.h"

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
class CPing;
class CTCPIPListen;
class IStatusView;

// The hub's controller and the status window's logic: it owns the listener, the application
// sessions, the unit links, the unit addresses and the active/standby state, and receives every
// socket notification, timer tick and private message on the UI thread. Its bodies are split by
// subject: start-up and timers, routing, hub commands, file sending, unit supervision, icons,
// active/standby.
class CTSHBDlg final : public QObject,
                       public IUnitLinkOwner,
                       public ISessionOwner,
                       public IHubCommands,
                       public ISlaveTalkOwner,
                       public IIpMapOwner {
    Q_OBJECT
public:
    static constexpr int kSlotHub = 16;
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

    // Routing of application frames.
    void RouteApplicationFrame(unsigned address, const std::uint8_t* frame, int len) override;
    // True for a frame that the queue it would join has no room for.
    bool RoutingMayWait(unsigned address, const std::uint8_t* frame, int len) override;
    // True when the frame went onto the queue of the link that serves the slot. Off the UI
    // thread a paced writer (a file transfer) waits while the link holds more than its
    // hold-back, any other only when the frame does not fit.
    bool SendToUnit(int slot, const std::uint8_t* data, int len, bool paced = false);
    // A frame for one slot, held behind the slot's file transfer while one runs.
    bool DeliverToSlot(int slot, const std::uint8_t* data, int len);
    int WrapAmpersandFrame(std::uint8_t* frame, int len, int capacity);
    void OnUnitFrame(int slot, const std::uint8_t* frame, int len) override;
    void SendToApplications(const std::uint8_t* data, int len);
    bool HasApplications() const;

    // Hub-addressed commands and file sending.
    void HandleHubCommand(const std::uint8_t* frame, int len);
    int BuildHubReply(std::uint8_t* out, int code, const std::uint8_t* body, int len);
    int GetUnitStateTable(std::uint8_t* out);
    int GetUnitStatusBytes(std::uint8_t* out);
    int GetUnitStatusByte(int slot);
    void SetUnitRelay(int slot, bool on);
    // Starts the slot's transfer, or holds the request behind the one that runs.
    void OnFileRequest(int slot, const std::uint8_t* frame, int len);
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
    // Starts one slot's reconnect loop; by default a std::jthread. Tests put in one that
    // refuses, as a machine at its thread limit does (std::system_error).
    using ThreadStarter =
        std::function<std::jthread(int slot, std::function<void(std::stop_token)> body)>;
    void SetThreadStarter(ThreadStarter starter) { m_threadStarter = std::move(starter); }
    // A slot whose thread cannot be created stays unsupervised; the others run.
    void StartReconnectThread();
    void StopReconnectThread();
    void ReconnectLoop(int slot, std::stop_token stop);
    std::shared_ptr<CClientSocket> GetLink(int slot) const { return m_links.Get(slot); }
    // Any thread: what is held behind the slot's file transfer, and its progress.
    const SlotOutbox& Outbox(int slot) const { return m_outbox.at(static_cast<std::size_t>(slot)); }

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
    int GetControllerHubAddress() const { return m_hubAddress; }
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
    void OnOversizedFrame() override { m_counters.Dropped(svc::FrameDrop::kOversized); }
    std::shared_ptr<CServerSocket> FirstSession() const { return m_sessions.First(); }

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
    // Copies an application frame into a fresh assembly buffer and checks it again with the
    // application length rules: true when it is one complete, ETX-terminated frame.
    static bool RecheckApplicationFrame(CCommand_Buffer& check, const std::uint8_t* frame, int len);
    void OnMessage(unsigned message, std::intptr_t wParam);
    void EndDialog();
    void StartTimers();
    void RunStandbyCheck();
    void ProbeSlot(int slot);
    // True when no link may be made to the slot's address: 0.0.0.0, or this hub's listener.
    bool IsAddressRefused(int slot, const std::string& address);
    void PassToHb7000(const std::uint8_t* frame, int len);
    // A ',' or '-' for a slot whose transfer runs waits behind it (true: held, or dropped for
    // want of room); ApplySlotCommand acts on one, at once or when the transfer thread reaches it.
    bool HoldBehindTransfer(int slot, const std::uint8_t* frame, int len);
    void ApplySlotCommand(const std::uint8_t* frame, int len);
    // The bytes a frame takes on its link once rewritten.
    static int CopyLength(const std::uint8_t* frame, int len);
    // The queue a frame for the slot joins (behind its transfer, or its link's) has room.
    bool SlotHasRoomFor(int slot, int bytes) const;
    // Every queue can take all the copies of this broadcast it would get, without a wait.
    bool BroadcastFitsNow(const std::uint8_t* frame, int len) const;
    // The slot's transfer thread: the file, then what was held behind it, in order.
    void StartTransfer(int slot, SlotOutbox::Item first);
    void RunTransfers(int slot, SlotOutbox::Item first, const std::stop_token& stop);
    void StopTransfers();
    void ShutdownSessionsQuietly();
    // Takes the link out of the table and closes it; a link that was up counts as reset for
    // the reason given, or not at all (the hub's own closes: standby, freeze, new address).
    void DropUnitLink(int slot, std::optional<svc::LinkReset> reason);
    // A frame for a unit slot that an application addressed itself (not a broadcast's copy):
    // one for a slot without a unit address is counted as unrouted.
    void SendToAddressedUnit(int slot, const std::uint8_t* data, int len);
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

    SessionList m_sessions;
    std::unique_ptr<CTCPIPListen> m_listener;
    std::unique_ptr<CPing> m_probe;
    std::atomic<bool> m_frozen{false};
    std::atomic<bool> m_autoRedundancy{false};
    std::atomic<bool> m_activityDecided{false};
    UnitAddresses m_addresses; // slot 16: the HB7000 address
    UnitLinkTable m_links;
    OwnListenerGuard m_ownListener;
    std::atomic<bool> m_logEnabled{false};
    std::array<std::atomic<bool>, 16> m_slowProbe{};
    std::vector<std::uint16_t> m_frozenStates;
    int m_addressReloadsPending = 0;    // ReloadUnitAddresses waiting for the file
    bool m_unfreezeAfterReload = false; // SetFrozen(false) came while one was waiting
    std::atomic<int> m_hubRole{0};
    std::atomic<int> m_hubAddress{128};

    ThreadStarter m_threadStarter;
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

    std::array<std::jthread, UnitLinkTable::kSlots> m_reconnect;
    // Per slot: what waits behind its file transfer, and the thread that sends them.
    std::array<SlotOutbox, UnitLinkTable::kSlots> m_outbox;
    std::mutex m_transferGuard; // guards m_transfers
    std::array<std::jthread, UnitLinkTable::kSlots> m_transfers;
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
    // Why a slot's link is about to be closed, when the one who closes it is not the one who
    // knows: the echo that went unanswered (a reconnect thread) or the link found stuck. 0 for
    // none, else 1 + the svc::LinkReset.
    std::array<std::atomic<int>, UnitLinkTable::kSlots> m_closeReason{};
    void NoteCloseReason(int slot, svc::LinkReset reason);
    std::optional<svc::LinkReset> TakeCloseReason(int slot);
    // Work posted to the UI thread holds a weak reference to this, so none runs after the
    // controller is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
