/*
 * Converts dialog units to pixels for one font and gives dialogs a common frame. The constructor
 * measures the font once; X and Y scale by the two factors, and Rect and Size build on them.
 * SetUpDialogFrame sets the font before it measures and returns the units, so callers place their
 * controls on the same scale as the dialog's size.
 */
#include "shell/dialog_units.h"

#include <QDialog>
#include <QFontMetricsF>
#include <cmath>

namespace shell {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    // The average width of the 52 letters, as the dialog base unit is defined.
    const double average = metrics.horizontalAdvance(QStringLiteral(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           52.0;
    m_perUnitX = average / 4.0;
    m_perUnitY = std::ceil(metrics.height()) / 8.0;
}

int DialogUnits::X(int units) const {
    return static_cast<int>(std::lround(units * m_perUnitX));
}

int DialogUnits::Y(int units) const {
    return static_cast<int>(std::lround(units * m_perUnitY));
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    // Width and height are differences of rounded edges, so rectangles that meet in units also
    // meet in pixels. At 1.5 pixels per unit, x 1 and width 1 give the edges 2 and 3, a width of
    // 1, where rounding 1.5 alone would give 2.
    return {X(x), Y(y), X(x + width) - X(x), Y(y + height) - Y(y)};
}

QSize DialogUnits::Size(int width, int height) const {
    return {X(width), Y(height)};
}

DialogUnits SetUpDialogFrame(QDialog& dialog, int resourceId, const QString& title, int pointSize,
                             int width, int height) {
    dialog.setObjectName(QStringLiteral("dialog%1").arg(resourceId));
    dialog.setWindowTitle(title);
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QFont font = dialog.font();
    font.setPointSize(pointSize);
    dialog.setFont(font);
    const DialogUnits du(font);
    dialog.setFixedSize(du.Size(width, height));
    return du;
}

QString ControlName(int id) {
    return QStringLiteral("control%1").arg(id);
}

} // namespace shell
