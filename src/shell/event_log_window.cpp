/*
 * Keeps the latest log lines in a bounded deque and shows those that pass the slot filter in a
 * read-only text box. A new line is stored first and then appended to the view if it passes, so a
 * line hidden now can still appear later. Changing the filter rebuilds the view from the stored
 * lines. The combo box and SetSlotFilter update each other, and the comparison with m_slot ends
 * that loop.
 */
#include "shell/event_log_window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
const QString kGeometryKey = QStringLiteral("EventLogWindow/geometry");
} // namespace

// The pattern may match anywhere in the line, and both forms need a space after the number.
// "Address:#07 Connected" fills group 1 with "07", which gives 7; "tshb: slot 12 link down" leaves
// group 1 empty, so group 2 gives 12.
int EventLogSlot(const QString& line) {
    // "Address:#07 Connected", and the hub's state changes, "tshb: slot 7 link down".
    static const QRegularExpression pattern(
        QStringLiteral("Address:#(\\d\\d) |tshb: slot (\\d+) "));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return -1;
    return (match.captured(1).isEmpty() ? match.captured(2) : match.captured(1)).toInt();
}

CEventLogWindow::CEventLogWindow(QWidget* parent)
    : COperatorWindow(QStringLiteral("eventLogWindow"), QStringLiteral("Event Log"), kGeometryKey,
                      parent) {
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    m_slotBox = AddSlotFilter(*bar, false);
    m_copy = AddCopyButton(*bar);
    layout->addLayout(bar);
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("lines"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setMaximumBlockCount(static_cast<int>(kMaxLines));
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_text, 1);
    connect(m_slotBox, &QComboBox::currentIndexChanged, this,
            [this] { SetSlotFilter(m_slotBox->currentData().toInt()); });
    connect(m_copy, &QPushButton::clicked, this, [this] { CopyShown(); });
    resize(640, 320);
}

CEventLogWindow::~CEventLogWindow() = default;

// With a slot chosen, lines that name no slot give -1 and are hidden too.
bool CEventLogWindow::Passes(const QString& line) const {
    return m_slot < 0 || EventLogSlot(line) == m_slot;
}

void CEventLogWindow::AddLine(const QString& line) {
    m_lines.push_back(line);
    if (m_lines.size() > kMaxLines)
        m_lines.pop_front();
    if (!Passes(line))
        return;
    // The newest line stays in view unless the user scrolled back to read.
    QScrollBar* bar = m_text->verticalScrollBar();
    // Read before the append, which can move the maximum.
    const bool atEnd = bar->value() >= bar->maximum();
    const int kept = bar->value();
    m_text->appendPlainText(line);
    bar->setValue(atEnd ? bar->maximum() : kept);
}

void CEventLogWindow::SetSlotFilter(int slot) {
    if (m_slot == slot)
        return;
    // Set before the box is touched: setCurrentIndex signals back into this method, which must
    // then find nothing left to change.
    m_slot = slot;
    const int index = m_slotBox->findData(slot);
    if (index >= 0 && index != m_slotBox->currentIndex())
        m_slotBox->setCurrentIndex(index);
    Rebuild();
}

void CEventLogWindow::Rebuild() {
    QStringList shown;
    for (const QString& line : m_lines)
        if (Passes(line))
            shown << line;
    m_text->setPlainText(shown.join(QLatin1Char('\n')));
    m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

QString CEventLogWindow::ShownText() const {
    return m_text->toPlainText();
}

void CEventLogWindow::CopyShown() {
    // The selection, or every line shown.
    QString text = m_text->textCursor().selectedText();
    // QTextCursor separates selected blocks with U+2029 instead of a line feed.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    if (text.isEmpty())
        text = ShownText();
    QApplication::clipboard()->setText(text);
}
