/*
 * Covers the shell around the main window: the single-instance lock folder, Qt messages in the
 * process log and the Qt main-thread executor. It also covers the clipboard pasteboard used for
 * install attribution, the main window, the first-frame gate, the menu-bar icon and menu, and the
 * app's own settings file. Each test first makes sure the shared QApplication exists. Where work
 * crosses threads or waits on the window system, the test spins the event loop with spinUntil
 * until a condition holds. Environment variables and message handlers a test changes are put back
 * within that test.
 */
#include <QAction>
#include <QFile>
#include <QClipboard>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/attestation_provider.h"
#include "core/kavri_store.h"
#include "platform/runtime/log.h"
#include "platform/userdata/user_data_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"
#include "ui/main/mac_root_view.h"
#include "ui/object_names.h"
#include "ui/shell/app_user_defaults.h"
#include "ui/shell/clipboard_pasteboard.h"
#include "ui/shell/first_frame.h"
#include "ui/shell/main_window.h"
#include "ui/shell/menu_bar_extra.h"
#include "ui/shell/qt_log.h"
#include "ui/shell/qt_main_executor.h"
#include "ui/shell/single_instance.h"

namespace kavri {
namespace {

// Runs the event loop until `done` holds or a generous limit passes.
template <class F>
bool spinUntil(F done) {
    // At most 20000 rounds, each handling events for up to 5 ms. The condition is tested once more
    // at the end, so success in the last round still counts.
    for (int i = 0; i < 20000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

TEST(SingleInstanceFolderTest, WithoutARuntimeFolderEachDataFolderHasItsOwnApp) {
    test::qtApp();
    test::TempDir temp;
    // Both instances are built while the variables point at two different data folders. The old
    // values go back before claim, which shows the paths were fixed at construction.
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR"), data = qgetenv("KAVRI_DATA_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("KAVRI_DATA_DIR", QByteArray::fromStdString((temp / "first").string()));
    SingleInstance first;
    qputenv("KAVRI_DATA_DIR", QByteArray::fromStdString((temp / "second").string()));
    SingleInstance second;
    // An unset variable reads as a null array, so it is unset again rather than set to an empty
    // value.
    xdg.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", xdg);
    qputenv("KAVRI_DATA_DIR", data);

    EXPECT_EQ(first.claim(""), SingleInstance::Role::primary);
    EXPECT_EQ(second.claim(""), SingleInstance::Role::primary);  // not handed to the first
    // Without XDG_RUNTIME_DIR the socket lives in a run folder inside the data folder.
    EXPECT_EQ(first.socketPath().toStdString(), (temp / "first" / "run" / "kavri.sock").string());
    struct stat st {};
    ASSERT_EQ(::stat((temp / "first" / "run").c_str(), &st), 0);
    // The run folder is created for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstanceFolderTest, AFolderOthersMayEnterIsRefusedAtOnce) {
    test::qtApp();
    test::TempDir temp;
    std::filesystem::create_directories(temp / "open");
    // 0777 lets any user enter the folder.
    std::filesystem::permissions(temp / "open", std::filesystem::perms(0777), std::filesystem::perm_options::replace);
    LogCapture log;
    SingleInstance instance(QString::fromStdString((temp / "open").string()));
    // With an hour of patience, the failure shows the folder check comes before any wait.
    EXPECT_EQ(instance.claim("", false, std::chrono::hours(1)), SingleInstance::Role::failed);
    EXPECT_TRUE(log.containsText("is not this user's own"));
    // The refused folder gets no lock file.
    EXPECT_FALSE(std::filesystem::exists(temp / "open" / "kavri.lock"));
}

// Declares a category so one message below carries a category name.
Q_LOGGING_CATEGORY(pluginLog, "kavri.plugin")

TEST(QtLogTest, QtsMessagesReachTheProcessLogWithTheirLevelAndCategory) {
    LogCapture log;
    // install returns the earlier handler, which is put back afterwards, so the later "after"
    // warning must not reach the log.
    const QtMessageHandler before = QtLog::install();
    qWarning("QStandardPaths: XDG_RUNTIME_DIR not set");
    qCCritical(pluginLog) << "This plugin does not support raise()";
    qInstallMessageHandler(before);
    qWarning("after");
    // A message without a category shows only its level; one with a category adds the category
    // after the level.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Kavri][qt] warning: QStandardPaths: XDG_RUNTIME_DIR not set",
                               "[Kavri][qt] critical kavri.plugin: This plugin does not support raise()",
                           }));
}

TEST(QtMainExecutorTest, WorkFromOtherThreadsRunsInOrderOnTheGuiThread) {
    test::qtApp();
    QtMainExecutor main;
    std::vector<int> order;
    std::atomic<int> result{0};
    std::thread worker([&] {
        // The worker posts three items before invoke. invoke blocks it until the GUI thread runs
        // the lambda, which sees all three done: 3 + 40 = 43.
        for (int i = 0; i < 3; ++i) main.post([&, i] { order.push_back(i); });
        result = main.invoke([&] {
            EXPECT_TRUE(main.isMainThread());
            return static_cast<int>(order.size()) + 40;
        });
    });
    // The main thread has to spin the loop itself, or the worker's invoke would never be served.
    EXPECT_TRUE(spinUntil([&] { return result.load() != 0; }));
    worker.join();
    EXPECT_EQ(result.load(), 43);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(QtMainExecutorTest, AfterShutdownWaitingCallersGiveUp) {
    test::qtApp();
    QtMainExecutor main;
    std::atomic<bool> stopped{false};
    std::thread worker([&] {
        try {
            // Once shutdown has happened, invoke throws Stopped instead of blocking.
            main.invoke([] {});
        } catch (const MainExecutor::Stopped&) {
            stopped = true;
        }
    });
    main.shutdown();  // whether the call was queued already or comes later
    worker.join();
    EXPECT_TRUE(stopped);
}

TEST(ClipboardPasteboardTest, TheInstallAttributionReadsTheDesktopClipboard) {
    test::qtApp();
    QtMainExecutor main;
    // Installs the pasteboard for the whole process; it is uninstalled at the end so no later test
    // uses one whose executor has stopped.
    Pasteboard::install(std::make_shared<ClipboardPasteboard>(main));
    QGuiApplication::clipboard()->setText("kavriref=42 kavrilead=17.0a1b2c3d");
    nlohmann::json payload;
    std::atomic<bool> done{false};
    std::thread provisioning([&] {  // the attribution is read off the main thread
        payload = AttestationProvider::payload();
        done = true;
    });
    // The clipboard read runs through the main executor, so the GUI thread must keep spinning
    // while the other thread waits.
    EXPECT_TRUE(spinUntil([&] { return done.load(); }));
    provisioning.join();
    // kavriref gives ref as a number and kavrilead gives lead as a string.
    EXPECT_EQ(payload["ref"], 42);
    EXPECT_EQ(payload["lead"], "17.0a1b2c3d");
    main.shutdown();
    // Seeded with a value, so nullopt proves the call really returned.
    std::optional<std::string> late = "unread";
    std::thread([&] { late = Pasteboard::general()->string(); }).join();
    EXPECT_EQ(late, std::nullopt);  // the main thread has stopped: empty, no wait
    Pasteboard::install(nullptr);
}

TEST(MainWindowTest, TheWindowIsMainFixedAndDark) {
    test::qtApp();
    MainWindow window(new MacRootView);
    window.show();
    EXPECT_EQ(window.objectName(), "main");
    // Equal minimum and maximum sizes keep the window from being resized.
    EXPECT_EQ(window.size(), QSize(361, 656));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    const QImage frame = window.grab().toImage();
    // A pixel near the bottom-left corner must have a lightness under 40 out of 255.
    EXPECT_LT(frame.pixelColor(4, 650).lightness(), 40);
}

TEST(MainWindowTest, ShowingAndHidingTheContentIsReported) {
    test::qtApp();
    auto* root = new MacRootView;
    MainWindow window(root);
    QSignalSpy shown(root, &MacRootView::shown);
    QSignalSpy hidden(root, &MacRootView::hidden);
    window.show();
    // Two shows and one hide give counts of 2 and 1, so each change is reported once.
    window.hide();
    window.show();
    EXPECT_EQ(shown.count(), 2);
    EXPECT_EQ(hidden.count(), 1);
}

// Work given before the window's first frame waits for it, then runs in the
// order given, the work it gives in turn after it; later work runs at once.
TEST(FirstFrameTest, WorkWaitsForTheWindowsFirstFrame) {
    test::qtApp();
    QWidget window;
    window.resize(200, 100);
    // An hour of fallback, so only the first frame can release the work here.
    FirstFrame firstFrame(std::chrono::hours(1));
    firstFrame.watch(window);
    std::vector<std::string> ran;
    bool exposedWhenRun = false;
    // Work given from inside queued work runs after all work already queued, so b comes before
    // "given by a".
    firstFrame.later([&] {
        exposedWhenRun = window.windowHandle()->isExposed();
        ran.push_back("a");
        firstFrame.later([&] { ran.push_back("given by a"); });
    });
    firstFrame.later([&] { ran.push_back("b"); });
    // Events run but the window is not shown, so nothing runs yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());  // not on screen yet

    window.show();
    ASSERT_TRUE(spinUntil([&] { return firstFrame.drawn(); }));
    EXPECT_TRUE(exposedWhenRun);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "given by a"}));
    // Once the frame is drawn, later runs work at once, without spinning.
    firstFrame.later([&] { ran.push_back("after"); });
    EXPECT_EQ(ran.back(), "after");
}

TEST(FirstFrameTest, AWindowNeverOnScreenLetsTheWorkRunAfterTheFallback) {
    test::qtApp();
    QWidget window;
    // With a 10 ms fallback the work runs even though the window is never shown.
    FirstFrame firstFrame(std::chrono::milliseconds(10));
    firstFrame.watch(window);
    bool ran = false;
    firstFrame.later([&] { ran = true; });
    ASSERT_TRUE(spinUntil([&] { return ran; }));
    EXPECT_FALSE(window.isVisible());
}

TEST(MenuBarExtraTest, TheIconIsFullOnlyWhileConnected) {
    test::qtApp();
    // Takes the highest alpha over the icon drawn at 32 pixels. The dimmed icon peaks near 45% of
    // 255, about 115, within 3.
    const auto peakAlpha = [](const QIcon& icon) {
        const QImage image = icon.pixmap(32, 32).toImage();
        int peak = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) peak = std::max(peak, image.pixelColor(x, y).alpha());
        return peak;
    };
    MenuBarExtra extra;
    EXPECT_NEAR(peakAlpha(extra.trayIcon().icon()), 0.45 * 255, 3);
    extra.setConnected(true);
    EXPECT_EQ(peakAlpha(extra.trayIcon().icon()), 255);
    extra.setConnected(false);
    EXPECT_NEAR(peakAlpha(extra.trayIcon().icon()), 0.45 * 255, 3);
}

// Dimmed or full, the icon stands out on a light panel and on a dark one:
// some of its pixels differ clearly from the panel they lie on.
TEST(MenuBarExtraTest, TheIconStandsOutOnLightAndDarkPanels) {
    test::qtApp();
    // Paints every mix of two opacities, three panel colours (two light, one dark) and three
    // sizes: 18 images.
    for (const double opacity : {MenuBarExtra::dimmedOpacity, MenuBarExtra::connectedOpacity})
        for (const QColor panel : {QColor(0xf2, 0xf2, 0xf2), QColor(0xd6, 0xd6, 0xd6), QColor(0x20, 0x20, 0x20)})
            for (const int size : {16, 22, 32}) {
                // Filled with the panel colour first, so the icon is blended over it.
                QImage shown(size, size, QImage::Format_ARGB32_Premultiplied);
                shown.fill(panel);
                {
                    // The painter ends when this block closes, before the pixels are read.
                    QPainter painter(&shown);
                    painter.drawPixmap(0, 0, MenuBarExtra::icon(opacity).pixmap(size, size));
                }
                int contrast = 0;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x)
                        contrast = std::max(contrast, std::abs(shown.pixelColor(x, y).lightness() - panel.lightness()));
                // At least one pixel must differ from the panel's lightness by 60 or more.
                EXPECT_GE(contrast, 60) << "opacity " << opacity << " panel " << panel.name().toStdString() << " size "
                                        << size;
            }
}

TEST(MenuBarExtraTest, TheMenuItemsReachTheirActions) {
    test::qtApp();
    MenuBarExtra extra;
    QSignalSpy open(&extra.menuView(), &MacMenuView::openMainWindowClicked);
    QSignalSpy quit(&extra.menuView(), &MacMenuView::quitClicked);
    // Actions are found by object name and triggered directly, without opening the menu.
    extra.menu().findChild<QAction*>(ObjectName::menuOpenWindow)->trigger();
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(quit.count(), 0);
    extra.menu().findChild<QAction*>(ObjectName::menuQuit)->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(extra.menu().findChild<QAction*>(ObjectName::menuOpenWindow)->text(), "Открыть Каври");
    EXPECT_EQ(extra.menu().findChild<QAction*>(ObjectName::menuQuit)->text(), "Выйти");
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST(AppUserDefaultsTest, TheLastActiveStateLivesInTheAppsOwnSettingsFile) {
    test::qtApp();
    // An unknown key reads as an empty string.
    EXPECT_EQ(AppUserDefaults::string("no_such_key"), "");
    AppUserDefaults::setString(AppUserDefaults::lastActiveState, "paid_cancelled");
    EXPECT_EQ(AppUserDefaults::string(AppUserDefaults::lastActiveState), "paid_cancelled");
    // The value lands in settings.ini under the user config folder.
    EXPECT_TRUE(QFile::exists(QString::fromStdString((UserDataDirectory::configPath() / "settings.ini").string())));
    // The shared store holds no value for the key, so the two stores are separate.
    EXPECT_FALSE(KavriStore::shared().string(AppUserDefaults::lastActiveState));  // not the shared store
}

}  // namespace
}  // namespace kavri
