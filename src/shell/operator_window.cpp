/*
 * Window geometry makes a round trip through one settings key: each hide writes it, and the first
 * Present reads it back before showing the window. Derived classes fill the bar through the two
 * Add helpers, which return their widgets unconnected, so the caller wires the signals.
 */
#include "shell/operator_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <utility>

namespace {

QSettings WindowSettings() {
    // QSettings can't be copied or moved, so it has to be returned as an unnamed temporary.
    return QSettings(QStringLiteral("tshb"), QStringLiteral("tshb-window"));
}

} // namespace

COperatorWindow::COperatorWindow(const QString& objectName, const QString& title,
                                 QString geometryKey, QWidget* parent)
    : QWidget(parent, Qt::Window), m_geometryKey(std::move(geometryKey)) {
    setObjectName(objectName);
    setWindowTitle(title);
}

QComboBox* COperatorWindow::AddSlotFilter(QHBoxLayout& bar, bool withHb7000Link) {
    auto* label = new QLabel(QStringLiteral("&Slot:"), this);
    auto* box = new QComboBox(this);
    box->setObjectName(QStringLiteral("slotFilter"));
    // Read the item data, not the index: "All" shifts the rows, so RU3 sits at index 4 with data
    // 3.
    box->addItem(QStringLiteral("All"), -1);
    for (int slot = 0; slot < 16; ++slot)
        box->addItem(QStringLiteral("RU%1").arg(slot), slot);
    if (withHb7000Link)
        box->addItem(QStringLiteral("HB7000 link"), 16);
    label->setBuddy(box);
    bar.addWidget(label);
    bar.addWidget(box);
    return box;
}

QPushButton* COperatorWindow::AddCopyButton(QHBoxLayout& bar) {
    auto* copy = new QPushButton(QStringLiteral("&Copy"), this);
    copy->setObjectName(QStringLiteral("copy"));
    // The stretch takes the spare width; filters added after it would land on the right.
    bar.addStretch(1);
    bar.addWidget(copy);
    return copy;
}

void COperatorWindow::Present() {
    if (!m_placed) {
        m_placed = true;
        const QByteArray saved = WindowSettings().value(m_geometryKey).toByteArray();
        if (!saved.isEmpty())
            restoreGeometry(saved);
    }
    // Also clears a minimised or maximised state, including one just restored.
    showNormal();
    raise();
    activateWindow();
}

void COperatorWindow::hideEvent(QHideEvent* event) {
    WindowSettings().setValue(m_geometryKey, saveGeometry());
    QWidget::hideEvent(event);
}

void COperatorWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // Closing hides the window, so hideEvent stores the geometry on this path too.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
