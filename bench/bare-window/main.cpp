// The baseline of the app's start-up benchmark: a bare Qt Widgets program
// that shows one window of the app's size holding one line of text in the
// app's font, and ends once it is shown. The font comes as the app has it:
// fontconfig's configuration and Qt's list of fonts read on a thread of
// their own from the start, Inter made the application's font when it is
// installed, the line drawn in the app's own text font.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "ui/shell/exit_when_exposed.h"
#include "ui/shell/main_window.h"
#include "ui/style/font_reader.h"
#include "ui/style/fonts.h"

int main(int argc, char** argv) {
    kavri::FontReader fonts;
    QApplication app(argc, argv);
    fonts.applicationMade();
    if (fonts.interInstalled()) QApplication::setFont(QFont("Inter"));
    QWidget window;
    window.setFixedSize(kavri::MainWindow::width, kavri::MainWindow::height);
    QLabel line("Подключение к серверу", &window);
    line.setFont(kavri::Fonts::system(15));
    line.move(24, 24);
    new kavri::ExitWhenExposed(window);
    window.show();
    return QApplication::exec();
}
