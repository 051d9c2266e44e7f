#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QDialog;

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

// Gives a dialog the frame of its resource: object name "dialog<id>", the caption, a caption with
// its close box and no size box or help button, the font at the resource's point size, and the
// fixed size in dialog units. Returns the units of that font, for placing the controls.
DialogUnits SetUpDialogFrame(QDialog& dialog, int resourceId, const QString& title, int pointSize,
                             int width, int height);

// The object name of the control with the resource id, as tests find it.
QString ControlName(int id);

// Names a control by its resource id (none for id 0, a static text without one) and places it at
// a rectangle given in dialog units.
template <typename Control>
Control* Place(Control* control, int id, const DialogUnits& du, int x, int y, int w, int h) {
    if (id != 0)
        control->setObjectName(ControlName(id));
    control->setGeometry(du.Rect(x, y, w, h));
    return control;
}

} // namespace shell
