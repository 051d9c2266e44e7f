#pragma once

#include <QIcon>
#include <QPixmap>

namespace shell {

// Icon resources by number: 128 program, 137 tray, 144 unit up, 145 unit also reported by the
// HB7000, 146 unit down. They are drawn straight from their SVG sources, so no image plugin has
// to be found at run time.

// The icon at size x size pixels; a null pixmap for a number that is no icon resource.
QPixmap RenderResourceIcon(int iconId, int size = 32);

// The icon in the sizes that title bars, task bars and notification areas ask for.
QIcon ResourceIcon(int iconId);

} // namespace shell
