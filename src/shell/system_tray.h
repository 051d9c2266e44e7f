#pragma once

#include "shell/tray_shell.h"

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class IHubCommands;
class QWidget;

// The hub's icon in the notification area (icon id 132), with the tray popup, menu 132: hide or
// show the status window, or end the hub. A double click runs the popup's default item, which
// the status window toggles between "Show" and "Hide" as it is shown and hidden. Lives on the UI
// thread.
//
// The icon's state is the pair (hidden, removed) with pending beside it:
//   not registered   hidden, removed       before AddToTray, after RemoveFromTray or HideInTray
//   waiting          not hidden, removed   wanted, but the notification area refused it or is
//                                          not there; pending: added when the area comes (back)
//   shown            not hidden, registered
//   state-hidden     hidden, registered    only where the area keeps a hidden state
class CSystemTray : public ITrayEvents {
public:
    // Longest tool tip in bytes; longer texts are cut.
    static constexpr int kMaxToolTipBytes = 127;
    // The icon's id, which is also the popup's menu resource.
    static constexpr int kIconId = 132;

    // Without a shell the desktop's own notification area is used.
    explicit CSystemTray(IHubCommands& commands, std::unique_ptr<ITrayShell> shell = nullptr);
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;
    ~CSystemTray() override;

    // The window that a mouse event on the icon brings to the front; without one, mouse events
    // are not handled.
    void SetTarget(QWidget* target) { m_target = target; }

    // Registers the icon with the tool tip (cut to 127 bytes). False when the notification area
    // is not there or refuses: the icon then waits and is added once the area comes.
    bool AddToTray(const QString& toolTip, const QIcon& icon, bool startHidden = false);
    // Deletes the icon; it stays away until ShowInTray or ReAddToTray.
    bool RemoveFromTray();
    bool HideInTray();
    bool ShowInTray();
    bool ReAddToTray();
    // Adds an icon that waits for the notification area.
    void RetryPendingAdd();

    // The popup's default item, drawn in bold and run by a double click: a command id, or a
    // position in the popup.
    bool SetDefaultItem(int item, bool byPosition);
    int DefaultItem() const { return m_defaultItem; }
    bool DefaultItemByPosition() const { return m_defaultByPosition; }
    // The command a double click runs now (0 when the default position holds no item).
    int DefaultCommand() const;

    // A mouse event on icon iconId: a double click runs the default item, the right button's
    // popup is shown by the notification area (made ready by PrepareShownPopup); the rest is
    // ignored. False when the event is not this icon's or there is no target window.
    bool OnTrayMessage(int iconId, QSystemTrayIcon::ActivationReason reason) override;
    // Called with the popup before it is shown; does nothing here.
    virtual void PreparePopup(QMenu& popup);

    // The notification area came back after its program restarted.
    void OnTaskbarCreated() override;
    // A shown icon goes back to waiting for the area (and the lost handler is told); a
    // state-hidden one is simply no longer registered.
    void OnTaskbarGone() override;
    // Called when a shown icon left the screen with its notification area.
    void SetLostHandler(std::function<void()> handler) { m_lost = std::move(handler); }
    void OnWorkAreaChange() override;

    bool IsHidden() const { return m_hidden; }
    bool IsRemoved() const { return m_removed; }
    bool IsPending() const { return m_pending; }
    bool IsEnabled() const { return m_enabled; }
    // Registered and not hidden.
    bool IsShown() const { return !m_removed && !m_hidden; }
    QString ToolTip() const { return m_toolTip; }
    QMenu& Popup() { return m_popup; }

private:
    void PrepareShownPopup();
    void BringTargetForward();
    void MarkDefaultItem();
    QAction* ItemAt(int item, bool byPosition) const;
    void PostCommand(int commandId);
    void RunCommand(int commandId);

    IHubCommands& m_commands;
    QMenu m_popup; // before the shell: the notification area refers to it
    std::unique_ptr<ITrayShell> m_shell;
    QPointer<QWidget> m_target;
    QString m_toolTip;
    QIcon m_icon;
    bool m_enabled = false;
    bool m_hidden = true;
    bool m_removed = true;
    bool m_pending = false;
    bool m_stateHiding = false;
    bool m_creationHidden = false; // the icon's state when it was added, for re-adds
    int m_defaultItem = 0;
    bool m_defaultByPosition = true;
    std::function<void()> m_lost;
};
