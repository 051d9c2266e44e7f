#pragma once

#include <QObject>
#include <QTimer>

class QWidget;

// Sees a shown window onto the X screen when the window manager leaves its map request waiting.
// openbox, while it starts, reads the events that reach it (a MapRequest among them) into a queue
// of its own and then sleeps on its X connection, not on that queue, until the next event comes:
// a window shown in those milliseconds of a log-on stays unmapped until some other program opens
// a window. Nothing tells the window that its request waits, so while it is meant to be on the
// screen and is not, the X server is asked again to map it; that request reaches the window
// manager as a new event and wakes it, and it handles both. A window manager that took the first
// request takes the second as a no-op. Bounded in count; ends once the window is exposed, hidden
// or minimised, and does nothing off X11.
class MapRequestWatch final : public QObject {
    Q_OBJECT
public:
    // How long a shown window may stay off the screen before the map is asked again, and how
    // many times it is asked.
    static constexpr int kAskAgainMs = 500;
    static constexpr int kMaxAsks = 20;

    explicit MapRequestWatch(QWidget& window);

    // The window was just shown: watched until it is on the screen.
    void Start();

private:
    void Check();
    bool WaitsForScreen() const;

    QWidget& m_window;
    QTimer m_timer;
    int m_asks = 0;
};
