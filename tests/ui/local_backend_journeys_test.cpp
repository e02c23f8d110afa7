// Three journeys of a user against the local backend program as the local
// run starts it (kavri-control-plane --account), with the app's window and
// stores drawn off screen: paying on the payment page, sharing a code with a
// second device (this program again, in a process with folders of its own),
// and installing the update the backend offers.
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "api/app_update.h"
#include "api/device_link_api.h"
#include "app/shell/kavri_mac_app.h"
#include "app/telemetry/app_telemetry.h"
#include "app/updater/mac_updater.h"
#include "core/deployment.h"
#include "core/keychain.h"
#include "core/property_list.h"
#include "platform/pasteboard/pasteboard.h"
#include "testing/child_process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/fresh_shared_store.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"
#include "ui/main/mac_root_presenter.h"
#include "ui/main/mac_root_view.h"
#include "ui/object_names.h"
#include "ui/sheets/mac_devices_sheet.h"
#include "ui/sheets/mac_menu_sheet_presenter.h"
#include "ui/shell/app_scenes.h"
#include "ui/shell/qt_main_executor.h"
#include "ui/style/plain_button.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the first device hands the second one's process.
constexpr const char* joinCodeVariable = "KAVRI_TEST_JOIN_CODE";
constexpr const char* joinDeploymentVariable = "KAVRI_TEST_JOIN_DEPLOYMENT";

// The backend program, with a subscription of three members and folders
// for downloads and the signer of updates, stopped at the end.
class LocalBackend {
public:
    explicit LocalBackend(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir / "downloads");
        json members = json::array();
        json outbounds = json::array();
        // Each tag is used twice: once as the name of its own http outbound, and once in the
        // member list that the selector refers to.
        for (const char* tag : {"member-a", "member-b", "member-c"}) {
            members.push_back(tag);
            outbounds.push_back({{"type", "http"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 9}});
        }
        // The selector goes in at the front, so it comes first among the outbounds and names all
        // three member tags.
        outbounds.insert(outbounds.begin(), json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
        // The ofstream is a temporary, so it flushes and closes at the end of this statement,
        // before the program is started and reads the file.
        std::ofstream(dir / "subscription.json")
            << json{{"outbounds", outbounds},
                    {"_kavri_meta", {{"version", 1}, {"pull_interval_seconds", 900}, {"tier_0_apps", {{"ios", json::array()}}}}}}
                   .dump();
        program_ = std::make_unique<ChildProcess>(
            fs::path(KAVRI_BINARY_DIR) / "testing" / "kavri-control-plane",
            std::vector<std::string>{"--account", (dir / "subscription.json").string(), "--downloads",
                                     (dir / "downloads").string(), "--signing-identity", (dir / "signer").string(),
                                     "--write-deployment", (dir / "deployment.json").string()},
            std::map<std::string, std::string>{}, dir / "control-plane.log");
        // The wait also ends if the program exits, so a crash fails quickly instead of after 60 s.
        // EXPECT rather than ASSERT lets the constructor go on.
        EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "deployment.json") || !program_->running(); }, 60s));
        // A missing or unparsable file falls back to the built-in deployment. The fixture's
        // hasSubscription assertion then fails, and its message carries the backend log.
        deployment_ = Deployment::fromJson(test::readFile(dir / "deployment.json")).value_or(Deployment::builtIn());
    }
    // Stops the program on destruction. In the fixture, the backend is destroyed before the
    // temporary folder, so the program is stopped before its folders are removed.
    ~LocalBackend() { program_->kill(SIGTERM); }

    const Deployment& deployment() const { return deployment_; }
    fs::path deploymentFile() const { return dir_ / "deployment.json"; }
    fs::path downloads() const { return dir_ / "downloads"; }
    fs::path signer() const { return dir_ / "signer"; }
    // The log is read again on each call, so a failure message shows everything the program wrote
    // up to that point.
    std::string log() const { return test::readFile(dir_ / "control-plane.log"); }

    // An HTTPS request to the backend, trusting its authority.
    HttpResponse call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        // Trusts only the backend's CA bundle from the deployment. A null body, which is the
        // default, sends the request without a body.
        HttpSessionConfig config;
        config.caBundle = deployment_.caBundle;
        HttpRequest request;
        request.method = method;
        request.url = deployment_.apiBaseURL + path;
        if (!body.is_null()) request.body = body.dump();
        return HttpSession(config).send(request);
    }

private:
    fs::path dir_;
    std::unique_ptr<ChildProcess> program_;
    Deployment deployment_;
};

// The app of one device: its stores and scenes over the deployment of the
// backend, in this process's own folders.
class Device {
public:
    // Everything this device writes goes under dir: the bundle, an Applications root with a
    // trailing slash, and the tunnel's preferences. Two devices therefore keep separate folders.
    explicit Device(const fs::path& dir) : manager_(dir / "Kavri.app") {
        KavriMacApp::Deps d;
        d.sysex.bundle = dir / "Kavri.app";
        d.sysex.applicationsRoot = (dir / "Applications").string() + "/";
        d.sysex.manager = &manager_;
        // A no-op, so the system-extension flow cannot end the test process.
        d.sysex.terminateAfter = [](auto) {};
        d.vpn.tunnel.preferencesDirectory = dir / "config";
        // The app holds main_ by reference; main_ is declared before app_, so it is destroyed
        // after it.
        app_ = std::make_unique<KavriMacApp>(main_, std::move(d));
        scenes_ = std::make_unique<AppScenes>(*app_);
    }
    // Teardown runs in a set order. Scenes are built over the app, so they go first. Pending
    // telemetry is waited out. The main executor is shut down before the app is freed, so no
    // queued task runs against it.
    ~Device() {
        scenes_.reset();
        AppTelemetry::shared().waitIdle();
        main_.shutdown();
        app_.reset();
    }

    KavriMacApp& app() { return *app_; }
    AppScenes& scenes() { return *scenes_; }
    MainExecutor& main() { return main_; }

    // Runs the event loop until every task of the app ended.
    bool settle() {
        std::atomic<bool> idle{false};
        std::thread waiter([&] {
            app_->waitIdle();
            idle = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 2min;
        while (!idle && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!idle) main_.shutdown();
        waiter.join();
        return idle;
    }
    // Polls done between 5 ms event slices. done is evaluated once more after the loop, so a
    // condition that turns true exactly at the deadline still counts.
    static bool pump(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
    // The devices sheet, opened and loaded.
    MacDevicesSheet* openDevices() {
        // Opening is asynchronous: the presenter's choice puts the sheet into the view later. The
        // pump waits until the sheet appears, and the method returns nullptr if it has not
        // appeared after 60 s.
        scenes_->rootPresenter().menuDevicesChosen();
        MacDevicesSheet* sheet = nullptr;
        pump([&] { return (sheet = scenes_->rootView().findChild<MacDevicesSheet*>()) != nullptr; });
        return sheet;
    }
    // Clicks Done only when a sheet is open, then waits until it is gone. With no sheet open, the
    // pump returns at once.
    void closeDevices() {
        if (auto* sheet = scenes_->rootView().findChild<MacDevicesSheet*>())
            sheet->findChild<PlainButton*>(ObjectName::devicesDone)->click();
        pump([&] { return scenes_->rootView().findChild<MacDevicesSheet*>() == nullptr; });
    }

private:
    QApplication& qt_ = test::qtApp();  // first: the main executor needs it
    SystemExtensionManager manager_;
    QtMainExecutor main_;
    std::unique_ptr<KavriMacApp> app_;
    std::unique_ptr<AppScenes> scenes_;
};

// Members are initialised in declaration order. The current deployment is saved first. Then come
// the temporary folder, a fresh shared store and the backend under temp/backend. The device is
// created in SetUp.
class LocalBackendJourneys : public ::testing::Test {
protected:
    void SetUp() override {
        // The first device starts with no account token, so it gets a new account from the local
        // backend.
        Keychain::deleteItem(Keychain::Item::subToken);
        // Installed before the device is built, so the app's stores talk to the local backend from
        // their first request.
        Deployment::install(backend.deployment());
        AppTelemetry::shared().didSendOpen = false;
        device = std::make_unique<Device>(temp / "first");
        device->scenes().show();
        // The app must be idle before its subscription is checked. On failure the assertion
        // message carries the backend log.
        ASSERT_TRUE(device->settle());
        ASSERT_TRUE(device->app().subscription().hasSubscription) << backend.log();
    }
    void TearDown() override {
        // The device goes first, so its shutdown still runs against the backend's deployment. The
        // token is deleted again so the next test starts without it.
        device.reset();
        Deployment::install(saved);
        Keychain::deleteItem(Keychain::Item::subToken);
    }

    // Refreshes the account as the desktop's "kavri://paid" does.
    void paidLink() {
        // The handler's work runs on the app's tasks, so settle waits for them before the test
        // reads any state.
        device->scenes().handleMessage("kavri://paid");
        ASSERT_TRUE(device->settle());
    }

    const Deployment saved = Deployment::current();
    test::TempDir temp;
    KavriStore& store = test::freshSharedStore();
    LocalBackend backend{temp / "backend"};
    std::unique_ptr<Device> device;
};

TEST_F(LocalBackendJourneys, PayingOnThePageShowsThePaidStateThroughTheAppsLink) {
    // A new account from the backend is on trial with subscription ID 1001 and a non-empty list of
    // plans.
    auto& subscription = device->app().subscription();
    EXPECT_EQ(subscription.state.get(), SubscriptionState::trial);
    EXPECT_EQ(subscription.subscriptionID.get(), 1001);
    EXPECT_FALSE(subscription.plans.get().empty());
    EXPECT_EQ(device->scenes().rootPresenter().state().banner.kind, AccountBanner::Kind::stateLine);

    // The plan sheet's purchase: the store creates the payment; the browser
    // shows its page, and the page's button pays and names the app's link.
    std::optional<std::string> page;
    // created tells a callback that ran with no URL apart from one that never ran.
    bool created = false;
    // Buys the first plan, passing true. The callback receives the payment page URL, or nothing.
    subscription.buy(subscription.plans.get().front().key, true, [&](std::optional<std::string> url) {
        page = std::move(url);
        created = true;
    });
    ASSERT_TRUE(Device::pump([&] { return created; }));
    ASSERT_TRUE(page) << backend.log();
    HttpRequest open;
    open.url = *page;
    const auto shown = HttpSession().send(open);
    std::smatch action;
    // Captures the first action attribute on the page, which is the path the page's form posts to.
    ASSERT_TRUE(std::regex_search(shown.body, action, std::regex(R"re(action="([^"]+)")re"))) << shown.body;
    HttpRequest button;
    button.method = "POST";
    button.url = page->substr(0, page->find("/pay/")) + action[1].str();
    const auto done = HttpSession().send(button);
    // The reply must name the app's link. No browser follows it here, so paidLink delivers it to
    // the app.
    ASSERT_NE(done.body.find("url=kavri://paid"), std::string::npos) << done.body;

    paidLink();
    EXPECT_EQ(subscription.state.get(), SubscriptionState::paidAutopay);
    const auto& banner = device->scenes().rootPresenter().state().banner;
    EXPECT_EQ(banner.kind, AccountBanner::Kind::stateLine);
    EXPECT_TRUE(banner.title.starts_with("Подписка активна до ")) << banner.title;
}

TEST_F(LocalBackendJourneys, ACodeSharedByAPaidOwnerBringsASecondDeviceWithItsOwnFoldersOntoTheAccount) {
    // Marks the account paid through the backend's admin endpoint, skipping the payment page.
    // paidLink then refreshes the app's account.
    ASSERT_EQ(backend.call("POST", "/admin/account", {{"set", "paid"}}).status, 200);
    paidLink();
    auto* sheet = device->openDevices();
    ASSERT_TRUE(sheet);
    // A paid owner is shown the section for sharing a code.
    ASSERT_EQ(sheet->viewState().section, MacDevicesSheetViewState::Section::share);
    sheet->findChild<QAbstractButton*>(ObjectName::devicesShowCode)->click();
    ASSERT_TRUE(Device::pump([&] { return sheet->viewState().code.has_value(); })) << backend.log();
    const std::string code = *sheet->viewState().code;
    // The code is read before any other device has joined, so the list is still empty.
    EXPECT_TRUE(sheet->viewState().rows.empty());
    device->closeDevices();

    // Runs this test binary again in a new process, filtered to the child test. The code and the
    // deployment file path go in its environment, and its output goes to second.log.
    ChildProcess second(fs::read_symlink("/proc/self/exe"),
                        {"--gtest_filter=LocalBackendSecondDeviceChildProcess.JoinsByTheCodeItWasGiven"},
                        {{joinCodeVariable, code}, {joinDeploymentVariable, backend.deploymentFile().string()}},
                        temp / "second.log");
    const int status = second.wait();
    // The child must exit normally with status 0. The message shows the child's output and the
    // backend log.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second.output() << backend.log();
    // The backend must have logged the join, which confirms that the code was redeemed.
    ASSERT_NE(backend.log().find("joined by code"), std::string::npos) << second.output() << backend.log();

    sheet = device->openDevices();
    ASSERT_TRUE(sheet);
    // Reopening loads the list again; the one row is the second device. The usage line then
    // reports three more of five devices, with two in use.
    ASSERT_TRUE(Device::pump([&] { return sheet->viewState().rows.size() == 1; })) << backend.log();
    EXPECT_EQ(sheet->viewState().usageText, "Вы можете добавить ещё 3 из 5 устройств");
}

// The second device of the journey above: a program its first device
// starts, not a test (ctest lists no "...ChildProcess" suite).
TEST(LocalBackendSecondDeviceChildProcess, JoinsByTheCodeItWasGiven) {
    const char* code = std::getenv(joinCodeVariable);
    const char* deployment = std::getenv(joinDeploymentVariable);
    // Run directly, without both variables, this test skips and does nothing.
    if (!code || !deployment) GTEST_SKIP() << "started by the journey of the first device";
    // Talks to the first device's backend, reading the file the first device pointed to. The parse
    // is dereferenced unchecked.
    Deployment::install(*Deployment::fromJson(test::readFile(deployment)));
    test::TempDir temp;
    Device device(temp / "second");
    device.scenes().show();
    ASSERT_TRUE(device.settle());
    ASSERT_TRUE(device.app().subscription().hasSubscription);

    auto* sheet = device.openDevices();
    ASSERT_TRUE(sheet);
    // Its own new account is on trial, so it is offered the join section.
    ASSERT_EQ(sheet->viewState().section, MacDevicesSheetViewState::Section::join);  // a trial of its own
    auto* field = sheet->findChild<QLineEdit*>(ObjectName::devicesCodeField);
    ASSERT_TRUE(field);
    // Types the code into the field, then confirms.
    QTest::keyClicks(field, QString::fromStdString(code));
    sheet->findChild<QAbstractButton*>(ObjectName::devicesConfirm)->click();
    // Joined, the sheet pulls the account's subscription and closes; the
    // next status names this device a member.
    ASSERT_TRUE(Device::pump([&] { return device.scenes().rootView().findChild<MacDevicesSheet*>() == nullptr; }));
    bool read = false;
    // Refreshes the status itself and waits for the callback, so isMember reads the account after
    // the join.
    device.app().subscription().refreshStatus([&] { read = true; });
    ASSERT_TRUE(Device::pump([&] { return read; }));
    EXPECT_TRUE(device.app().subscription().isMember());

    // Both devices are on the list the account now keeps.
    const auto token = Keychain::read(Keychain::Item::subToken);
    ASSERT_TRUE(token);
    std::optional<DeviceLinkAPI::DeviceList> list;
    // The listing runs on a short-lived thread that is joined at once.
    std::thread([&] { list = DeviceLinkAPI().listDevices(*token); }).join();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->devices.size(), 2u);
    // The second entry of the account's two is marked as the current one, which is this device.
    EXPECT_TRUE(list->devices[1].current);
}

// The update the backend offers: found by the account menu's check,
// downloaded, verified, swapped into the applications folder and started.
TEST_F(LocalBackendJourneys, TheOfferedUpdateIsFoundInstalledIntoTheApplicationsFolderAndStarted) {
    // The launches file collects a line from each fake bundle that starts, so the test can see
    // which build ran.
    const fs::path apps = temp / "Applications", current = apps / "Kavri.app", launches = temp / "launches";
    // Written after writeFakeBundle, so each bundle's plist carries only the given
    // CFBundleVersion.
    const auto writeBuild = [](const fs::path& app, const std::string& build) {
        std::ofstream(app / "Contents" / "Info.plist", std::ios::binary)
            << *PropertyList::encodeBinary(PlistValue(PlistValue::Dict{{"CFBundleVersion", build}}));
    };
    test::writeFakeBundle(current, "old", launches);
    writeBuild(current, "5");
    const fs::path release = temp / "release" / "Kavri.app";
    test::writeFakeBundle(release, "new", launches);
    writeBuild(release, "6");
    // Packs the release bundle, signed with the backend's signer certificate and key, into the
    // backend's downloads as Kavri-6.dmg. Single quotes keep the paths as one shell word each.
    const std::string command = std::string(KAVRI_BINARY_DIR) + "/testing/kavri-pack-update --bundle '" +
                                release.string() + "' --certificate '" + (backend.signer() / "signer.pem").string() +
                                "' --key '" + (backend.signer() / "signer.key").string() + "' --output '" +
                                (backend.downloads() / "Kavri-6.dmg").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The offer points at build 6, version 2.0, with a URL relative to the downloads.
    std::ofstream(backend.downloads() / "latest.json") << R"({"mac":{"build":6,"version":"2.0","url":"Kavri-6.dmg"}})";

    // The updater runs the tools from the build's platform/tools folder rather than from the
    // system.
    const std::string tools = std::string(KAVRI_BINARY_DIR) + "/platform/tools/";
    MacUpdater::Deps updater;
    updater.bundle = current;
    updater.temporaryDirectory = temp.path();
    updater.pid = 4194304;  // above any process id: the swap does not wait
    int terminations = 0;
    // The updater's end of the app is only counted, so the test process keeps running and can wait
    // for it.
    updater.terminateAfter = [&](auto) { ++terminations; };
    updater.tools = {tools + "hdiutil", tools + "codesign", tools + "spctl", tools + "xattr"};
    // Build 5 matches the old bundle's plist, so the offered build 6 counts as newer.
    updater.currentBuild = 5;
    updater.teamIdentifier = backend.deployment().teamIdentifier;
    updater.codeSigningRoots = backend.deployment().codeSigningRoots;
    HttpSessionConfig config;
    config.caBundle = backend.deployment().caBundle;
    // Downloads trust the backend's CA bundle.
    updater.downloads = HttpSession(config);

    // Collects the updaters passed to the keep callback, keeping them alive for the rest of the
    // test.
    std::vector<std::shared_ptr<MacUpdater>> kept;
    // The menu gets the subscription, no-op actions and an empty pasteboard. Its latest-release
    // fetch and its updater factory use the updater settings above, and it is told the current
    // build is 5, version "1.0".
    MacMenuSheetPresenter menu(
        device->main(),
        MacMenuSheetPresenter::Deps{device->app().subscription(),
                                    [] {},
                                    [] {},
                                    [] {},
                                    [](const std::string&) {},
                                    std::make_shared<TextPasteboard>(""),
                                    [](std::stop_token stop) { return AppUpdate::fetchLatest(stop); },
                                    [&] { return std::make_shared<MacUpdater>(device->main(), updater); },
                                    [&](std::shared_ptr<MacUpdater> u) { kept.push_back(std::move(u)); },
                                    5,
                                    "1.0",
                                    MacMenuSheetPresenter::Links::deployment()});
    menu.appear();
    // appear starts the fetch of latest.json; the test waits until the menu holds the result.
    ASSERT_TRUE(Device::pump([&] { return menu.latest().has_value(); })) << backend.log();
    EXPECT_EQ(menu.state().update.text, "Обновите приложение до 2.0 (6)");
    menu.updateClicked();
    // The whole update path can take long, so the wait allows 120 s. It ends when the updater asks
    // to end the app. On failure the message shows the menu's update text.
    ASSERT_TRUE(Device::pump([&] { return terminations > 0; }, 120s)) << menu.state().update.text;
    // The started bundle writes its name into launches; "new" shows the release build ran.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(launches).find("new") != std::string::npos; }, 60s));
    // The old path now holds the new bundle.
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "new");
    EXPECT_NE(backend.log().find("GET /dl/Kavri-6.dmg → 200"), std::string::npos);
}

}  // namespace
}  // namespace kavri
