#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace shell {

// The dialog units that the hub's dialog layouts are given in: one unit across is a quarter of
// the dialog font's average character width, one unit down an eighth of its height. Measured on
// the font that is actually used, so a layout keeps its proportions with whatever font the
// desktop has in place of MS Sans Serif.
class DialogUnits final {
public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const;

private:
    double m_perUnitX;
    double m_perUnitY;
};

} // namespace shell
