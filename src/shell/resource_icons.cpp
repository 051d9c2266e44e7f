#include "shell/resource_icons.h"

#include <QFile>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

// The icons are compiled into the static widgets library; nothing references that object file,
// so the linker keeps it only when it is registered by name. Q_INIT_RESOURCE must be called
// outside any namespace.
static void RegisterShellResources() {
    Q_INIT_RESOURCE(resources);
}

namespace shell {

namespace {

bool IsIconResource(int iconId) {
    switch (iconId) {
    case 128:
    case 137:
    case 144:
    case 145:
    case 146:
        return true;
    default:
        return false;
    }
}

} // namespace

QPixmap RenderResourceIcon(int iconId, int size) {
    static const bool registered = (RegisterShellResources(), true);
    (void)registered;
    if (!IsIconResource(iconId) || size <= 0)
        return {};
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(iconId));
    if (!renderer.isValid())
        return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return QPixmap::fromImage(image);
}

QIcon ResourceIcon(int iconId) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        const QPixmap pixmap = RenderResourceIcon(iconId, size);
        if (!pixmap.isNull())
            icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace shell
