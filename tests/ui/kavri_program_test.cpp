// The app program from the bundle the build makes, started off screen.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/bundle_info.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "core/property_list.h"
#include "platform/bundle/app_bundle.h"
#include "platform/ne/tunnel_provider_preferences.h"
#include "platform/runtime/log.h"
#include "testing/child_process.h"
#include "testing/test_control_plane.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// Starts the built Kavri.app programs as child processes off screen and checks what the bundle
// carries, the version the app reports, the hand-over of a later start's URL to the running app
// over its socket, provisioning, hostile status replies, a stale socket and which libraries each
// program loads at start. The fixture makes one temp directory and one test control plane per
// test, and its constructor writes the deployment file before any start. Every start points the
// programs at that state through environment variables, and tests poll the shared files, the
// plane's requests and the child's output with test::eventually.
fs::path bundle() { return fs::path(KAVRI_BINARY_DIR) / "Kavri.app"; }

// Each test gets its own directories and backend, so no run sees another's store, socket or
// profile.
class KavriProgramTest : public ::testing::Test {
protected:
    KavriProgramTest() {
        fs::create_directories(temp / "runtime");
        // Under the XDG base directory rules the runtime directory must belong to the user with
        // mode 0700; replace drops any bits the umask left.
        fs::permissions(temp / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // Every start's KAVRI_DEPLOYMENT names this file, which is how the programs reach this
        // test's control plane.
        std::ofstream(temp / "deployment.json") << plane.deployment().toJson();
    }

    // `env` adds to (or replaces) the variables every start has.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& log,
                                        std::map<std::string, std::string> env = {}, const fs::path& from = bundle()) {
        // std::map::merge moves only keys that `env` lacks, so a caller's value wins: passing
        // {"TZ","UTC"} adds a variable, and passing KAVRI_DATA_DIR would keep the caller's path
        // instead of the default.
        env.merge(std::map<std::string, std::string>{
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", (temp / "runtime").string()},
            {"KAVRI_SHARED_DIR", (temp / "shared").string()},
            {"KAVRI_DATA_DIR", (temp / "data").string()},
            {"KAVRI_KEYCHAIN_DIR", (temp / "keychain").string()},
            {"KAVRI_APPLICATIONS_DIR", (temp / "Applications").string()},
            {"KAVRI_CONFIG_DIR", (temp / "config").string()},
            {"KAVRI_DEPLOYMENT", (temp / "deployment.json").string()},
        });
        // The program run is the executable inside `from`, so a test can start an edited copy of
        // the bundle; `log` names a file under temp.
        return std::make_unique<ChildProcess>(AppBundle::executable(from), std::move(args), std::move(env),
                                              temp / log);
    }

    // The wait status once the process ended on its own.
    static int exitStatus(ChildProcess& child) {
        // Waits within test::eventually's limit for the child to end by itself; on failure its
        // output is printed.
        EXPECT_TRUE(test::eventually([&] { return !child.running(); })) << child.output();
        // For a child that has already ended this only reaps it and yields its wait status; one
        // that did not end in time is killed, and callers' WIFEXITED checks then fail.
        return child.kill(SIGKILL);
    }

    // Each call reads as method and path, such as "GET /status/" followed by the token.
    std::vector<std::string> calls() const { return plane.accountCalls(); }
    // Polled while the app may still be writing its profile: no profile and a read that throws
    // both give 0, so a poll just tries again.
    std::uint64_t profileRevision() const {
        try {
            const auto all = TunnelProviderPreferences(temp / "config").loadAll();
            return all.empty() ? 0 : all.front().revision;
        } catch (const std::exception&) {
            return 0;
        }
    }

    test::TempDir temp;
    TestControlPlane plane;  // every start's backend
};

TEST_F(KavriProgramTest, TheBundleCarriesTheBuildsVersionAndBothPrograms) {
    // The plist must decode and be a dictionary before the keys below are read.
    const auto info = PropertyList::decode(test::readFile(AppBundle::infoPlist(bundle())));
    ASSERT_TRUE(info && info->is<PlistValue::Dict>());
    const auto& dict = *info->get<PlistValue::Dict>();
    // Both versions come from build definitions, so this ties the bundle to the build that made
    // it.
    EXPECT_EQ(dict.at("CFBundleVersion"), PlistValue(KAVRI_BUNDLE_VERSION));
    EXPECT_EQ(dict.at("CFBundleShortVersionString"), PlistValue(KAVRI_SHORT_VERSION));
    EXPECT_EQ(dict.at("CFBundleExecutable"), PlistValue("kavri"));
    // X_OK checks that the app and its extension program are both there and executable.
    EXPECT_EQ(::access(AppBundle::executable(bundle()).c_str(), X_OK), 0);
    EXPECT_EQ(::access(AppBundle::extensionProgram(bundle()).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "resources" / "rules" / "geoip-ru.srs"));
}

// The app reports the version its bundle's Info.plist names, not the one it
// was built with: to the backend ("X-Kavri-Build", the User-Agent) and in
// its telemetry.
TEST_F(KavriProgramTest, TheAppReportsTheVersionItsBundleNames) {
    // Hard links share the program's bytes with the build's bundle instead of copying them;
    // copy_symlinks keeps links as links.
    const fs::path edited = temp / "Kavri.app";
    fs::copy(bundle(), edited,
             fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
    auto info = BundleInfo::read(bundle());
    ASSERT_TRUE(info);
    (*info)["CFBundleVersion"] = "7";
    (*info)["CFBundleShortVersionString"] = "3.5";
    fs::remove(AppBundle::infoPlist(edited));  // a second name of the build's own file
    // Written after the removal, the new Info.plist is a separate file; writing through the hard
    // link would have changed the build's bundle for every other test.
    std::ofstream(AppBundle::infoPlist(edited), std::ios::binary) << *PropertyList::encodeBinary(*info);

    const std::string token = "0123456789abcdef";
    plane.setProvisionedToken(token);
    const std::string served = R"({"outbounds":[],"_kavri_meta":{"version":1,"tier_0_apps":{"ios":[]}}})";
    plane.setSubscription(token, served);
    plane.setStatus(token, R"({"state":"trial"})");
    // Starts from the edited copy, with no arguments and the default environment.
    auto app = start({}, "app.log", {}, edited);
    const auto pulled = [&]() -> std::optional<TestControlPlane::Request> {
        for (const auto& r : plane.requests())
            if (r.call() == "GET /sub/" + token) return r;
        return std::nullopt;
    };
    const auto opened = [&]() -> std::optional<nlohmann::json> {
        for (const auto& r : plane.reports())
            if (r.value("event", "") == "app_open") return r;
        return std::nullopt;
    };
    // Also stops waiting when the app has died, so a crash shows its output instead of waiting the
    // full minute.
    ASSERT_TRUE(test::eventually([&] { return (pulled() && opened()) || !app->running(); }, std::chrono::seconds(60)))
        << app->output();
    // The expected values trace to the edited plist: CFBundleVersion "7" is the header,
    // CFBundleShortVersionString "3.5" gives "KavriApp/3.5 iOS", and telemetry joins them as "3.5
    // (7)".
    EXPECT_EQ(pulled()->header("X-Kavri-Build"), std::optional<std::string>("7"));
    EXPECT_EQ(pulled()->header("User-Agent"), std::optional<std::string>("KavriApp/3.5 iOS"));
    EXPECT_EQ(opened()->value("app_version", ""), "3.5 (7)");
    // The path is canonicalised because the expected log line names the bundle's resolved path.
    EXPECT_NE(app->output().find("[Kavri] Kavri 3.5 (7) from " + fs::canonical(edited).string()), std::string::npos)
        << app->output();
}

TEST_F(KavriProgramTest, ALaterStartHandsItsURLToTheRunningAppAndEnds) {
    auto app = start({}, "app.log");
    // The socket under the runtime directory marks a first app ready to take hand-overs; a dead
    // app ends the wait at once.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(temp / "runtime" / "kavri.sock") || !app->running(); }));
    ASSERT_TRUE(app->running()) << app->output();
    // seeded at start
    EXPECT_TRUE(test::eventually([&] { return fs::exists(temp / "shared" / "rules" / "geoip-ru.srs"); }));

    // Two URLs and a start with no arguments: each later start must hand over and exit with status
    // 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"kavri://paid"}, {"kavri://link?token=abc"}, {}}) {
        auto later = start(args, "later.log");
        const int status = exitStatus(*later);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << later->output();
    }
    EXPECT_TRUE(app->running());
    // The running app logs each URL it was handed, its query (a link's
    // token) left out.
    for (const char* line : {"[Kavri] URL received: kavri://paid", "[Kavri] URL received: kavri://link?…"})
        EXPECT_TRUE(test::eventually([&] { return app->outputHasLine(line); })) << line << "\n" << app->output();
    // The link's query is cut from the log, so the token's value must appear nowhere in the
    // output.
    EXPECT_EQ(app->output().find("token=abc"), std::string::npos);
}

TEST_F(KavriProgramTest, AFreshStartProvisionsAndSavesTheProfileAndLaterStartsReachTheRunningApp) {
    const std::string token = "0123456789abcdef", linked = "abcdefabcdefabcdef";
    const std::string meta = R"("_kavri_meta":{"version":1,"pull_interval_seconds":900,"tier_0_apps":{"ios":[]}})";
    plane.setProvisionedToken(token);
    plane.setSubscription(token, R"({"outbounds":[{"tag":"issued"}],)" + meta + "}");
    plane.setSubscription(linked, R"({"outbounds":[{"tag":"linked"}],)" + meta + "}");
    plane.setStatus(token, R"({"state":"trial"})");
    plane.setStatus(linked, R"({"state":"trial"})");

    auto app = start({}, "app.log");
    const std::string sub = "GET /sub/" + token, status = "GET /status/" + token;
    // Revision 1 means the first profile has been saved once.
    ASSERT_TRUE(test::eventually([&] { return profileRevision() == 1 || !app->running(); }, std::chrono::seconds(60)))
        << app->output();
    // Provisioning comes first, then the pull and the status twice, in exactly this order.
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /provision", sub, status, sub, status})) << app->output();
    // Its log traces each step, and every line of it (Qt's own too) starts
    // with its time and the program's name. The profile is on disk before
    // its line is written.
    for (const char* step : {"[Kavri] provisioning: this device is registered", "[Kavri] pull: the configuration from ",
                             "[Kavri] status: state trial", "[Kavri] VPN: profile saved"})
        EXPECT_TRUE(test::eventually([&] { return app->output().find(step) != std::string::npos; },
                                     std::chrono::seconds(60)))
            << step << "\n" << app->output();
    const std::string log = app->output();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A line without a stamp would come back unchanged from withoutStamp.
        EXPECT_NE(Log::withoutStamp(line), line);
        // The stamp has a fixed length, taken from an empty one; one separator follows, then the
        // program's name, so every line reads "<stamp> app: ...".
        EXPECT_EQ(line.substr(Log::stamp({}).size() + 1, 5), "app: ") << line;
    }
    EXPECT_TRUE(test::eventually([&] {
        const auto reports = plane.reports();
        return std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.value("event", "") == "app_open"; });
    }, std::chrono::seconds(60))) << app->output();

    // Each hand-over is a separate start that must pass its URL on and exit 0.
    const auto handOver = [&](const std::string& url) {
        auto later = start({url}, "later.log");
        const int exit = exitStatus(*later);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << later->output();
    };
    plane.clearRequests();
    handOver("kavri://paid");  // the status only
    ASSERT_TRUE(test::eventually([&] { return !calls().empty(); }, std::chrono::seconds(60)));
    handOver("kavri://link?token=" + linked);  // a pull, then the profile
    // Revision 2 means the linked subscription's pull replaced the profile saved at start.
    EXPECT_TRUE(test::eventually([&] { return profileRevision() == 2; }, std::chrono::seconds(60))) << app->output();
    EXPECT_EQ(calls(), (std::vector<std::string>{status, "GET /sub/" + linked})) << app->output();
    EXPECT_TRUE(app->running());
}

// The peak resident memory of a running process, in bytes.
std::uint64_t peakMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(KavriProgramTest, HostileStatusRepliesLeaveTheAppUpSmallAndItsNoticesRight) {
    const std::string token = "0123456789abcdef";
    const std::string meta = R"("_kavri_meta":{"version":1,"pull_interval_seconds":900,"tier_0_apps":{"ios":[]}})";
    plane.setProvisionedToken(token);
    plane.setSubscription(token, R"({"outbounds":[{"tag":"issued"}],)" + meta + "}");
    plane.setStatus(token, R"({"state":"trial","expires_at":"2027-05-01T10:00:00Z"})");

    // Notices go to the log: no notification service on this bus.
    auto app = start({}, "app.log",
                     {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string()}, {"TZ", "UTC"}});
    // The app must have provisioned and saved its profile before any status is replaced.
    ASSERT_TRUE(test::eventually([&] { return profileRevision() == 1 || !app->running(); }, std::chrono::seconds(60)))
        << app->output();

    const std::string statusCall = "GET /status/" + token;
    const auto statusCalls = [&] {
        const auto all = calls();
        return std::count(all.begin(), all.end(), statusCall);
    };
    // Each status in turn, read when the app is asked to ("kavri://paid");
    // one it takes is seen in the state it remembers.
    const auto remembered = [&] { return KavriStore(temp / "shared").string(KavriDefaultsKey::lastKnownState); };
    const auto answer = [&](std::string body, std::optional<std::string> state = std::nullopt) {
        plane.setStatus(token, std::move(body));
        const auto before = statusCalls();
        auto later = start({"kavri://paid"}, "later.log");
        const int exit = exitStatus(*later);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << later->output();
        EXPECT_TRUE(test::eventually([&] { return statusCalls() > before || !app->running(); },
                                     std::chrono::seconds(60)));
        if (state) {
            EXPECT_TRUE(test::eventually([&] { return remembered() == state || !app->running(); },
                                         std::chrono::seconds(60)));
        }
    };
    // The start's own status must be remembered first, so the replies below are seen as changes
    // from trial.
    ASSERT_TRUE(test::eventually([&] { return remembered() == "trial"; }, std::chrono::seconds(60)));
    // 100 << 20 is 104857600 bytes of text inside one field.
    answer(R"({"state":"expired","note":")" + std::string(100 << 20, 'x') + R"("})");  // 100 MB
    // 200000 opening brackets then as many closing ones: nesting that deep.
    answer(R"({"state":"expired","x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}");
    // The two paid replies are split by an expired one, and the count below expects one paid
    // notice for each of them.
    answer(R"({"state":"paid_autopay","expires_at":"9999-12-31T23:59:59Z","price_month":390})", "paid_autopay");
    answer(R"({"state":"expired"})", "expired");
    answer(R"({"state":"paid_autopay","expires_at":"2027-05-20T10:00:00Z","price_month":390})", "paid_autopay");
    // Neither hostile status was taken. The year-9999 one is a lifetime
    // account's: its expiry is held at the end of what a date holds
    // (2261-12-31), and its payment's notice names that day.

    // The payment's notice names its date; none named a wrapped one.
    const std::string lifetime =
        "[Kavri] notification paid: Оплачено ✅ Каври с вами до 31 декабря. Спасибо, что выбрали нас.";
    const std::string paid = "[Kavri] notification paid: Оплачено ✅ Каври с вами до 20 мая. Спасибо, что выбрали нас.";
    // This text belongs to the last paid reply, so seeing it means every reply has been handled.
    ASSERT_TRUE(test::eventually([&] { return app->output().find(paid) != std::string::npos || !app->running(); },
                                 std::chrono::seconds(60)))
        << app->output();
    EXPECT_TRUE(app->running()) << app->output();
    const auto log = app->output();
    std::size_t notices = 0;
    // Each search starts one past the last hit, so every notice is counted once.
    for (auto at = log.find("notification paid:"); at != std::string::npos; at = log.find("notification paid:", at + 1))
        ++notices;
    EXPECT_EQ(notices, 2u) << log;
    EXPECT_NE(log.find(lifetime), std::string::npos) << log;
    EXPECT_EQ(log.find("1816"), std::string::npos);

    // The peak covers the whole run, the hostile replies included.
    const auto peak = peakMemory(app->pid());
    std::cout << "app peak memory: " << peak / (1 << 20) << " MB, shared store: "
              << fs::file_size(temp / "shared" / "shared.plist") << " bytes\n";
    EXPECT_GT(peak, 0u);
    // 400u << 20 is 400 MiB.
    EXPECT_LT(peak, 400u << 20);
    // 2u << 20 is 2 MiB, which a store holding the 100 MB note could not meet.
    EXPECT_LT(fs::file_size(temp / "shared" / "shared.plist"), 2u << 20);
}

TEST_F(KavriProgramTest, AStaleSocketDoesNotStopTheNextStart) {
    {
        auto first = start({}, "first.log");
        ASSERT_TRUE(test::eventually([&] { return fs::exists(temp / "runtime" / "kavri.sock"); }));
        // SIGKILL gives the program no chance to remove its socket file.
        first->kill(SIGKILL);  // leaves its socket behind
    }
    // Someone listens on the socket: a connection is taken.
    const auto listening = [&] {
        // connect succeeds only while a process accepts on that path; a socket file with no
        // process behind it is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy stops one byte short, and the zeroed address keeps sun_path ended.
        std::strncpy(addr.sun_path, (temp / "runtime" / "kavri.sock").c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    // The file is there but nobody listens: the state a crash leaves.
    ASSERT_FALSE(listening());
    auto next = start({"kavri://paid"}, "next.log");
    // The next start must take the socket over despite the leftover file.
    ASSERT_TRUE(test::eventually([&] { return !next->running() || listening(); }));
    auto later = start({}, "later.log");
    const int status = exitStatus(*later);
    // A later start handing over to it and exiting 0 shows that `next` serves the socket.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << later->output();
    EXPECT_TRUE(next->running()) << next->output();
}

// What the programs need before they can run at all: none of the libraries
// that only a request, a key or a later start's hand-over needs, each of which
// would cost every start its loading (they are loaded when first used).
TEST(KavriProgramLinkTest, NeitherProgramLoadsAtStartWhatOnlyLaterWorkNeeds) {
    const test::TempDir dir;
    for (const char* program : {"kavri", "durnel"}) {
        const fs::path path = bundle() / "Contents" / "MacOS" / program;
        // readelf's dynamic section goes to a file named after the program, its errors elsewhere.
        ChildProcess readelf("/usr/bin/readelf", {"--dynamic", path.string()}, {}, dir / "stderr", dir / program);
        ASSERT_EQ(readelf.wait(), 0) << readelf.output();
        std::ifstream in(dir / program);
        std::vector<std::string> needed;
        for (std::string line; std::getline(in, line);)
            if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line.substr(line.find('[')));
        // With no NEEDED lines at all the check below would pass without testing anything.
        ASSERT_FALSE(needed.empty()) << path;
        for (const auto& library : needed)
            for (const char* lazy : {"libcurl", "libcrypto", "libssl", "libQt6Network"})
                EXPECT_EQ(library.find(lazy), std::string::npos) << program << " needs " << library;
    }
}

}  // namespace
}  // namespace kavri
