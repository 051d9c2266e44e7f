#include "shell/event_log_window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

namespace {
const QString kGeometryKey = QStringLiteral("EventLogWindow/geometry");
} // namespace

int EventLogSlot(const QString& line) {
    // "Address:#07 Connected", and the hub's state changes, "tshb: slot 7 link down".
    static const QRegularExpression pattern(
        QStringLiteral("Address:#(\\d\\d) |tshb: slot (\\d+) "));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return -1;
    return (match.captured(1).isEmpty() ? match.captured(2) : match.captured(1)).toInt();
}

void RestoreGeometry(QWidget& window, const QString& key) {
    const QSettings settings(QStringLiteral("tshb"), QStringLiteral("tshb-window"));
    const QByteArray saved = settings.value(key).toByteArray();
    if (!saved.isEmpty())
        window.restoreGeometry(saved);
}

void SaveGeometry(const QWidget& window, const QString& key) {
    QSettings settings(QStringLiteral("tshb"), QStringLiteral("tshb-window"));
    settings.setValue(key, window.saveGeometry());
}

CEventLogWindow::CEventLogWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("eventLogWindow"));
    setWindowTitle(QStringLiteral("Event Log"));
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* slotLabel = new QLabel(QStringLiteral("&Slot:"), this);
    m_slotBox = new QComboBox(this);
    m_slotBox->setObjectName(QStringLiteral("slotFilter"));
    m_slotBox->addItem(QStringLiteral("All"), -1);
    for (int slot = 0; slot < 16; ++slot)
        m_slotBox->addItem(QStringLiteral("RU%1").arg(slot), slot);
    slotLabel->setBuddy(m_slotBox);
    m_copy = new QPushButton(QStringLiteral("&Copy"), this);
    m_copy->setObjectName(QStringLiteral("copy"));
    bar->addWidget(slotLabel);
    bar->addWidget(m_slotBox);
    bar->addStretch(1);
    bar->addWidget(m_copy);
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
    const bool atEnd = bar->value() >= bar->maximum();
    const int kept = bar->value();
    m_text->appendPlainText(line);
    bar->setValue(atEnd ? bar->maximum() : kept);
}

void CEventLogWindow::SetSlotFilter(int slot) {
    if (m_slot == slot)
        return;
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
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    if (text.isEmpty())
        text = ShownText();
    QApplication::clipboard()->setText(text);
}

void CEventLogWindow::Present() {
    if (!m_placed) {
        m_placed = true;
        RestoreGeometry(*this, kGeometryKey);
    }
    showNormal();
    raise();
    activateWindow();
}

void CEventLogWindow::hideEvent(QHideEvent* event) {
    SaveGeometry(*this, kGeometryKey);
    QWidget::hideEvent(event);
}

void CEventLogWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
