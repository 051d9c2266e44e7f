#pragma once

#include "shell/operator_window.h"

#include <QString>
#include <deque>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

// The event log window: the last lines the hub logged (and the notices and state changes a
// headless hub writes on stderr), live, the newest at the bottom unless the
// user scrolled back, with a filter by slot and a copy of what it shows. Keeps kMaxLines lines.
// Remembers its size and place in the window program's settings.
class CEventLogWindow final : public COperatorWindow {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxLines = 2000;
    explicit CEventLogWindow(QWidget* parent = nullptr);
    ~CEventLogWindow() override;

    void AddLine(const QString& line);
    // -1: every line; else the lines of that slot ("Address:#NN").
    void SetSlotFilter(int slot);
    // The lines shown, one a line.
    QString ShownText() const;
    void CopyShown();

private:
    bool Passes(const QString& line) const;
    void Rebuild();

    std::deque<QString> m_lines;
    int m_slot = -1;
    QComboBox* m_slotBox = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_copy = nullptr;
};

// The slot a line of the event log names ("Address:#07 ...", "tshb: slot 7 ..."), or -1.
int EventLogSlot(const QString& line);
