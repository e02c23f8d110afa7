#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/runtime/manual_executor.h"
#include "app/updater/download_progress.h"
#include "app/updater/mac_updater.h"
#include "core/deployment.h"
#include "core/property_list.h"
#include "platform/codesign/code_signature.h"
#include "platform/diskimage/disk_image.h"
#include "testing/test_control_plane.h"
#include "testing/test_pki.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/seal_signing.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Phase = MacUpdater::Phase;

const std::string team = "KV7TEAM0ID";
const std::string binaryDir = KAVRI_BINARY_DIR;
constexpr pid_t noProcess = 4194304;  // above any process id: the swap does not wait

// Names are sorted so that tests can compare listings without depending on iteration order; a
// missing folder makes the iterator throw.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A stand-in for one of the tools: a bash script of these lines.
std::string writeTool(const fs::path& path, const std::string& lines) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/bash\n" << lines << "\n";
    // The permissions are replaced rather than added, so the script is executable whatever the
    // umask left.
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
    return path.string();
}

// The plist's only key is CFBundleVersion, written as the given string, so tests can store builds
// that are not valid numbers.
void writeBuild(const fs::path& app, const std::string& build) {
    std::ofstream(app / "Contents" / "Info.plist", std::ios::binary)
        << *PropertyList::encodeBinary(PlistValue(PlistValue::Dict{{"CFBundleVersion", build}}));
}

// How an image's app is made.
struct Image {
    // The default of 6 is one above the build 5 that SetUp writes, so an Image left at its
    // defaults is an acceptable update.
    std::string build = "6";
    std::string appName = "Kavri.app";
    std::vector<std::string> signer = {team};  // the organisational units of the signer's certificate
    // False asks the test PKI for an identity whose root is not among the roots the updater is
    // given.
    bool trusted = true;
    bool isSigned = true;
    std::size_t payloadBytes = 0;                          // an extra file of random bytes
    std::function<void(const fs::path& app)> beforeSigning = {};  // a change the signature covers
    std::function<void(const fs::path& app)> afterSigning = {};  // a change the signature does not cover
};

// Trace: 5 of 1000 publishes 0.005 as the first update; 9 is still under one whole percent, so
// nothing; 10 reaches 1% and gives 0.01; 19 stays at 1%; 20 gives 0.02; an expected length of 0
// gives nothing; 1000 of 1000 gives 1.0.
TEST(DownloadProgressTest, OneUpdatePerWholePercentAndNoneWithoutALength) {
    DownloadProgress progress;
    std::vector<double> published;
    for (const auto& [written, expected] : std::vector<std::pair<int, int>>{
             {5, 1000}, {9, 1000}, {10, 1000}, {19, 1000}, {20, 1000}, {500, 0}, {1000, 1000}}) {
        if (const auto f = progress.next(written, expected)) published.push_back(*f);
    }
    EXPECT_EQ(published, (std::vector<double>{0.005, 0.01, 0.02, 1.0}));
}

// The team must stand alone on one line as exactly "TeamIdentifier=<team>"; the text inside an
// executable path, a longer value, a leading space, or a second differing team line all make the
// description not ours.
TEST(MacUpdaterTeamTest, OnlyTheOneTeamLineCountsAndItMustMatchWhole) {
    struct Case {
        std::string description;
        bool ours;
    } cases[] = {
        {"Executable=/x/Kavri.app/Contents/MacOS/kavri\nTeamIdentifier=KV7TEAM0ID\n", true},
        {"TeamIdentifier=KV7TEAM0ID", true},
        {"Executable=/m/TeamIdentifier=KV7TEAM0ID.app/Contents/MacOS/kavri\nTeamIdentifier=OTHER\n", false},
        {"TeamIdentifier=KV7TEAM0IDX\n", false},
        {"TeamIdentifier= KV7TEAM0ID\n", false},
        {"TeamIdentifier=not set\n", false},
        {"Executable=/m/a\nTeamIdentifier=KV7TEAM0ID\n.app\nTeamIdentifier=OTHER\n", false},  // a name with a line feed
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MacUpdater::namesTeam(c.description, team), c.ours) << c.description;
    // An empty expected team does not match an empty team value.
    EXPECT_FALSE(MacUpdater::namesTeam("TeamIdentifier=\n", ""));
}

class MacUpdaterInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The plane's deployment is installed so that relative image names in offers resolve
        // against the plane; TearDown puts the saved one back.
        Deployment::install(plane.deployment());
        fs::create_directories(tmp);
        test::writeFakeBundle(current, "old", launches);
        writeBuild(current, "5");
    }
    void TearDown() override { Deployment::install(saved); }

    // Builds the dependencies for one attempt; pid is the process whose end the swap waits for.
    MacUpdater::Deps deps(pid_t pid) {
        const std::string tools = binaryDir + "/platform/tools/";
        MacUpdater::Deps d;
        d.bundle = current;
        d.temporaryDirectory = tmp;
        d.pid = pid;
        // Nothing is ended here: each requested delay is recorded, so a non-empty list is the sign
        // that the attempt handed over.
        d.terminateAfter = [this](auto delay) { terminations.push_back(delay); };
        d.tools = {tools + "hdiutil", tools + "codesign", tools + "spctl", tools + "xattr"};
        // Matches the build written into the current bundle by SetUp.
        d.currentBuild = 5;
        d.teamIdentifier = team;
        d.codeSigningRoots = TestPki::shared().caFile();
        HttpSessionConfig config;
        config.caBundle = TestPki::shared().caFile();
        d.downloads = HttpSession(config);
        // Applied last, so a test's change overrides any of the defaults above.
        tweak(d);
        return d;
    }

    // The image's bytes.
    std::string makeImage(const Image& wanted) {
        // Each image gets its own numbered folder, so several images in one test do not collide.
        const fs::path top = temp / ("image-" + std::to_string(++made));
        const fs::path app = top / wanted.appName;
        test::writeFakeBundle(app, "new", launches);
        writeBuild(app, wanted.build);
        if (wanted.payloadBytes) {
            // A fixed seed makes the payload the same bytes on every run.
            std::mt19937 random(7);
            std::string bytes(wanted.payloadBytes, '\0');
            for (auto& b : bytes) b = static_cast<char>(random());
            std::ofstream(app / "Contents" / "Resources.bin", std::ios::binary) << bytes;
        }
        if (wanted.beforeSigning) wanted.beforeSigning(app);
        const fs::path image = top / "Kavri.dmg";
        const auto identity = TestPki::shared().signingIdentity(wanted.signer, wanted.trusted);
        // The release packer is used only for a signed image with no change after signing;
        // otherwise the app is signed directly, changed, and then put into an image, so the change
        // reaches the served bytes.
        if (wanted.isSigned && !wanted.afterSigning) {
            // As a release makes it.
            const std::string command = binaryDir + "/testing/kavri-pack-update --bundle '" + app.string() +
                                        "' --certificate " + identity.certFile + " --key " + identity.keyFile +
                                        " --output " + image.string();
            EXPECT_EQ(std::system(command.c_str()), 0);
        } else {
            if (wanted.isSigned) CodeSignature::sign(app, identity.certFile, identity.keyFile);
            if (wanted.afterSigning) wanted.afterSigning(app);
            DiskImage::create({app}, image);
        }
        return test::readFile(image);
    }

    // An offer of these image bytes, served by the plane.
    AppUpdateInfo serve(std::string bytes) {
        // A fresh name for each served file keeps cases in one test from reusing a path.
        const std::string name = "Kavri-" + std::to_string(++served) + ".dmg";
        plane.serveFile("/dl/" + name, std::move(bytes));
        return {6, "2.0", name};  // relative: beside the plane's manifest
    }

    // Runs one attempt to its end (a failure, or the app asked to end); every
    // phase published.
    std::vector<Phase> install(const AppUpdateInfo& offer, pid_t pid = noProcess) {
        std::vector<Phase> phases;
        MacUpdater updater(main, deps(pid));
        // Every notification records the phase at that moment, so the returned list shows each
        // phase in the order it was published.
        auto subscription = updater.subscribe([&](auto) { phases.push_back(updater.phase); });
        updater.install(offer);
        // A timeout fails the test but still returns the phases collected so far.
        EXPECT_TRUE(main.runUntil(
            [&] { return updater.phase->kind == Phase::Kind::failed || !terminations.empty(); },
            std::chrono::seconds(60)));
        return phases;
    }

    // Checks that a finished or failed attempt left the current app at "old", no staged copy
    // beside it, nothing in the temporary folder and no request to end the app.
    void expectUntouched() {
        EXPECT_EQ(test::readFile(current / "Contents" / "version"), "old");
        EXPECT_EQ(entries(apps), std::vector<std::string>{"Kavri.app"});
        EXPECT_EQ(entries(tmp), std::vector<std::string>{});
        EXPECT_TRUE(terminations.empty());
    }

    // Initialised before SetUp installs the plane's deployment, because members are constructed
    // before SetUp runs.
    const Deployment saved = Deployment::current();
    test::TempDir temp;
    // The apps folder is the parent of the current bundle, which is where staged copies appear;
    // launches is the log the fake bundles write to when started.
    const fs::path apps = temp / "apps", current = apps / "Kavri.app", tmp = temp / "tmp", launches = temp / "launches";
    TestControlPlane plane;
    ManualExecutor main;
    std::vector<std::chrono::milliseconds> terminations;
    int made = 0, served = 0;
    // A change to the updater's dependencies for one test.
    std::function<void(MacUpdater::Deps&)> tweak = [](MacUpdater::Deps&) {};
    const std::string tools = binaryDir + "/platform/tools/";
};

TEST_F(MacUpdaterInstallTest, ASignedNewerImageIsStagedNextToTheAppAndSwappedInOnceTheAppEnds) {
    // The child pauses until it is killed, so the swap keeps waiting as long as the test needs.
    const pid_t app = ::fork();  // stands for the running app
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    // 3 << 20 is 3,145,728 payload bytes, enough for the download to cross many whole percents.
    const auto phases = install(serve(makeImage({.payloadBytes = 3 << 20})), app);

    // Progress in whole percents, each at most once, from 0 to the end (how
    // many between depends on how the bytes arrive), then the checks, then
    // the hand-over.
    ASSERT_GE(phases.size(), 5u);
    EXPECT_EQ(phases.front(), Phase::downloading(0));
    std::vector<int> percents;
    std::size_t i = 0;
    for (; i < phases.size() && phases[i].kind == Phase::Kind::downloading; ++i)
        percents.push_back(static_cast<int>(phases[i].fraction * 100));
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // The search starts after the first entry: the opening downloading(0) and a first update below
    // one percent both truncate to 0, and that one repeat is allowed.
    EXPECT_EQ(std::adjacent_find(percents.begin() + 1, percents.end()), percents.end());
    EXPECT_EQ(phases[i - 1], Phase::downloading(1.0));
    EXPECT_EQ(std::vector<Phase>(phases.begin() + i, phases.end()),
              (std::vector<Phase>{Phase::verifying(), Phase::installing()}));
    // Exactly one request to end the app, with the updater's own delay.
    EXPECT_EQ(terminations, std::vector<std::chrono::milliseconds>{MacUpdater::terminateDelay});

    // Image and mount point are gone; the staged copy waits next to the app.
    EXPECT_EQ(entries(tmp).size(), 1u);  // the swap script
    const auto names = entries(apps);
    ASSERT_EQ(names.size(), 2u);
    // The staged copy sorts first because its name begins with a dot.
    EXPECT_TRUE(names[0].starts_with(".kavri-update-") && names[0].ends_with(".app"));
    EXPECT_EQ(test::readFile(apps / names[0] / "Contents" / "version"), "new");
    // The staged copy must still pass the signature check in its new place.
    EXPECT_NO_THROW(CodeSignature::verify(apps / names[0]));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "old");

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // Once the child is gone, the swap puts the new bundle in place and launches it, which the log
    // shows as "new".
    ASSERT_TRUE(test::eventually([&] { return test::readFile(launches) == "new \n"; }));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "new");
    EXPECT_EQ(MacUpdater::bundleBuild(current), 6);
    // The staged entries are removed after the swap.
    EXPECT_TRUE(test::eventually([&] { return entries(apps) == std::vector<std::string>{"Kavri.app"}; }));
}

TEST_F(MacUpdaterInstallTest, EveryRefusalHasItsTextAndLeavesTheRunningAppAsItWas) {
    // A file outside the image; the checks after each case confirm it is neither removed nor
    // copied beside the temporary folder.
    fs::create_directories(temp / "outside");
    std::ofstream(temp / "outside" / "escape") << "x";
    const auto climbing = [&] {
        // An archive whose second entry climbs out of the mount point.
        const fs::path top = temp / "climb";
        test::writeFakeBundle(top / "Kavri.app", "new", launches);
        // With -P, tar keeps the "../outside/escape" member name as given, so the archive holds a
        // path that leaves its top folder; the result is served as the image.
        const std::string command = "tar -C '" + top.string() + "' -czPf '" + (temp / "climb.dmg").string() +
                                    "' Kavri.app ../outside/escape";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return test::readFile(temp / "climb.dmg");
    };
    // Returns an after-signing step that adds a link named Resources.link pointing at the target.
    const auto linkOut = [](const char* target) {
        return [target](const fs::path& app) { fs::create_symlink(target, app / "Contents" / "Resources.link"); };
    };
    struct Case {
        const char* name;
        std::function<AppUpdateInfo()> offer;
        std::string text;
    };
    // Each offer is built only when its case runs, inside the loop, after the previous case has
    // been checked.
    const std::vector<Case> cases = {
        {"no address", [] { return AppUpdateInfo{6, "2.0", std::nullopt}; }, MacUpdater::noAddressText},
        {"the server has no image", [] { return AppUpdateInfo{6, "2.0", "missing.dmg"}; },
         MacUpdater::serverRefusedText},
        {"an image cut short",
         [&] {
             const std::string whole = makeImage({});
             // Half of the bytes of a valid image.
             return serve(whole.substr(0, whole.size() / 2));
         },
         MacUpdater::cannotOpenText},
        {"a path climbing out of the mount point", [&] { return serve(climbing()); }, MacUpdater::cannotOpenText},
        {"a link out of the mount point", [&] { return serve(makeImage({.afterSigning = linkOut("/etc/passwd")})); },
         MacUpdater::cannotOpenText},
        {"a link out of the mount point by way of another link",
         [&] {
             // Each link looks harmless alone: "top" leads from Contents up to the image's root,
             // and "above" only leaves the mount point once "top" is followed.
             return serve(makeImage({.afterSigning = [](const fs::path& app) {
                 fs::create_symlink("../..", app / "Contents" / "top");
                 fs::create_symlink("top/..", app / "Contents" / "above");
             }}));
         },
         MacUpdater::cannotOpenText},
        {"no app in the image", [&] { return serve(makeImage({.appName = "Kavri"})); }, MacUpdater::noAppText},
        {"an unsigned app", [&] { return serve(makeImage({.isSigned = false})); }, MacUpdater::signatureBrokenText},
        {"one byte changed after signing",
         [&] {
             return serve(makeImage(
                 {.afterSigning = [](const fs::path& app) { std::ofstream(app / "Contents" / "version") << "neW"; }}));
         },
         MacUpdater::signatureBrokenText},
        {"a link out of the bundle", [&] { return serve(makeImage({.afterSigning = linkOut("../../escape")})); },
         MacUpdater::signatureBrokenText},
        {"another team", [&] { return serve(makeImage({.signer = {"OTHERTEAM1"}})); }, MacUpdater::notOursText},
        // Each names our team first, as far as a reader of text lines or of
        // the first unit alone can tell.
        {"a team of ours, a NUL and another",
         [&] { return serve(makeImage({.signer = {team + '\0' + "OTHERTEAM1"}})); }, MacUpdater::notOursText},
        {"a team of ours, a line feed and another",
         [&] { return serve(makeImage({.signer = {team + "\nOTHERTEAM1"}})); }, MacUpdater::notOursText},
        {"our team and another", [&] { return serve(makeImage({.signer = {team, "OTHERTEAM1"}})); },
         MacUpdater::notOursText},
        {"a file added to the signature's folder",
         [&] {
             return serve(makeImage({.afterSigning = [](const fs::path& app) {
                 std::ofstream(app / CodeSignature::folder / "run.sh") << "#!/bin/sh\n";
             }}));
         },
         MacUpdater::signatureBrokenText},
        {"a link out of the bundle in the signature's folder",
         [&] {
             return serve(makeImage({.afterSigning = [](const fs::path& app) {
                 fs::create_directory_symlink("../../..", app / CodeSignature::folder / "up");
             }}));
         },
         MacUpdater::signatureBrokenText},
        {"two signers, in an app whose name carries our team's line",
         [&] {
             // The app's name holds a team line between line feeds, and the seal is then re-signed
             // by two identities, ours and another.
             return serve(makeImage({.appName = "x\nTeamIdentifier=KV7TEAM0ID\ny.app", .afterSigning = [](const fs::path& app) {
                                         test::writeSignedSeal(app, test::sealOf(app),
                                                               {TestPki::shared().signingIdentity(team),
                                                                TestPki::shared().signingIdentity("OTHERTEAM1")});
                                     }}));
         },
         MacUpdater::notOursText},
        {"another team, in an app named for ours",
         [&] { return serve(makeImage({.appName = "TeamIdentifier=KV7TEAM0ID.app", .signer = {"OTHERTEAM1"}})); },
         MacUpdater::notOursText},
        // Who signed is checked before anything the signature covers is read.
        {"our team under a root nobody trusts", [&] { return serve(makeImage({.trusted = false})); },
         MacUpdater::signatureBrokenText},
        {"the same build", [&] { return serve(makeImage({.build = "5"})); }, "На раздаче версия 5, у вас уже 5"},
        {"a negative build", [&] { return serve(makeImage({.build = "-7"})); }, "На раздаче версия -7, у вас уже 5"},
        {"a build no number can hold", [&] { return serve(makeImage({.build = "99999999999999999999"})); },
         MacUpdater::noVersionText},
        {"a build that is no number", [&] { return serve(makeImage({.build = "6.1"})); }, MacUpdater::noVersionText},
        {"an Info.plist that is a folder",
         [&] {
             // Done before signing, so the signature is valid and only reading the version fails.
             return serve(makeImage({.beforeSigning = [](const fs::path& app) {
                 fs::remove(app / "Contents" / "Info.plist");
                 fs::create_directory(app / "Contents" / "Info.plist");
             }}));
         },
         MacUpdater::noVersionText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto phases = install(c.offer());
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), Phase::failed(c.text));
        expectUntouched();
        // The checks below hold after every case: nothing outside was removed, nothing escaped
        // next to the temporary folder, and no app was launched.
        EXPECT_TRUE(fs::exists(temp / "outside" / "escape"));
        EXPECT_FALSE(fs::exists(temp / "escape"));
        EXPECT_EQ(test::readFile(launches), "");
    }
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST_F(MacUpdaterInstallTest, ADownloadBeyondItsLimitOrStalledEndsWithoutAPartialFile) {
    struct Case {
        const char* name;
        TestControlPlane::Reply reply;
        std::string text;
        // Only the silent server waits for the time limit: the others end on
        // the size limit, however slowly a loaded machine serves them.
        std::chrono::milliseconds idleLimit;
    };
    // 3 << 20 bytes is three times the 1 << 20 limit set below.
    const std::vector<Case> cases = {
        {"a body that never ends", TestControlPlane::Reply::endless(), MacUpdater::notDownloadedText,
         std::chrono::minutes(1)},
        {"a body announced beyond the limit", TestControlPlane::Reply::withStatus(200, std::string(3 << 20, 'K')),
         MacUpdater::notDownloadedText, std::chrono::minutes(1)},
        {"no byte at all", TestControlPlane::Reply::hang(), "Превышен лимит времени на запрос.",
         std::chrono::milliseconds(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds c by reference and is replaced for each case before install calls deps.
        tweak = [&](MacUpdater::Deps& d) {
            d.maxImageBytes = 1 << 20;
            HttpSessionConfig config = d.downloads.config();
            config.requestTimeout = c.idleLimit;
            d.downloads = HttpSession(config);
        };
        // The reply is scripted at the path under which the relative name in the offer below is
        // requested.
        plane.script(c.reply, "/dl/image.dmg");
        const auto phases = install({6, "2.0", "image.dmg"});
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), Phase::failed(c.text));
        expectUntouched();
    }
}

TEST_F(MacUpdaterInstallTest, ATeamLineFromAnUnfinishedDescriptionOrACopyChangedAfterCopyingIsRefused) {
    struct Case {
        const char* name;
        const char* tool;   // the stand-in in front of the real one
        std::string lines;  // what it does first
        std::string text;
    } cases[] = {
        {"the team line, then a failure", "codesign",
         "if [ \"$1\" = -dv ]; then echo TeamIdentifier=KV7TEAM0ID >&2; exit 1; fi", MacUpdater::notOursText},
        {"the team line on standard output", "codesign",
         "if [ \"$1\" = -dv ]; then echo TeamIdentifier=KV7TEAM0ID; exit 0; fi", MacUpdater::notOursText},
        // The quarantine tool runs on the copy between the copy and the swap.
        {"the copy changed after copying", "xattr", "echo changed >> \"$3/Contents/version\"",
         MacUpdater::signatureBrokenText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.tool;
        const std::string path =
            writeTool(temp / "tools" / name, c.lines + "\nexec " + tools + name + " \"$@\"");
        // Only the tool this case wraps is replaced; the other keeps its default path.
        tweak = [&](MacUpdater::Deps& d) { (name == "xattr" ? d.tools.xattr : d.tools.codesign) = path; };
        const auto phases = install(serve(makeImage({})));
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), Phase::failed(c.text));
        expectUntouched();
    }
}

TEST_F(MacUpdaterInstallTest, TheLeftoverCleanupPassesByTheCopyOfAnAttemptUnderWay) {
    // The quarantine tool holds the attempt right after the copy until the
    // test lets it go.
    const fs::path started = temp / "started", release = temp / "release";
    const std::string xattr = writeTool(
        temp / "tools" / "xattr", "touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                                      "' ]; do sleep 0.02; done\nexec " + tools + "xattr \"$@\"");
    tweak = [&](MacUpdater::Deps& d) { d.tools.xattr = xattr; };
    const AppUpdateInfo offer = serve(makeImage({}));
    // An empty file named like the copy of an earlier swap, which cleanup should remove.
    std::ofstream(apps / ".kavri-previous-1.app");  // a real leftover

    const pid_t app = ::fork();  // stands for the running app
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    MacUpdater updater(main, deps(app));
    updater.install(offer);
    // The attempt is now held with its staged copy beside the app.
    ASSERT_TRUE(main.runUntil([&] { return fs::exists(started); }, std::chrono::seconds(60)));
    // The cleanup removes the old leftover but keeps the copy of the attempt under way.
    MacUpdater::cleanupLeftovers(current);
    const auto names = entries(apps);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".kavri-update-"));
    EXPECT_EQ(names[1], "Kavri.app");

    { std::ofstream go(release); }
    EXPECT_TRUE(main.runUntil([&] { return updater.phase->kind == Phase::Kind::failed || !terminations.empty(); },
                              std::chrono::seconds(60)));
    EXPECT_EQ(updater.phase.get(), Phase::installing());
    // Handed over: passed by until the app ends.
    MacUpdater::cleanupLeftovers(current);
    EXPECT_EQ(entries(apps), names);

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_TRUE(test::eventually([&] { return test::readFile(launches) == "new \n"; }));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "new");
}

TEST_F(MacUpdaterInstallTest, ACopyChangedAfterItsLastCheckIsNotSwappedIn) {
    const pid_t app = ::fork();  // stands for the running app
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    // The attempt hands over normally; the staged copy has passed every check by now.
    install(serve(makeImage({})), app);
    ASSERT_EQ(terminations.size(), 1u);
    const auto names = entries(apps);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(names[0].starts_with(".kavri-update-"));
    // Between the updater's check and the swap.
    std::ofstream(apps / names[0] / "Contents" / "MacOS" / "extra") << "#!/bin/sh\n";

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(launches) == "old \n"; }));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "old");
    EXPECT_TRUE(test::eventually([&] { return entries(apps) == std::vector<std::string>{"Kavri.app"}; }));
}

// A stand-in for hdiutil whose attach never ends; it writes its process id
// to `started` first.
std::string hangingAttach(const fs::path& tools, const fs::path& started, const std::string& real) {
    // The id is written to a temporary file and then moved, so the test never reads a partly
    // written number; exec keeps the same process id for the sleep.
    return writeTool(tools / "hdiutil", "if [ \"$1\" = attach ]; then echo $$ > '" + started.string() + ".tmp'; mv '" +
                                            started.string() + ".tmp' '" + started.string() +
                                            "'; exec sleep 1000; fi\nexec " + real + " \"$@\"");
}

TEST_F(MacUpdaterInstallTest, AToolPastItsTimeLimitIsEndedAndItsStepFails) {
    const std::string hdiutil = hangingAttach(temp / "tools", temp / "started", tools + "hdiutil");
    tweak = [&](MacUpdater::Deps& d) {
        d.tools.hdiutil = hdiutil;
        // 300 ms is far shorter than the sleep, so the time limit is what ends the attach.
        d.toolTimeLimit = std::chrono::milliseconds(300);
    };
    const auto phases = install(serve(makeImage({})));
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), Phase::failed(MacUpdater::cannotOpenText));
    expectUntouched();
}

TEST_F(MacUpdaterInstallTest, DestroyingTheUpdaterEndsAToolUnderWayAtOnce) {
    const fs::path started = temp / "started";
    const std::string hdiutil = hangingAttach(temp / "tools", started, tools + "hdiutil");
    tweak = [&](MacUpdater::Deps& d) { d.tools.hdiutil = hdiutil; };
    const AppUpdateInfo offer = serve(makeImage({}));
    {
        MacUpdater updater(main, deps(noProcess));
        updater.install(offer);
        ASSERT_TRUE(main.runUntil([&] { return fs::exists(started); }));
        // As the app quits: the updater goes while its tool runs.
    }
    const pid_t tool = std::stoi(test::readFile(started));
    // Signal 0 only tests whether the process exists; it fails once the tool has ended and been
    // reaped, whereas an unreaped child would still exist.
    EXPECT_NE(::kill(tool, 0), 0);  // ended and reaped, not left running
    expectUntouched();
}

}  // namespace
}  // namespace kavri
