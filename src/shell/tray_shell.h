#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

class QMenu;

// What the tray icon asks of the desktop's notification area: register an icon, change its
// hidden state, delete it. Each call says whether the notification area took it.
class ITrayShell {
public:
    virtual ~ITrayShell() = default;
    // The desktop can show notification icons at all.
    virtual bool Supported() const = 0;
    // A registered icon can be hidden by its state instead of being deleted.
    virtual bool HidesByState() const = 0;
    virtual bool Add(const QString& toolTip, const QIcon& icon, bool hidden) = 0;
    virtual bool SetHidden(bool hidden) = 0;
    virtual bool Delete() = 0;
};

// What the notification area tells the tray icon.
class ITrayEvents {
public:
    virtual ~ITrayEvents() = default;
    // A mouse event on the icon with this icon id.
    virtual bool OnTrayMessage(int iconId, QSystemTrayIcon::ActivationReason reason) = 0;
    // The notification area came (back): every icon it held is gone.
    virtual void OnTaskbarCreated() = 0;
    // The notification area went away (its program ended), with every icon it held.
    virtual void OnTaskbarGone() {}
    // The screen's work area changed.
    virtual void OnWorkAreaChange() = 0;
};

// The notification area of an X11 or Wayland desktop through QSystemTrayIcon. The tray host is
// a program of its own that may start after the hub, stop and start again: it is watched, and
// its coming back is told as OnTaskbarCreated. QSystemTrayIcon keeps no hidden state, so hiding
// deletes the icon.
class CQtTrayShell final : public QObject, public ITrayShell {
    Q_OBJECT
public:
    // How often the tray host's presence is checked.
    static constexpr int kWatchMs = 500;

    CQtTrayShell(int iconId, QMenu* popup, ITrayEvents& events);
    ~CQtTrayShell() override;

    bool Supported() const override { return true; }
    bool HidesByState() const override { return false; }
    bool Add(const QString& toolTip, const QIcon& icon, bool hidden) override;
    bool SetHidden(bool hidden) override;
    bool Delete() override;

private:
    void WatchHost();

    int m_iconId;
    ITrayEvents& m_events;
    QSystemTrayIcon m_icon;
    QTimer m_watch;
    bool m_hostSeen = false;
};
