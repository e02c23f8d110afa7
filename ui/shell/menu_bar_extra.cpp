#include "ui/shell/menu_bar_extra.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>
#include <map>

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

// The image drawn at the size asked for, when it is first asked for: the
// tray of a desktop that shows none never draws it.
class TemplateIconEngine : public QIconEngine {
public:
    explicit TemplateIconEngine(double opacity) : opacity_(opacity) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::max(1, std::min(size.width(), size.height()));
        auto found = drawn_.find(side);
        if (found == drawn_.end()) found = drawn_.emplace(side, templateImage(side, opacity_)).first;
        return found->second;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {{16, 16}, {22, 22}, {32, 32}, {64, 64}}; }
    QIconEngine* clone() const override { return new TemplateIconEngine(opacity_); }

private:
    double opacity_;
    std::map<int, QPixmap> drawn_;
};

}  // namespace

QIcon MenuBarExtra::icon(double opacity) { return QIcon(new TemplateIconEngine(opacity)); }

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
