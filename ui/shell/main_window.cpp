/*
 * Sets up the app's single fixed-size window in the dark scheme around its content, and reports a
 * close only when the close went through.
 */
#include "ui/shell/main_window.h"

#include <QCloseEvent>
#include <QPalette>
#include <QVBoxLayout>

#include "ui/object_names.h"

namespace kavri {

MainWindow::MainWindow(QWidget* content) {
    setObjectName(ObjectName::mainWindow);
    setWindowTitle("Kavri");
    setPalette(darkPalette());
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content is centred and fixed to the window's own size, so with zero margins it fills the
    // frame.
    layout->addWidget(content, 0, Qt::AlignCenter);
    content->setFixedSize(width, height);
    setFixedSize(width, height);
}

void MainWindow::bringForward() {
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The base handler runs first, and closed is emitted only if the event is still accepted
    // afterwards.
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

QPalette MainWindow::darkPalette() {
    QPalette p;
    const QColor base(0x0E, 0x0F, 0x13);
    const QColor text(0xF2, 0xF3, 0xF5);
    p.setColor(QPalette::Window, base);
    p.setColor(QPalette::Base, base);
    // Alternate rows and buttons share one slightly lighter shade than the base.
    p.setColor(QPalette::AlternateBase, QColor(0x1A, 0x1C, 0x22));
    p.setColor(QPalette::Button, QColor(0x1A, 0x1C, 0x22));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    return p;
}

}  // namespace kavri
