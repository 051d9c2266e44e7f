#pragma once

#include <QIcon>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

class IHubCommands;

// The hub's icon in the notification area, with the tray popup (menu 132): hide or show the
// status window, or end the hub. A double click runs the popup's default item, which the status
// window toggles between "Show" and "Hide" as it is hidden and shown. Lives on the UI thread.
class CSystemTray final {
public:
    // Longest tool tip in bytes; longer texts are cut.
    static constexpr int kMaxToolTipBytes = 127;

    explicit CSystemTray(IHubCommands& commands);
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;
    ~CSystemTray();

    // Shows the icon with the tool tip. False when the desktop has no notification area; the
    // icon and tool tip are kept, and the next ShowInTray tries again.
    bool AddToTray(const QString& toolTip, const QIcon& icon);
    // Takes the icon away; ShowInTray adds it again.
    void RemoveFromTray();
    void HideInTray();
    // Shows an added icon that was hidden, or adds it again; false when there is no tray.
    bool ShowInTray();
    // True while the icon is registered and not hidden.
    bool IsShown() const { return m_added && !m_hidden; }
    QString ToolTip() const { return m_icon.toolTip(); }

    // The popup's default item by command id (32773 show, 32774 hide, 32775 exit): drawn in
    // bold and run by a double click. False, and the default unchanged, for another id.
    bool SetDefaultItem(int commandId);
    int DefaultItem() const { return m_defaultItem; }

    // A mouse event on the icon. A double click runs the default item; the right button opens
    // the popup (done by the tray itself); the rest is ignored. Returns whether it was handled.
    bool OnTrayMessage(QSystemTrayIcon::ActivationReason reason);

    QMenu& Popup() { return m_popup; }

private:
    QAction* ItemFor(int commandId) const;
    void RunCommand(int commandId);

    IHubCommands& m_commands;
    QMenu m_popup; // before m_icon: the icon refers to it until it is gone
    QSystemTrayIcon m_icon;
    bool m_added = false; // registered with the notification area
    bool m_hidden = true;
    int m_defaultItem;
};
