#pragma once

#include "appserver/session_owner.h"
#include "hub/hub_commands.h"
#include "hub/hub_net_config.h"
#include "hub/session_list.h"
#include "hub/unit_addresses.h"
#include "hub/unit_link_table.h"
#include "service/frame_tap.h"
#include "service/state_record.h"
#include "units/unit_link_owner.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
                       public IHubCommands {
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
    void SendToUnit(int slot, const std::uint8_t* data, int len);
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
    void OnFileRequest(int slot, const std::uint8_t* frame, int len);
    void SendFile(int slot, const std::string& name);
    void SendFileContents(int slot, int fd, const std::string& name);
    void SendFileHeader(int slot, std::uint32_t length, const std::string& name);
    void SendFileChunk(int slot, int count, const std::uint8_t* data);
    void SendFileEnd(int slot);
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
    void ReloadUnitAddresses();
    void RequestConnect(int slot);
    void RequestClose(int slot);
    void CloseAllUnitLinks();
    void OnUnitConnect(int slot);
    void OnUnitClose(int slot);
    void CloseUnitLink(int slot) override;
    void OnUnitConnected(int slot) override;
    bool IsSlowProbeDue(int slot) const;
    void SetSlowProbeDue(int slot, bool due);
    void StartReconnectThread();
    void StopReconnectThread();
    void ReconnectLoop(int slot, std::stop_token stop);
    std::shared_ptr<CClientSocket> GetLink(int slot) const { return m_links.Get(slot); }

    // Status window.
    void SetUnitIcon(int slot, int state);
    void UpdateUnitIcon(int slot);
    void RefreshUnitIcons() override;
    void OnLinkBacklog() override;
    void SetFrozen(bool frozen);
    bool IsFrozen() const { return m_frozen; }
    void SnapshotUnitStates();
    std::vector<std::uint16_t>& GetFrozenStates() { return m_frozenStates; }

    // Active and standby state (the part that hub commands 'A' and 'B' need).
    int GetHubAddress() const;
    // reason: why, for the journal and the status ("hub command 'B'", ...).
    void SetActive(bool active, std::string_view reason = {});
    void PushRoleToSessions();
    bool IsMainOnline() const;
    int GetHubRole() const { return m_hubRole; }

    // Application server.
    void OnAcceptApplication() override;
    void CloseApplicationSessions() override;
    std::shared_ptr<CServerSocket> FirstSession() const { return m_sessions.First(); }

    // Running as a service: the frames passed (counters and monitor tap) and the state changes.
    svc::FrameTap& Frames() { return m_frames; }
    const svc::FrameTap& Frames() const { return m_frames; }
    const svc::StateRecord& States() const { return m_states; }

    // User commands.
    void OnIpSetting() override;
    void OnOptions() override;
    void OnShowStatusWindow() override;
    void OnHideStatusWindow() override;
    void OnAbout() override;

signals:
    // The dialog ended (close box, Esc, an exit command, a termination signal).
    void Ended();

private:
    // Copies an application frame into a fresh assembly buffer and checks it again with the
    // application length rules: true when it is one complete, ETX-terminated frame.
    static bool RecheckApplicationFrame(CCommand_Buffer& check, const std::uint8_t* frame,
                                        int len);
    void OnMessage(unsigned message, std::intptr_t wParam);
    void EndDialog();
    void StartTimers();
    void RunStandbyCheck();
    void ProbeSlot(int slot);
    void PassToHb7000(const std::uint8_t* frame, int len);
    void ShutdownSessionsQuietly();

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
    std::atomic<bool> m_logEnabled{false};
    std::array<std::atomic<bool>, 16> m_slowProbe{};
    std::vector<std::uint16_t> m_frozenStates;
    std::atomic<int> m_hubRole{0};
    std::atomic<int> m_hubAddress{128};

    std::array<std::jthread, UnitLinkTable::kSlots> m_reconnect;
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
    // Work posted to the UI thread holds a weak reference to this, so none runs after the
    // controller is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
