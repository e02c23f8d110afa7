#include "ui/shell/browser_opener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace kavri {

void BrowserOpener::open(const std::string& url, std::function<void(bool opened)> done) {
    const QString program = QStandardPaths::findExecutable("xdg-open");
    if (program.isEmpty()) {
        done(QDesktopServices::openUrl(QUrl(QString::fromStdString(url))));
        return;
    }
    open(program, url, defaultPatience, std::move(done));
}

void BrowserOpener::open(const QString& program, const std::string& url, std::chrono::milliseconds patience,
                         std::function<void(bool opened)> done) {
    // Lives until the opener ends (with the app at the latest).
    auto* process = new QProcess(QCoreApplication::instance());
    // Answered once: by the opener's end or its start failing, or by the
    // patience running out while it runs.
    auto answer = [pending = std::make_shared<std::function<void(bool)>>(std::move(done))](bool opened) {
        if (!*pending) return;
        const auto done = std::exchange(*pending, nullptr);
        done(opened);
    };
    QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        answer(false);
        process->deleteLater();
    });
    QTimer::singleShot(patience, process, [answer] { answer(true); });
    // What the opener says on its way (each browser it did not find) is not
    // the app's to log.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(program, {QString::fromStdString(url)});
}

}  // namespace kavri
