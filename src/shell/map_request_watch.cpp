/*
 * Repeats the X11 map request of a shown window until it is exposed. Start arms the timer only if
 * the window is waiting, and each Check either asks once more or stops the timer until the next
 * Start.
 */
#include "shell/map_request_watch.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <xcb/xcb.h>

namespace {

// Null without an application object or on a platform other than X11.
xcb_connection_t* XConnection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

} // namespace

MapRequestWatch::MapRequestWatch(QWidget& window) : m_window(window) {
    m_timer.setInterval(kAskAgainMs);
    connect(&m_timer, &QTimer::timeout, this, &MapRequestWatch::Check);
}

void MapRequestWatch::Start() {
    m_asks = 0;
    if (XConnection() != nullptr && WaitsForScreen())
        m_timer.start();
}

bool MapRequestWatch::WaitsForScreen() const {
    const QWindow* handle = m_window.windowHandle();
    return handle != nullptr && m_window.isVisible() && !m_window.isMinimized() &&
           !handle->isExposed();
}

void MapRequestWatch::Check() {
    xcb_connection_t* connection = XConnection();
    // With 20 asks 500 ms apart, the last goes out after about ten seconds.
    if (connection == nullptr || !WaitsForScreen() || m_asks >= kMaxAsks) {
        m_timer.stop();
        return;
    }
    ++m_asks;
    // Written out at once: the GUI loop may sleep on the hub's socket next, not on the display.
    xcb_map_window(connection, static_cast<xcb_window_t>(m_window.winId()));
    xcb_flush(connection);
}
