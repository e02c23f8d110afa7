// The baseline of the app's start-up benchmark: a bare Qt Widgets program
// that shows one window of the app's size holding one line of text in the
// app's font, and ends once it is shown. The font comes as the app has it:
// fontconfig's configuration and Qt's list of fonts read on a thread of
// their own from the start, Inter made the application's font when it is
// installed, the line drawn in the app's own text font.
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

#include <future>
#include <latch>
#include <system_error>

#include <fontconfig/fontconfig.h>

#include "ui/shell/exit_when_exposed.h"
#include "ui/shell/main_window.h"
#include "ui/style/fonts.h"

int main(int argc, char** argv) {
    std::latch applicationMade(1);
    const auto readFonts = [&applicationMade] {
        FcInit();
        applicationMade.wait();
        return QFontDatabase::families().contains("Inter");
    };
    std::future<bool> interInstalled;
    try {
        interInstalled = std::async(std::launch::async, readFonts);
    } catch (const std::system_error&) {
        interInstalled = std::async(std::launch::deferred, readFonts);
    }
    QApplication app(argc, argv);
    applicationMade.count_down();
    if (interInstalled.get()) QApplication::setFont(QFont("Inter"));
    QWidget window;
    window.setFixedSize(kavri::MainWindow::width, kavri::MainWindow::height);
    QLabel line("Подключение к серверу", &window);
    line.setFont(kavri::Fonts::system(15));
    line.move(24, 24);
    new kavri::ExitWhenExposed(window);
    window.show();
    return QApplication::exec();
}
