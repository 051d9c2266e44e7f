#pragma once

#include "hub/status_view.h"
#include "protocol/slots.h"
#include "shell/map_request_watch.h"
#include "shell/system_tray.h"

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <array>
#include <memory>
#include <string>

class CIPMapDlg;
class IHubCommands;
class QAction;
class QLabel;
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

Q_SIGNALS:
    // The window moved on the screen; the IP Setting dialog follows it.
    void Moved();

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
    const QPixmap& UnitPixmap(int iconId) const;

    IHubCommands& m_commands;
    std::unique_ptr<Ui::StatusWindow> m_ui;
    QPixmap m_unitUp;
    QPixmap m_unitSeenByHub;
    QPixmap m_unitDown;
    std::array<QLabel*, kSlotCount> m_slotIcons{};
    std::array<int, kSlotCount> m_slotIconIds{};
    QAction* m_aboutAction = nullptr;
    QPointer<CIPMapDlg> m_ipMap;    // a child of this window
    QPointer<QMessageBox> m_notice; // the open notice, deleted when dismissed
    CSystemTray m_tray;
    MapRequestWatch m_mapWatch{*this};
};
