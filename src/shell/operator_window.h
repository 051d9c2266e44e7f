#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QHBoxLayout;
class QPushButton;

// What the operator's windows (the event log, the frames) have alike: a window of its own with a
// bar of filters above what it shows; Esc closes it, as the hub's dialogs; and it comes back with
// the size and place it had, kept in the window program's settings under its key.
class COperatorWindow : public QWidget {
public:
    // Shows the window and brings it forward; the first time, at the size and place it had.
    void Present();

protected:
    COperatorWindow(const QString& objectName, const QString& title, QString geometryKey,
                    QWidget* parent);
    // "&Slot:" and its box, on the bar: "All" (-1), RU0..RU15 (0..15) and, where asked for, the
    // HB7000's link (16).
    QComboBox* AddSlotFilter(QHBoxLayout& bar, bool withHb7000Link);
    // "&Copy", at the bar's far end.
    QPushButton* AddCopyButton(QHBoxLayout& bar);

    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QString m_geometryKey;
    bool m_placed = false;
};
