#include "ui/shell/menu_bar_extra.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>

#include "ui/object_names.h"

namespace kavri {

namespace {

// The image's shape in one colour, inset by `margin` on every side.
QPixmap tinted(int size, int margin, const QColor& colour) {
    QPixmap shape(size, size);
    shape.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/images/menu_bar_morvel.svg"));
    QPainter painter(&shape);
    renderer.render(&painter, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), colour);
    return shape;
}

// The image is a template: only its shape counts. The panel's colour is not
// known here, so the shape is drawn light within a dark outline, which
// stands out on a dark panel and on a light one alike.
QPixmap templateImage(int size, double opacity) {
    const int ring = std::max(1, size / 16);
    const QPixmap outline = tinted(size, ring, QColor(0x1c, 0x1c, 0x1e));
    QPixmap icon(size, size);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        for (int dx = -ring; dx <= ring; ++dx)
            for (int dy = -ring; dy <= ring; ++dy)
                if (dx || dy) painter.drawPixmap(dx, dy, outline);
        painter.drawPixmap(0, 0, tinted(size, ring, Qt::white));
    }
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setOpacity(opacity);
    painter.drawPixmap(0, 0, icon);
    return out;
}

}  // namespace

QIcon MenuBarExtra::icon(double opacity) {
    QIcon icon;
    for (int size : {16, 22, 32, 64}) icon.addPixmap(templateImage(size, opacity));
    return icon;
}

MenuBarExtra::MenuBarExtra(QObject* parent) : QObject(parent) {
    menu_.setObjectName(ObjectName::menuBarMenu);
    tray_.setContextMenu(&menu_);
    tray_.setToolTip(QStringLiteral("Kavri"));
    tray_.setIcon(icon(dimmedOpacity));
}

void MenuBarExtra::setConnected(bool connected) {
    if (connected == connected_) return;
    connected_ = connected;
    tray_.setIcon(icon(connected ? connectedOpacity : dimmedOpacity));
}

}  // namespace kavri
