/*
 * Puts the icon on the desktop through QSystemTrayIcon and passes clicks, work area changes and
 * the tray host's coming and going to ITrayEvents. A timer polls for the host and compares the
 * answer with m_hostSeen, so that just a change is told. The constructor takes the first look, so
 * a host present from the start raises no OnTaskbarCreated.
 */
#include "shell/tray_shell.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

CQtTrayShell::CQtTrayShell(int iconId, QMenu* popup, ITrayEvents& events)
    : m_iconId(iconId), m_events(events), m_hostSeen(QSystemTrayIcon::isSystemTrayAvailable()) {
    // The host shows the popup itself on a right click (over D-Bus it draws it itself too).
    m_icon.setContextMenu(popup);
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                m_events.OnTrayMessage(m_iconId, reason);
            });
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::availableGeometryChanged, this,
                [this] { m_events.OnWorkAreaChange(); });
    m_watch.setInterval(kWatchMs);
    connect(&m_watch, &QTimer::timeout, this, &CQtTrayShell::WatchHost);
    m_watch.start();
}

CQtTrayShell::~CQtTrayShell() {
    m_icon.hide();
    m_icon.setContextMenu(nullptr);
}

bool CQtTrayShell::Add(const QString& toolTip, const QIcon& icon, bool hidden) {
    m_icon.setToolTip(toolTip);
    m_icon.setIcon(icon);
    // Without a host the icon's visibility is left as it was, so after false the caller has to
    // call Add again once a host is there.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_icon.setVisible(!hidden);
    return true;
}

bool CQtTrayShell::SetHidden(bool) {
    return false; // no hidden state here: HidesByState() is false
}

bool CQtTrayShell::Delete() {
    m_icon.hide();
    return true;
}

void CQtTrayShell::WatchHost() {
    const bool seen = QSystemTrayIcon::isSystemTrayAvailable();
    if (seen == m_hostSeen)
        return;
    m_hostSeen = seen;
    if (seen)
        m_events.OnTaskbarCreated();
    else
        m_events.OnTaskbarGone();
}
