#pragma once

#include "hub/status_view.h"
#include "protocol/slots.h"
#include "service/hub_status.h"
#include "shell/map_request_watch.h"
#include "shell/system_tray.h"

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <array>
#include <memory>
#include <optional>
#include <string>

class CIPMapDlg;
class IHubCommands;
class QAction;
class QLabel;
class QMenu;
class QMessageBox;

namespace Ui {
class StatusWindow;
}

// The hub's main window (dialog 102): one ball per unit slot 0..15 under its slot number, the
// menu bar (menu 131) and the program title, and the notification-area icon. It only shows what
// the controller tells it and hands every user command to the controller: closing the window or
// Esc asks the controller to end the hub, the window never closes itself.
class CStatusWindow final : public QMainWindow, public IStatusView {
    Q_OBJECT

public:
    static constexpr int kSlotCount = proto::kUnitSlots;
    // Client area of 371 x 51 dialog units at 96 dpi.
    static constexpr int kClientWidth = 557;
    static constexpr int kClientHeight = 83;

    // Without a tray shell the icon goes to the desktop's own notification area.
    explicit CStatusWindow(IHubCommands& commands, QWidget* parent = nullptr,
                           std::unique_ptr<ITrayShell> trayShell = nullptr);
    ~CStatusWindow() override;

    // IStatusView.
    // Unknown icon ids show the down ball, as every unknown unit state does; other slots than
    // 0..15 are ignored.
    void SetSlotIcon(int slot, int iconId) override;
    void SetTitle(const std::string& title) override;
    // Shows the window, restored from minimised, and brings it to the front.
    void ShowNormal() override;
    void Hide() override;
    void Minimize() override;
    // A message box titled "Vardex Manager" that does not wait for the user; while one is still
    // open a new notice replaces its text instead of opening another.
    void ShowNotice(const std::string& text) override;
    bool AddTrayIcon() override;
    void ShowTrayIcon() override;
    void HideTrayIcon() override;
    bool TrayIconShown() const override;
    bool IsWindowShown() const override;
    void ShowAbout() override;
    // Without a parent, as the hub has always opened it.
    bool RunOptions() override;
    // A child of this window that follows it when it moves.
    IIpMapDialog* OpenIpSetting(IIpMapOwner& owner) override;
    IIpMapDialog* IpSetting() override;
    void DestroyIpSetting() override;
    CIPMapDlg* IpMapDialog() const;

    // The icon id a slot shows (0 for a slot out of range).
    int SlotIcon(int slot) const;
    CSystemTray& Tray() { return m_tray; }

    // The slots' live status, for the balls' tool tips and menus; an open tool tip follows it.
    void SetHubStatus(const svc::HubStatus& status);
    // The ball's tool tip that is shown (its text is also its window's title), or nothing.
    QLabel* BallTip() const;
    int BallTipSlot() const { return m_tipSlot; }
    // Shows the ball's tool tip of a slot at a place on the screen; -1 hides it.
    void ShowBallTip(int slot, const QPoint& globalPos);
    // The menu of a ball: reconnect now, suspend and resume relaying, show the slot's frames,
    // copy its address; its items follow the status while it exists. The caller owns it.
    QMenu* MakeSlotMenu(int slot);
    // The window's context menu: About, then the event log and frames windows.
    QMenu* MakeContextMenu();

Q_SIGNALS:
    // The window moved on the screen; the IP Setting dialog follows it.
    void Moved();
    // The user asked for the event log window, or the frames window (of a slot; -1 every slot).
    void EventLogRequested();
    void FramesRequested(int slot);
    // A ball's tool tip came or went: the status is wanted while one is shown.
    void StatusWanted(bool wanted);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // A minimise that waits for the window to be on the screen.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ConnectMenus();
    void AddOperatorItems();
    void UpdateBallTip();
    void UpdateSlotMenu();
    const svc::HubStatus::Slot* StatusOf(int slot) const;
    int BallAt(QObject* watched) const;
    const QPixmap& UnitPixmap(int iconId) const;

    IHubCommands& m_commands;
    std::unique_ptr<Ui::StatusWindow> m_ui;
    QPixmap m_unitUp;
    QPixmap m_unitSeenByHub;
    QPixmap m_unitDown;
    std::array<QLabel*, kSlotCount> m_slotIcons{};
    std::array<int, kSlotCount> m_slotIconIds{};
    QAction* m_aboutAction = nullptr;
    QAction* m_eventLogAction = nullptr;
    QAction* m_framesAction = nullptr;
    std::optional<svc::HubStatus> m_status;
    QLabel* m_ballTip = nullptr; // a tool-tip window of its own
    int m_tipSlot = -1;
    QPointer<QMenu> m_slotMenu; // a ball's menu while it is open
    int m_slotMenuSlot = -1;
    QPointer<CIPMapDlg> m_ipMap;    // a child of this window
    QPointer<QMessageBox> m_notice; // the open notice, deleted when dismissed
    CSystemTray m_tray;
    MapRequestWatch m_mapWatch{*this};
};
