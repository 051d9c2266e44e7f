#pragma once

#include "hub/hub_commands.h"
#include "hub/ip_map_view.h"
#include "service/window_protocol.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IStatusView;
class QSocketNotifier;

// The window's end of the socket to its hub. Sends what the window tells the hub without waiting
// for it (a hub that is stopped holds up nothing here: what its socket does not take waits), and
// reads what the hub tells.
class HubConnection final : public QObject {
    Q_OBJECT
public:
    // Owns fd. The program of the hub on its other end becomes the one that Options' autorun
    // entry starts (SetHubProgram).
    explicit HubConnection(int fd);
    ~HubConnection() override;
    void Send(const std::string& message);
    bool IsOpen() const { return m_fd >= 0; }

Q_SIGNALS:
    void Received(const winproto::Message& message);
    // The hub ended or its socket failed.
    void Closed();

private:
    void OnReadable();
    void Flush();
    void Close();

    int m_fd;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    winproto::LineReader m_reader;
    std::string m_pending;
};

// The controller as the window of another process sees it: each menu, tray and dialog command
// becomes a message to the hub. Its only state is the IP Setting dialog's preview, which the hub
// is sent whenever the dialog changes it.
class RemoteHub final : public IHubCommands, public IIpMapOwner {
public:
    explicit RemoteHub(HubConnection& hub) : m_hub(hub) {}

    void OnCancel() override { Command("cancel"); }
    void OnOK() override { Command("ok"); }
    void OnMenuExit() override { Command("menu-exit"); }
    void OnTrayExit() override { Command("tray-exit"); }
    void OnIpSetting() override { Command("ip-setting"); }
    void OnOptions() override { Command("options"); }
    void OnShowStatusWindow() override { Command("show"); }
    void OnHideStatusWindow() override { Command("hide"); }
    void OnAbout() override { Command("about"); }
    void OnSize(bool minimized) override;
    void OnTrayIconLost() override { Command("tray-lost"); }
    void OnReconnectSlot(int slot) override;
    void OnSetSlotRelay(int slot, bool on) override;
    // Whether the window's tray icon is in a notification area, told with each restore or
    // minimise: a hub hides a minimised window only then.
    void SetTrayShown(std::function<bool()> shown) { m_trayShown = std::move(shown); }

    void SetFrozen(bool frozen) override;
    std::vector<std::uint16_t>& GetFrozenStates() override { return m_frozen; }
    void RefreshUnitIcons() override;
    void CloseAllUnitLinks() override;
    void ReloadUnitAddresses() override;
    void PostIpMapClosed() override;
    // Options' OK stored the settings.
    void OptionsApplied();

private:
    void Command(const std::string& name);

    HubConnection& m_hub;
    std::vector<std::uint16_t> m_frozen;
    std::function<bool()> m_trayShown;
};

// Shows what the hub tells on the window and its tray icon, and runs the dialogs the hub asks
// for. Dialogs run once the message that asked for them has been handled, so that their own event
// loop never runs inside the socket's handler.
class ViewClient final : public QObject {
    Q_OBJECT
public:
    // Runs a modal Options dialog: true when OK stored the settings.
    using OptionsRunner = std::function<bool()>;
    ViewClient(HubConnection& hub, IStatusView& view, RemoteHub& commands,
               OptionsRunner runOptions = nullptr);

    const winproto::ViewState& State() const { return m_state; }
    // The hub turned this window away: it has one already.
    bool WasBusy() const { return m_busy; }

Q_SIGNALS:
    // A line of the hub's event log.
    void LogLine(const QString& line);

private:
    void Apply(const winproto::Message& message);
    void ApplyIpMap(const std::string& what);

    IStatusView& m_view;
    RemoteHub& m_commands;
    OptionsRunner m_runOptions;
    winproto::ViewState m_state;
    bool m_trayAdded = false;
    bool m_busy = false;
    std::vector<std::uint16_t> m_hubSlots;
};
