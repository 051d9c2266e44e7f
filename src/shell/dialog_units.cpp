#include "shell/dialog_units.h"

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
    return {X(x), Y(y), X(x + width) - X(x), Y(y + height) - Y(y)};
}

QSize DialogUnits::Size(int width, int height) const {
    return {X(width), Y(height)};
}

} // namespace shell
