#pragma once

#include "shell/operator_window.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

// One frame as the hub's monitor tells it, cut into its fields.
struct MonitorFrame {
    QString time;
    QString slot;      // "0".."16", "hub", "-"
    QString direction; // "app->unit", "unit->app", ...
    int length = 0;
    QString bytes; // "02 03 41 03"
    // The frame's address and code bytes, when it has them.
    std::optional<int> address;
    std::optional<int> code;
};
// A frame line of `tshb --monitor`; nothing for another line.
std::optional<MonitorFrame> ParseMonitorLine(const QString& line);
// How many lines a monitor's "lost" line says it lost; nothing for another line.
std::optional<std::uint64_t> ParseLostLine(const QString& line);
// The name of a frame's code, by the address it carries (138: the hub's own commands and
// answers), "" when it has none.
QString FrameCodeName(int code, int address);

// The frames window: what the hub's frame monitor tells, live, a column per field, with a
// filter by slot and direction, pause and copy. Keeps kMaxRows frames; the hub never waits for
// it (a window that falls behind loses lines, which a line under the table counts). Remembers its
// size and place in the window program's settings.
class CFramesWindow final : public COperatorWindow {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 2000;
    static constexpr int kColumns = 8;
    // How long the table lets frames gather before it takes them.
    static constexpr int kFlushMs = 50;
    explicit CFramesWindow(QWidget* parent = nullptr);
    ~CFramesWindow() override;

    // A line of the monitor: a frame, or the count of lines the hub dropped.
    void AddMonitorLine(const QString& line);
    // -1: every slot (and the hub's own frames); else the frames of that slot.
    void SetSlotFilter(int slot);
    // "": every direction.
    void SetDirectionFilter(const QString& direction);
    void SetPaused(bool paused);
    // The frames shown (tab between fields), then the line of frames not shown, if any.
    QString ShownText();
    void CopyShown();
    std::uint64_t NotShown() const { return m_notShown; }

Q_SIGNALS:
    // Shown or hidden: the monitor runs while the window is shown.
    void Watching(bool watching);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool Passes(const MonitorFrame& frame) const;
    void SetRow(int row, const MonitorFrame& frame);
    void Rebuild();
    void Flush();
    void UpdateNotShown();
    static QStringList Fields(const MonitorFrame& frame);

    std::deque<MonitorFrame> m_frames;
    int m_slot = -1;
    QString m_direction;
    bool m_paused = false;
    std::uint64_t m_notShown = 0;
    std::size_t m_unshown = 0; // the newest frames, not yet in the table
    QTimer m_flush;
    QComboBox* m_slotBox = nullptr;
    QComboBox* m_directionBox = nullptr;
    QCheckBox* m_pause = nullptr;
    QPushButton* m_copy = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_notShownLine = nullptr;
};
