// Opening a page in the browser through the desktop's opener, and knowing
// when that failed.
#include "ui/shell/browser_opener.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// What the opener said, once it said it (the event loop runs meanwhile).
std::optional<bool> openWith(const QString& program, std::chrono::milliseconds patience) {
    std::optional<bool> said;
    QEventLoop loop;
    BrowserOpener::open(program, "http://127.0.0.1:1/pay/1", patience, [&](bool opened) {
        said = opened;
        loop.quit();
    });
    QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);  // a limit, not a wait
    if (!said) loop.exec();
    return said;
}

TEST(BrowserOpenerTest, SaysWhetherTheOpenerOpenedThePage) {
    test::qtApp();
    test::TempDir dir;
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return QString::fromStdString(path.string());
    };
    const struct {
        const char* name;
        QString program;
        std::chrono::milliseconds patience;
        bool opened;
    } cases[] = {
        // xdg-open without a browser: "no method available", status 3.
        {"no browser", script("none", "echo \"no method available for opening '$1'\" >&2; exit 3"),
         std::chrono::minutes(1), false},
        {"opened", script("opened", "test \"$1\" = http://127.0.0.1:1/pay/1"), std::chrono::minutes(1), true},
        {"a browser that stays in front", script("stays", "exec sleep 30"), std::chrono::milliseconds(0), true},
        {"no opener", QString::fromStdString((dir / "missing").string()), std::chrono::minutes(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(openWith(c.program, c.patience), c.opened) << c.name;
}

}  // namespace
}  // namespace kavri
