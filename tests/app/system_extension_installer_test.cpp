/*
 * Tests SystemExtensionInstaller, which moves the app bundle into the applications folder,
 * activates its extension through a SystemExtensionManager, and asks an administrator shell to
 * approve the engine's grant. Each test builds an installer from the fixture's Deps over a
 * ManualExecutor. The system's answers are queued on that executor rather than applied at once, so
 * tests drive it with runUntilIdle or runUntil until the state leaves installing. Relaunch and
 * termination are routed through Deps callbacks, so a move starts only a fake bundle and records
 * the requested exit delay instead of ending the test process.
 */
#include "app/sysext/system_extension_installer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "app/runtime/manual_executor.h"
#include "platform/grant/engine_grant.h"
#include "platform/runtime/log.h"
#include "platform/workspace/application_menu_entry.h"
#include "platform/workspace/workspace.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

namespace kavri {

// Lets gtest print a State in failed EXPECT_EQ messages as the kind's integer and its text. It
// sits in kavri itself, the namespace of State, because argument-dependent lookup searches that
// namespace and ignores the anonymous namespace below.
void PrintTo(const SystemExtensionInstaller::State& state, std::ostream* os) {
    *os << "kind " << static_cast<int>(state.kind) << " \"" << state.text << "\"";
}

namespace {

namespace fs = std::filesystem;
using Kind = SystemExtensionInstaller::State::Kind;
using State = SystemExtensionInstaller::State;

// What a manager reads of the grant in these tests: the system-wide way,
// with the given answer.
SystemExtensionManager::Grant granted(std::function<EngineGrant::Status()> check) {
    // The first function answers whether the local-proxy way is taken; returning false sends
    // activation on to the second, the grant check, as the local-proxy case in
    // ActivationFollowsTheEnginesGrant shows by returning true there.
    return {[] { return false; }, std::move(check)};
}

// Builds a grant answer with a fixed folder. With otherRelease and "1.12.24", the expected replace
// line in ActivationFollowsTheEnginesGrant reads 1.12.24 → 1.12.25, the second version matching
// this folder's last name.
EngineGrant::Status grantStatus(EngineGrant::Kind kind, std::string otherVersion = {}) {
    EngineGrant::Status status;
    status.kind = kind;
    status.folder = fs::path("/grants") / "1.12.25";
    status.otherVersion = std::move(otherVersion);
    // Only an approved status has an empty reason; every other kind carries a reason text.
    status.reason = kind == EngineGrant::Kind::approved ? "" : "why";
    return status;
}

class InstallerTest : public ::testing::Test {
protected:
    // temp is declared before manager, so root() already names a real temporary path when manager
    // is built; the folder itself is created afterwards in the body.
    InstallerTest() : manager(root() / "Kavri.app") { fs::create_directories(root()); }

    // Every bundle placed under this folder counts as in the applications folder, including
    // bundles in subfolders.
    fs::path root() const { return temp.path() / "Applications"; }

    // Deps for an installer running the given bundle, wired to this fixture's manager,
    // executor-free callbacks and temporary folder; tests override single members afterwards.
    SystemExtensionInstaller::Deps deps(const fs::path& bundle) {
        SystemExtensionInstaller::Deps d;
        d.bundle = bundle;
        // The trailing slash matches the form applicationsRoot() returns, as its own test expects.
        d.applicationsRoot = root().string() + "/";
        d.manager = &manager;
        d.administrator = AdministratorShell(std::vector<std::string>{});  // the same command, with our own rights
        d.openApplication = [](const fs::path& b) { Workspace::openApplication(b, true); };
        // Records the delay instead of exiting, so the move tests can check that exactly one
        // termination of 400 ms was requested, or none at all.
        d.terminateAfter = [this](std::chrono::milliseconds delay) { terminations.push_back(delay); };
        return d;
    }

    test::TempDir temp;
    // Answers and activation steps queued by an installer run only when a test drives this
    // executor.
    ManualExecutor main;
    SystemExtensionManager manager;
    std::vector<std::chrono::milliseconds> terminations;
};

// The request is forced into installing first, so each answer's effect is seen as a change from
// that state. Results 0 and 7 both install and 1 asks for a reboot. Code 3 and foreign domains
// pass their description through. Code 12 changes nothing.
TEST_F(InstallerTest, EachAnswerOfTheSystemSetsItsState) {
    const SystemExtensionError other{"NSCocoaErrorDomain", 5, "{}", "Something else"};
    struct Case {
        std::function<void(SystemExtensionInstaller&)> answer;
        State expected;
    } cases[] = {
        {[](auto& s) { s.requestNeedsUserApproval(); }, State{Kind::needsApproval}},
        {[](auto& s) { s.requestDidFinish(1); }, State{Kind::needsReboot}},
        {[](auto& s) { s.requestDidFinish(0); }, State{Kind::installed}},
        {[](auto& s) { s.requestDidFinish(7); }, State{Kind::installed}},
        {[](auto& s) { s.requestDidFail({SystemExtensionErrorCode::domain, 4, "{}", "x"}); },
         State::failed("Расширение не найдено внутри приложения (битая сборка)")},
        {[](auto& s) { s.requestDidFail({SystemExtensionErrorCode::domain, 9, "{}", "x"}); },
         State::failed("Система отклонила подпись расширения")},
        {[](auto& s) { s.requestDidFail({SystemExtensionErrorCode::domain, 13, "{}", "x"}); },
         State::failed("Нужно разрешение в Системных настройках")},
        {[](auto& s) { s.requestDidFail({SystemExtensionErrorCode::domain, 3, "{}", "Bad location"}); },
         State::failed("Bad location")},
        {[&](auto& s) { s.requestDidFail(other); }, State::failed("Something else")},
        {[](auto& s) { s.requestDidFail({SystemExtensionErrorCode::domain, 12, "{}", "x"}); },
         State{Kind::installing}},
    };
    // A fresh installer per case keeps one case's queued answer from reaching the next.
    for (const auto& c : cases) {
        SystemExtensionInstaller installer(main, deps(root() / "Kavri.app"));
        installer.state = State{Kind::installing};
        c.answer(installer);
        // Answers must not change the state inside the call; they take effect only when the
        // executor runs.
        EXPECT_EQ(installer.state.get(), State{Kind::installing}) << "changed inline";
        main.runUntilIdle();
        EXPECT_EQ(installer.state.get(), c.expected) << c.expected.text;
    }
}

TEST_F(InstallerTest, OnlyACompletedResultLogsTheInstall) {
    // 7 still sets installed, as the previous test shows, but only 0 writes the install line to
    // the log.
    for (long result : {0L, 7L}) {
        LogCapture log;
        SystemExtensionInstaller installer(main, deps(root() / "Kavri.app"));
        installer.requestDidFinish(result);
        main.runUntilIdle();
        EXPECT_EQ(log.contains("[Kavri] sysex: установлено"), result == 0);
    }
}

TEST_F(InstallerTest, ActivationChecksTheExtensionProgramInsideTheBundle) {
    struct Case {
        fs::path bundle;
        bool withExtension;
        State expected;
    } cases[] = {
        {root() / "Kavri.app", true, State{Kind::installed}},
        {root() / "Tools" / "Kavri.app", true, State{Kind::installed}},  // below the folder counts
        {root() / "Kavri.app", false, State::failed("Расширение не найдено внутри приложения (битая сборка)")},
        {temp.path() / "Downloads" / "Kavri.app", true, State{Kind::notInApplications}},
    };
    for (const auto& c : cases) {
        // Two cases share root()/Kavri.app, and the case without an extension must not find the
        // files an earlier case wrote.
        fs::remove_all(c.bundle);
        if (c.withExtension) test::writeFakeBundle(c.bundle, "1", temp / "launches");
        // Each case gets its own manager for its bundle, so the check looks inside that bundle
        // rather than the fixture's.
        SystemExtensionManager own(c.bundle);
        auto d = deps(c.bundle);
        d.manager = &own;
        SystemExtensionInstaller installer(main, d);
        installer.activate();
        // runUntil fails when the state never leaves installing, so a hung activation stops the
        // case instead of comparing a stale state.
        ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
        EXPECT_EQ(installer.state.get(), c.expected) << c.bundle;
    }
}

// The local-proxy way completes at once and says so; otherwise the grant
// decides: this release's engine approved completes, another release is
// replaced and needs approval again, none or a broken one needs approval.
TEST_F(InstallerTest, ActivationFollowsTheEnginesGrant) {
    const std::string localProxy =
        "[Kavri] sysex: local-proxy way (KAVRI_SYSTEM_TUNNEL=0): no system-wide tunnel, nothing to approve";
    const std::string replace = "[Kavri] sysex replace 1.12.24 → 1.12.25";
    struct Case {
        const char* name;
        SystemExtensionManager::Grant grant;
        State expected;
        std::vector<std::string> logged;
    } cases[] = {
        {"the local-proxy way", {[] { return true; }, [] { return grantStatus(EngineGrant::Kind::notGranted); }},
         State{Kind::installed}, {localProxy}},
        {"approved", granted([] { return grantStatus(EngineGrant::Kind::approved); }), State{Kind::installed}, {}},
        {"not granted", granted([] { return grantStatus(EngineGrant::Kind::notGranted); }),
         State{Kind::needsApproval}, {}},
        {"broken", granted([] { return grantStatus(EngineGrant::Kind::broken); }), State{Kind::needsApproval}, {}},
        {"another release", granted([] { return grantStatus(EngineGrant::Kind::otherRelease, "1.12.24"); }),
         State{Kind::needsApproval}, {replace}},
    };
    test::writeFakeBundle(root() / "Kavri.app", "1", temp / "launches");
    // Each case builds its own manager with the case's grant functions, and captures only its own
    // log lines.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SystemExtensionManager own(root() / "Kavri.app", c.grant);
        auto d = deps(root() / "Kavri.app");
        d.manager = &own;
        SystemExtensionInstaller installer(main, d);
        installer.activate();
        ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
        EXPECT_EQ(installer.state.get(), c.expected);
        // Each expected line appears exactly once, and the local-proxy and replace texts appear
        // only in the cases that expect them.
        for (const auto& line : c.logged) EXPECT_EQ(log.count(line), 1u) << line;
        EXPECT_EQ(log.containsText(localProxy), c.logged == std::vector<std::string>{localProxy});
        EXPECT_EQ(log.containsText("sysex replace"), c.logged == std::vector<std::string>{replace});
    }
}

// The approval runs the bundle's real grant through a stand-in for pkexec
// (a script that behaves as pkexec does for each answer of the person), for
// an unprivileged user, into a temporary root: approved, the activation
// completes; otherwise the guide's text says what happened and which command
// to run in a terminal, and nothing is granted.
class ApprovalTest : public InstallerTest {
protected:
    // The uid the grant is asked for. inTerminal's command and the approving script's PKEXEC_UID
    // also spell it as 65534, so all three change together.
    static constexpr uid_t kUser = 65534;

    // Copies the built grant programs into the bundle where the installer looks for them; names
    // missing from the build are skipped. The bundle stays under root(), so activation does not
    // stop at notInApplications.
    void SetUp() override {
        bundle = root() / "Kavri.app";
        test::writeFakeBundle(bundle, "1", temp / "launches");
        const fs::path grants = fs::path(KAVRI_BINARY_DIR) / "platform" / "grant";
        for (const char* name : {"kavri-engine-grant", "kavri-engine-launcher", "engine.sha256"})
            if (fs::exists(grants / name)) fs::copy(grants / name, bundle / "Contents" / "MacOS" / name);
        fs::create_directories(temp / "bin");
        // The engine the grant is asked to install (the real one where a
        // case installs it).
        engine = temp / "engine" / "sing-box";
        fs::create_directories(engine.parent_path());
        // A file must exist at the engine path, or every case would take the no-engine path; only
        // the root-run approved case swaps in the real engine.
        std::ofstream(engine) << "not run";
    }

    // A stand-in for pkexec whose body is `script`.
    fs::path elevator(const std::string& name, const std::string& script) {
        // The script execs nothing but its body. Mode 0755 lets the installer run it as the
        // administrator command.
        const fs::path path = temp / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    // Reads the grant folder as the installer's manager sees it: this release's version and
    // checksum, for kUser. The same call later verifies whether approval really wrote a grant.
    EngineGrant::Status grantNow() const {
        return EngineGrant::check(grantRoot(), EngineGrant::releaseVersion(), EngineGrant::releaseChecksum(), kUser);
    }
    fs::path grantRoot() const { return temp / "grants"; }

    // Unlike deps(), these name the elevating script, the user, the engine and the grant root,
    // which approve() passes to the grant program.
    SystemExtensionInstaller::Deps approvalDeps(const fs::path& elevate, SystemExtensionManager& own) {
        auto d = deps(bundle);
        d.manager = &own;
        d.administrator = AdministratorShell({elevate.string()});
        d.user = kUser;
        d.engine = engine;
        d.grantRoot = grantRoot();
        return d;
    }

    // The fallback each failed approval appends. For example: the terminal text, then " sudo
    // <bundle>/Contents/MacOS/kavri-engine-grant install --user 65534 --engine <engine> --root
    // <grants>".
    std::string inTerminal() const {
        return std::string(SystemExtensionInstaller::inTerminalText) + " sudo " +
               (bundle / "Contents" / "MacOS" / "kavri-engine-grant").string() + " install --user 65534 --engine " +
               engine.string() + " --root " + grantRoot().string();
    }

    fs::path bundle;
    fs::path engine;
};

TEST_F(ApprovalTest, EachAnswerToThePasswordWindowEndsAsThePersonExpects) {
    // The approved case can pass only as root, with a real engine and a checksum recorded by the
    // build; otherwise it is skipped below.
    const bool asRoot = ::geteuid() == 0 && test::realEngine() && !EngineGrant::releaseChecksum().empty();
    if (asRoot) engine = test::realEngine()->path();
    struct Case {
        const char* name;
        fs::path elevate;
        State expected;
        // False where the installer must fail before any password window, so the state is not
        // checked for installing right after approve().
        bool asks = true;    // the password window is opened
        fs::path engine{};   // the engine to install, when not the fixture's
    } cases[] = {
        // pkexec runs the program as root, telling it who asked.
        {"approved", elevator("pkexec-approves", "PKEXEC_UID=65534 exec \"$@\""), State{Kind::installed}},
        {"cancelled", elevator("pkexec-cancelled", "exit 126"),
         State::failed(std::string(SystemExtensionInstaller::approvalCancelledText) + " " + inTerminal())},
        {"refused", elevator("pkexec-refused", "exit 127"),
         State::failed(std::string(SystemExtensionInstaller::approvalRefusedText) + " " + inTerminal())},
        {"no pkexec", temp / "bin" / "no-pkexec",
         State::failed(std::string(SystemExtensionInstaller::noElevatorText) + " " + inTerminal()), false},
        // No engine to install: the password is not asked for.
        {"no engine", elevator("pkexec-unused", "exit 0"),
         State::failed(std::string(SystemExtensionInstaller::noEngineText) + " " + (temp / "nowhere" / "sing-box").string()),
         false, temp / "nowhere" / "sing-box"},
        // Someone else's pkexec: the grant itself refuses.
        {"the grant refuses", elevator("pkexec-other-user", "PKEXEC_UID=65533 exec \"$@\""),
         State::failed(std::string(SystemExtensionInstaller::grantFailedText) +
                       " (--user 65534 is not the person who ran pkexec (uid 65533)). " + inTerminal())},
    };
    // The exit codes 126 and 127 select the cancelled and refused texts; a missing program selects
    // the no-elevator text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected.kind == Kind::installed && !asRoot) {
            std::cout << "[ SKIPPED  ] approved: the grant runs as root, with the real engine, and this test cannot\n";
            continue;
        }
        // Each case starts with no grant, so activation ends in needsApproval and a grant left by
        // an earlier case cannot pass this one.
        fs::remove_all(grantRoot());
        // The grant is read live on each check, so the activation that follows approval sees
        // whatever the grant program wrote.
        SystemExtensionManager own(bundle, granted([this] { return grantNow(); }));
        auto d = approvalDeps(c.elevate, own);
        if (!c.engine.empty()) d.engine = c.engine;
        SystemExtensionInstaller installer(main, d);
        installer.activate();
        ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
        ASSERT_EQ(installer.state.get(), State{Kind::needsApproval});
        // Captured after activation, so the check below sees only approve()'s own lines.
        LogCapture log;
        installer.approve();
        // When the window is opened, the state turns to installing at once, before the executor
        // runs.
        if (c.asks) {
            EXPECT_EQ(installer.state.get(), State{Kind::installing});
        }
        ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
        EXPECT_EQ(installer.state.get(), c.expected);
        // A grant exists exactly in the installed case; every failure must leave the grant root
        // without one.
        EXPECT_EQ(grantNow().approved(), c.expected.kind == Kind::installed) << grantNow().reason;
        EXPECT_TRUE(log.containsText("[Kavri] sysex approve: ")) << "each step is logged";
    }
}

// An older release granted to the person: the replacement's log line, the
// approval asked again, and the approval replaces the older grant.
TEST_F(ApprovalTest, AnOlderReleaseIsReplacedAfterTheApproval) {
    if (::geteuid() != 0) GTEST_SKIP() << "the grant runs as root, and this test is not";
    KAVRI_NEEDS_REAL_ENGINE();
    if (EngineGrant::releaseChecksum().empty()) GTEST_SKIP() << "the build recorded no engine checksum";
    engine = test::realEngine()->path();
    const fs::path grant = bundle / "Contents" / "MacOS" / "kavri-engine-grant";
    // Grants this release directly, without the installer, so the test starts from an existing
    // grant.
    const auto first = ProcessRunner::run(grant.string(), {"install", "--user", "65534", "--engine", engine.string(),
                                                           "--root", grantRoot().string()});
    ASSERT_EQ(first.status, 0) << first.output;
    // Renaming the version folder leaves a grant filed under another release, which the check
    // reports as otherRelease with version 1.0.0.
    fs::rename(grantRoot() / EngineGrant::releaseVersion(), grantRoot() / "1.0.0");

    SystemExtensionManager own(bundle, granted([this] { return grantNow(); }));
    SystemExtensionInstaller installer(main, approvalDeps(elevator("pkexec", "PKEXEC_UID=65534 exec \"$@\""), own));
    LogCapture log;
    installer.activate();
    ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
    EXPECT_EQ(installer.state.get(), State{Kind::needsApproval});
    EXPECT_TRUE(log.contains("[Kavri] sysex replace 1.0.0 → " + EngineGrant::releaseVersion()));
    installer.approve();
    ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing; }));
    EXPECT_EQ(installer.state.get(), State{Kind::installed});
    // Approval removes the older release's folder rather than keeping it beside the new one.
    EXPECT_FALSE(fs::exists(grantRoot() / "1.0.0"));
}

// Root is never the person the grant is for.
TEST_F(ApprovalTest, RootIsNeverApproved) {
    // The elevating script would succeed, so the refusal can only come from the installer seeing
    // user 0. It fails synchronously, without running the executor.
    auto d = deps(bundle);
    d.user = 0;
    d.administrator = AdministratorShell({elevator("pkexec", "exit 0").string()});
    SystemExtensionInstaller installer(main, d);
    installer.approve();
    EXPECT_EQ(installer.state.get(), State::failed(SystemExtensionInstaller::rootApprovalText));
}

TEST_F(InstallerTest, ASupersededRequestIsIgnored) {
    test::writeFakeBundle(root() / "Kavri.app", "1", temp / "launches");
    LogCapture log;
    SystemExtensionInstaller installer(main, deps(root() / "Kavri.app"));
    std::vector<State> seen;
    // Records the state at every notification, to count how many state changes the two requests
    // produce.
    auto sub = installer.subscribe([&](std::string_view) { seen.push_back(installer.state.get()); });
    installer.activate();
    installer.activate();  // the first request's answer is still to come
    // Waits for both the settled state and the superseded request's code 12 line, since the two
    // may arrive in either order.
    ASSERT_TRUE(main.runUntil([&] { return installer.state->kind != Kind::installing && log.count("code=12") > 0; }));
    main.runUntilIdle();
    EXPECT_EQ(log.count("code=12"), 1u);
    // One installing notification per activate, then installed; the superseded answer adds no
    // notification.
    EXPECT_EQ(seen, (std::vector<State>{State{Kind::installing}, State{Kind::installing}, State{Kind::installed}}));
}

TEST_F(InstallerTest, MoveReplacesTheOlderCopyAndStartsTheNewOne) {
    const fs::path source = temp / "Downloads" / "Kavri.app";
    const fs::path destination = root() / "Kavri.app";
    test::writeFakeBundle(source, "new", temp / "launches");
    test::writeFakeBundle(destination, "old", temp / "launches");
    // A file only the old copy has shows the destination was replaced, not merged into.
    std::ofstream(destination / "Contents" / "stale");

    SystemExtensionInstaller installer(main, deps(source));
    installer.moveToApplications();
    // The state is set synchronously; the copy and the relaunch happen inside moveToApplications.
    EXPECT_EQ(installer.state.get(), State{Kind::installing});
    EXPECT_FALSE(fs::exists(destination / "Contents" / "stale"));
    EXPECT_EQ(test::readFile(destination / "Contents" / "version"), "new");
    // The launched fake bundle writes its launch line on its own, so the test polls until a full
    // line has arrived.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(temp / "launches").ends_with("\n"); }));
    EXPECT_EQ(test::readFile(temp / "launches"), std::string("new ") + Workspace::newInstanceArgument + "\n");
    EXPECT_EQ(terminations, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)});
    // The moved app is the one the desktop's application menu starts.
    const auto entry = test::readFile(ApplicationMenuEntry::folder() / ApplicationMenuEntry::fileName);
    // The desktop entry's TryExec must name the executable inside the moved copy, not the source.
    EXPECT_NE(entry.find("\nTryExec=" + AppBundle::executable(destination).string() + "\n"), std::string::npos)
        << entry;
}

TEST_F(InstallerTest, AnAppAlreadyInPlaceIsNotMoved) {
    const fs::path bundle = root() / "Kavri.app";
    test::writeFakeBundle(bundle, "1", temp / "launches");
    SystemExtensionInstaller installer(main, deps(bundle));
    installer.moveToApplications();
    // The move finds nothing to do: the state stays idle and no exit is requested.
    EXPECT_EQ(installer.state.get(), State{Kind::idle});
    EXPECT_TRUE(terminations.empty());
}

// The running bundle is in the applications folder when the folder's path
// (a home reached through a link, a link at the bundle's own name) only
// spells it differently: it is not moved, and above all not removed.
TEST_F(InstallerTest, AnAppReachedThroughALinkIsInPlaceAndKeptWhole) {
    const fs::path bundle = root() / "Kavri.app";  // as the running program's own path names it
    test::writeFakeBundle(bundle, "1", temp / "launches");
    fs::create_symlink(temp.path(), temp / "home");
    fs::create_directories(temp / "elsewhere");
    fs::create_symlink(bundle, temp / "elsewhere" / "Kavri.app");
    // The first folder reaches root() through the home link; the second holds a link named like
    // the bundle that points back at it.
    for (const fs::path& folder : {temp / "home" / "Applications", temp / "elsewhere"}) {
        SCOPED_TRACE(folder);
        auto d = deps(bundle);
        d.applicationsRoot = folder.string() + "/";
        // Starting anything here would mean the installer treated its own bundle as a copy to
        // launch.
        d.openApplication = [](const fs::path&) { FAIL() << "nothing to start"; };
        SystemExtensionInstaller installer(main, d);
        installer.moveToApplications();
        EXPECT_EQ(installer.state.get(), State{Kind::idle});
        // The version file still reads "1", so the bundle was neither replaced nor removed.
        EXPECT_EQ(test::readFile(bundle / "Contents" / "version"), "1");
        EXPECT_TRUE(terminations.empty());
    }
    auto d = deps(bundle);
    d.applicationsRoot = (temp / "home" / "Applications").string() + "/";
    SystemExtensionInstaller installer(main, d);
    installer.activate();
    // Activation under the linked spelling goes on to install instead of stopping at
    // notInApplications; the state is read before the executor runs.
    EXPECT_EQ(installer.state.get(), State{Kind::installing});
}

// A destination that holds the running bundle is never removed to make room.
TEST_F(InstallerTest, AMoveNeverRemovesAFolderThatHoldsTheApp) {
    // Copying to root()/Kavri.app would first remove the folder that contains the running bundle,
    // so the move must fail instead.
    const fs::path bundle = root() / "Kavri.app" / "Contents" / "Kavri.app";
    test::writeFakeBundle(bundle, "1", temp / "launches");
    SystemExtensionInstaller installer(main, deps(bundle));
    installer.moveToApplications();
    EXPECT_EQ(installer.state.get(), State::failed(SystemExtensionInstaller::moveFailedText));
    EXPECT_EQ(test::readFile(bundle / "Contents" / "version"), "1");
    EXPECT_TRUE(terminations.empty());
}

TEST_F(InstallerTest, AFailedRelaunchKeepsTheAppRunningAndSaysSo) {
    const fs::path source = temp / "Downloads" / "Kavri.app";
    test::writeFakeBundle(source, "new", temp / "launches");
    // The executable loses its execute bits after being written, so the copy succeeds but starting
    // it fails.
    fs::permissions(AppBundle::executable(source), fs::perms(0644), fs::perm_options::replace);
    SystemExtensionInstaller installer(main, deps(source));
    installer.moveToApplications();
    EXPECT_EQ(installer.state.get(), State::failed(SystemExtensionInstaller::relaunchFailedText));
    EXPECT_TRUE(terminations.empty());
    // The copy stays in the applications folder, while no exit is requested and the running app
    // continues.
    EXPECT_TRUE(fs::exists(root() / "Kavri.app" / "Contents" / "version"));
}

// The plain copy refuses a bundle that holds a named pipe; the administrator
// command (cp -R) copies it. Folder names that try to break out of the
// command's quoting must reach it as plain names and run nothing.
TEST_F(InstallerTest, TheAdministratorCommandTakesAnyFolderNameLiterally) {
    const fs::path mark = temp / "mark";
    ::setenv("KAVRI_TEST_MARK", mark.c_str(), 1);
    // The names carry a single quote, $(...), a quote-and-semicolon sequence and backticks; each
    // must stay part of the folder name.
    for (const std::string name : {"Ka'vri.app", "Kavri$(touch \"$KAVRI_TEST_MARK\").app",
                                   "K';touch \"$KAVRI_TEST_MARK\";'.app", "Kavri`touch \"$KAVRI_TEST_MARK\"`.app"}) {
        const fs::path source = temp / "Downloads" / name;
        test::writeFakeBundle(source, "new", temp / "launches");
        // A named pipe makes the plain copy refuse, so each name reaches the administrator
        // command.
        ASSERT_EQ(::mkfifo((source / "Contents" / "pipe").c_str(), 0600), 0);
        std::vector<fs::path> opened;
        auto d = deps(source);
        d.openApplication = [&](const fs::path& b) { opened.push_back(b); };
        SystemExtensionInstaller installer(main, d);
        installer.moveToApplications();
        const fs::path destination = root() / name;
        EXPECT_EQ(installer.state.get(), State{Kind::installing}) << name;
        EXPECT_EQ(test::readFile(destination / "Contents" / "version"), "new") << name;
        EXPECT_EQ(opened, std::vector<fs::path>{destination});
        // The mark file appears only if some part of a name ran as a command.
        EXPECT_FALSE(fs::exists(mark)) << name;
    }
    ::unsetenv("KAVRI_TEST_MARK");
}

TEST_F(InstallerTest, AFailedAdministratorCommandLeavesTheAppWhereItIs) {
    const fs::path source = temp / "Downloads" / "Kavri.app";
    test::writeFakeBundle(source, "new", temp / "launches");
    ASSERT_EQ(::mkfifo((source / "Contents" / "pipe").c_str(), 0600), 0);
    auto d = deps(source);
    // The shell exits with failure at once, so the move fails and nothing is started.
    d.administrator = AdministratorShell({"/bin/false"});  // the user refused the password
    SystemExtensionInstaller installer(main, d);
    installer.moveToApplications();
    EXPECT_EQ(installer.state.get(), State::failed(SystemExtensionInstaller::moveFailedText));
    EXPECT_TRUE(terminations.empty());
    // A relative source yields no command at all.
    EXPECT_EQ(SystemExtensionInstaller::administratorCommand("relative/Kavri.app", "/Applications/Kavri.app"),
              std::nullopt);
}

// The user's own applications folder needs no administrator: the copy is
// made with the app's own rights (the folder made when missing) on a
// desktop without pkexec, and the copy loses its quarantine mark.
TEST_F(InstallerTest, AWritableFolderTakesTheCopyWithoutTheAdministratorShell) {
    const fs::path source = temp / "Downloads" / "Kavri.app";
    test::writeFakeBundle(source, "new", temp / "launches");
    const fs::path marked = source / "Contents" / "version";
    // Sets the quarantine attribute on the source; 10 is the value's byte length.
    ASSERT_EQ(::lsetxattr(marked.c_str(), "user.com.apple.quarantine", "0081;kavri", 10, 0), 0);
    // Removing the folder shows the copy creates it when missing.
    fs::remove_all(root());
    std::vector<fs::path> opened;
    auto d = deps(source);
    // A program that does not exist: success proves the copy never went through the administrator
    // shell.
    d.administrator = AdministratorShell({(temp / "no-pkexec").string()});
    d.xattr = std::string(KAVRI_BINARY_DIR) + "/platform/tools/xattr";
    d.openApplication = [&](const fs::path& b) { opened.push_back(b); };
    SystemExtensionInstaller installer(main, d);
    installer.moveToApplications();

    const fs::path copied = root() / "Kavri.app" / "Contents" / "version";
    EXPECT_EQ(installer.state.get(), State{Kind::installing});
    EXPECT_EQ(test::readFile(copied), "new");
    EXPECT_EQ(opened, std::vector<fs::path>{root() / "Kavri.app"});
    char value[32];
    // The copy loses the attribute, while the source keeps it.
    EXPECT_LT(::lgetxattr(copied.c_str(), "user.com.apple.quarantine", value, sizeof value), 0) << "still marked";
    EXPECT_GT(::lgetxattr(marked.c_str(), "user.com.apple.quarantine", value, sizeof value), 0) << "the original";
}

// A folder the app cannot write to goes to the administrator shell at once;
// when its program is missing the move fails with the guide's text and the
// log names the program.
TEST_F(InstallerTest, AMissingAdministratorShellFailsTheMoveAndNamesTheProgram) {
    const fs::path source = temp / "Downloads" / "Kavri.app";
    test::writeFakeBundle(source, "new", temp / "launches");
    // A plain file in the path means the applications folder can neither exist nor be created, so
    // the app cannot write there.
    std::ofstream(temp / "not-a-folder") << "x";
    auto d = deps(source);
    d.applicationsRoot = (temp / "not-a-folder" / "Applications").string() + "/";
    const std::string shell = (temp / "no-pkexec").string();
    d.administrator = AdministratorShell({shell});
    LogCapture log;
    SystemExtensionInstaller installer(main, d);
    installer.moveToApplications();
    EXPECT_EQ(installer.state.get(), State::failed(SystemExtensionInstaller::moveFailedText));
    // The log names the missing program, so a failed move can be traced to it.
    EXPECT_TRUE(log.containsText("cannot start " + shell)) << "the missing program";
    EXPECT_TRUE(terminations.empty());
}

TEST_F(InstallerTest, TheApplicationsFolderIsTheUsersOwnUnlessTheEnvironmentNamesOne) {
    // Builds a closure that puts a variable back as it was: set again to its saved text, or unset
    // when it had no value.
    const auto restore = [](const char* name, const char* value) {
        return [name, saved = value ? std::optional<std::string>(value) : std::nullopt] {
            if (saved)
                ::setenv(name, saved->c_str(), 1);
            else
                ::unsetenv(name);
        };
    };
    const auto restoreHome = restore("HOME", std::getenv("HOME"));
    const auto restoreDir = restore("KAVRI_APPLICATIONS_DIR", std::getenv("KAVRI_APPLICATIONS_DIR"));
    ::setenv("HOME", "/home/kavri", 1);
    ::unsetenv("KAVRI_APPLICATIONS_DIR");
    // Without an explicit folder, the root is $HOME/Applications/, slash included.
    EXPECT_EQ(SystemExtensionInstaller::applicationsRoot(), "/home/kavri/Applications/");
    ::setenv("KAVRI_APPLICATIONS_DIR", "/srv/apps", 1);
    // KAVRI_APPLICATIONS_DIR takes precedence over HOME and also gets a trailing slash.
    EXPECT_EQ(SystemExtensionInstaller::applicationsRoot(), "/srv/apps/");
    // EXPECT_EQ does not abort the test, so both variables are restored even when a check fails.
    restoreHome();
    restoreDir();
}

}  // namespace
}  // namespace kavri
