#include "app/updater/mac_updater.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/runtime/manual_executor.h"
#include "core/bundle_info.h"
#include "platform/codesign/code_signature.h"
#include "platform/runtime/process_start.h"
#include "testing/test_pki.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

const std::string codesignTool = std::string(KAVRI_BINARY_DIR) + "/platform/tools/codesign";

// Signs an app as a release is signed; the digest of its signed list.
std::string signed_(const fs::path& app) {
    const auto identity = TestPki::shared().signingIdentity("KV7TEAM0ID");
    CodeSignature::sign(app, identity.certFile, identity.keyFile);
    return CodeSignature::describe(app).sealDigest;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Children of a process (its main thread's), by their command names.
std::vector<std::string> childCommands(pid_t pid) {
    std::vector<std::string> out;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        comm >> name;
        out.push_back(name);
    }
    return out;
}

// The bash process that runs a script in `folder`.
pid_t scriptProcess(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.starts_with(std::string("/bin/bash\0", 10) + folder.string())) {
            return static_cast<pid_t>(std::stol(e.path().filename().string()));
        }
    }
    return -1;
}

// An apps folder for a swap: the running app's bundle ("old") and an
// update's staged copy ("new"), each writing down its launches in
// `launches` (made empty).
struct SwapFolder {
    SwapFolder() {
        test::writeFakeBundle(current, "old", launches);
        test::writeFakeBundle(staged, "new", launches);
        std::ofstream{launches};
    }
    test::TempDir temp;
    const fs::path apps = temp / "apps";
    const fs::path current = apps / "Kavri.app";
    const fs::path staged = apps / ".kavri-update-1.app";
    const fs::path previous = apps / ".kavri-previous-2.app";
    const fs::path launches = temp / "launches";
};

TEST(MacUpdaterTest, CleanupRemovesOnlyTheLeftoversOfAnUpdate) {
    test::TempDir temp;
    const fs::path bundle = temp / "Kavri.app";
    for (const char* name : {"Kavri.app", ".kavri-update-1.app", ".kavri-previous-2.app", "kavri-update-3.app"}) {
        fs::create_directories(temp / name / "Contents");
    }
    std::ofstream(temp / ".kavri-update-file");
    MacUpdater::cleanupLeftovers(bundle);
    EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"Kavri.app", "kavri-update-3.app"}));
    MacUpdater::cleanupLeftovers(temp / "missing" / "Kavri.app");  // an unreadable folder is no error
}

// The folder's name holds every character that is special inside double quotes.
TEST(MacUpdaterTest, TheScriptWaitsForTheAppThenSwapsTheBundlesAndStartsTheNewOne) {
    test::TempDir temp;
    const fs::path folder = temp / "Apps \"$HOME\" `x` \\ end";
    const fs::path current = folder / "Kavri.app";
    const fs::path staged = folder / ".kavri-update-0A.app";
    test::writeFakeBundle(current, "old", temp / "launches");
    test::writeFakeBundle(staged, "new", temp / "launches");
    fs::create_directories(temp / "tmp");

    const pid_t app = ::fork();  // stands for the running app
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    std::vector<std::chrono::milliseconds> terminations;
    ManualExecutor main;
    MacUpdater::Deps deps;
    deps.bundle = current;
    deps.temporaryDirectory = temp / "tmp";
    deps.pid = app;
    deps.terminateAfter = [&](auto delay) { terminations.push_back(delay); };
    deps.tools.codesign = codesignTool;
    deps.codeSigningRoots = TestPki::shared().caFile();
    MacUpdater updater(main, deps);
    updater.swapAndRelaunch(staged, signed_(staged));
    EXPECT_EQ(terminations, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300)});
    const auto scripts = entries(temp / "tmp");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].starts_with("kavri-swap-") && scripts[0].ends_with(".sh"));
    EXPECT_EQ(fs::status(temp / "tmp" / scripts[0]).permissions(), fs::perms(0755));

    // While the app runs, the script only waits.
    pid_t script = -1;
    ASSERT_TRUE(test::eventually([&] { return (script = scriptProcess(temp / "tmp")) > 0; }));
    ASSERT_TRUE(test::eventually([&] {
        const auto children = childCommands(script);
        return std::find(children.begin(), children.end(), "sleep") != children.end();
    }));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "old");
    EXPECT_TRUE(fs::exists(staged));

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ASSERT_TRUE(test::eventually([&] { return entries(temp / "tmp").empty() && test::readFile(temp / "launches").ends_with("\n"); }));
    EXPECT_EQ(test::readFile(current / "Contents" / "version"), "new");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"Kavri.app"});
    EXPECT_EQ(test::readFile(temp / "launches"), "new \n");
}

TEST(MacUpdaterTest, AFailedMoveOrACopyChangedSinceItsCheckLeavesTheOldAppWorkingAndStartsIt) {
    struct Case {
        const char* name;
        bool stagedExists;        // the new copy vanished after its last check: moving it in fails
        bool previousReachable;   // the old one cannot be put aside
        std::function<void(const fs::path&)> change;  // what happens to the copy after its check
    } cases[] = {
        {"new copy cannot be moved in", false, true, {}},
        {"old copy cannot be moved aside", true, false, {}},
        {"a file added to the copy", true, true,
         [](const fs::path& staged) { std::ofstream(staged / "Contents" / "MacOS" / "extra") << "x"; }},
        {"the copy swapped for another one, signed alike", true, true,
         [](const fs::path& staged) {
             std::ofstream(staged / "Contents" / "version", std::ios::app) << " again";
             signed_(staged);
         }},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        const fs::path apps = temp / "apps";
        const fs::path current = apps / "Kavri.app";
        const fs::path staged = apps / ".kavri-update-1.app";
        test::writeFakeBundle(current, "old", temp / "launches");
        std::string digest(64, '0');
        if (c.stagedExists) {
            test::writeFakeBundle(staged, "new", temp / "launches");
            digest = signed_(staged);
        }
        if (c.change) c.change(staged);
        const fs::path previous =
            c.previousReachable ? apps / ".kavri-previous-2.app" : apps / "missing" / ".kavri-previous-2.app";
        const fs::path script = temp / "swap.sh";
        // No process has this id: the script does not wait. A copy that
        // vanished is taken as checked, so that its move is what fails.
        const std::string check = c.stagedExists ? codesignTool : "/bin/true";
        std::ofstream(script) << MacUpdater::swapScript({current,
                                                         staged,
                                                         previous,
                                                         4194304,
                                                         check,
                                                         TestPki::shared().caFile(),
                                                         digest,
                                                         {},
                                                         MacUpdater::oldAppWaitLimit});

        const int status = std::system(("/bin/bash " + script.string()).c_str());
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
        EXPECT_FALSE(fs::exists(script)) << c.name;
        EXPECT_EQ(entries(apps), (std::vector<std::string>{"Kavri.app"})) << c.name;
        EXPECT_EQ(test::readFile(current / "Contents" / "version"), "old") << c.name;
        ASSERT_TRUE(test::eventually([&] { return test::readFile(temp / "launches").ends_with("\n"); })) << c.name;
        EXPECT_EQ(test::readFile(temp / "launches"), "old \n") << c.name;
    }
}

// A folder that appears in the bundle's place between the two moves (put
// there by hand, or by another copy) is never moved into: an empty one is
// replaced by the new app, one with content is left as it is, and the old
// app stays where it was put aside. The script is read from a pipe, so that
// the folder comes exactly between the moves.
TEST(MacUpdaterTest, AFolderThatReappearsInTheBundlesPlaceIsNeverMovedInto) {
    struct Case {
        const char* name;
        bool withContent;
        int status;
        std::vector<std::string> apps;  // the apps folder afterwards
        const char* version;            // of what is in the bundle's place
        const char* launched;
    } cases[] = {
        {"an empty folder", false, 0, {"Kavri.app"}, "new", "new \n"},
        {"a folder with content", true, 1, {".kavri-previous-2.app", ".kavri-update-1.app", "Kavri.app"}, "planted", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SwapFolder f;
        const auto& [temp, apps, current, staged, previous, launches] = f;
        const std::string text = MacUpdater::swapScript({current, staged, previous, 4194304, codesignTool,
                                                         TestPki::shared().caFile(), signed_(staged), {},
                                                         MacUpdater::oldAppWaitLimit});
        const auto secondMove = text.find("\n\n# Ставим новое");
        ASSERT_NE(secondMove, std::string::npos);

        const fs::path script = temp / "swap.sh";
        ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
        const pid_t bash = ::fork();
        if (bash == 0) {
            ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::ofstream pipe(script);
        pipe << text.substr(0, secondMove + 1) << std::flush;
        ASSERT_TRUE(test::eventually([&] { return fs::exists(previous) && !fs::exists(current); }));
        fs::create_directories(current);
        if (c.withContent) std::ofstream(current / "version") << "planted";
        pipe << text.substr(secondMove + 1) << "\n" << std::flush;
        pipe.close();
        int status = -1;
        ASSERT_EQ(::waitpid(bash, &status, 0), bash);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(entries(apps), c.apps);
        const fs::path version = c.withContent ? current / "version" : current / "Contents" / "version";
        EXPECT_EQ(test::readFile(version), c.version);
        if (c.withContent) {
            EXPECT_EQ(entries(current), std::vector<std::string>{"version"}) << "moved into";
            EXPECT_EQ(test::readFile(previous / "Contents" / "version"), "old");
        }
        if (*c.launched) {
            ASSERT_TRUE(test::eventually([&] { return test::readFile(temp / "launches") == c.launched; }));
        }
        EXPECT_EQ(test::readFile(temp / "launches"), c.launched);
    }
}

// The script waits for the old app itself: a process that took its id after
// it ended (same id, another start time) is not waited for, and an old app
// still running at the wait's limit is left as it is, nothing replaced.
TEST(MacUpdaterTest, TheScriptWaitsForTheOldAppItselfAndNoLongerThanItsLimit) {
    const pid_t other = ::fork();  // holds the old app's id
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto kill = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    const std::shared_ptr<void> ended(nullptr, [&](void*) { kill(other); });
    const auto started = ProcessStart::of(other);
    ASSERT_TRUE(started);
    struct Case {
        const char* name;
        std::uint64_t pidStart;
        std::chrono::seconds limit;
        int status;
        const char* version;   // of the app in place afterwards
        const char* launched;  // what the script started
    } cases[] = {
        {"the id went to another process", *started + 1, MacUpdater::oldAppWaitLimit, 0, "new", "new \n"},
        {"the old app outlasts the limit", *started, std::chrono::seconds(0), 1, "old", ""},
    };
    for (const auto& c : cases) {
        const SwapFolder f;
        const auto& [temp, apps, current, staged, previous, launches] = f;
        const fs::path script = temp / "swap.sh";
        std::ofstream(script) << MacUpdater::swapScript({current, staged, previous, other,
                                                         codesignTool, TestPki::shared().caFile(), signed_(staged),
                                                         c.pidStart, c.limit});
        const pid_t bash = ::fork();
        if (bash == 0) {
            ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = -1;
        const bool ended = test::eventually([&] { return ::waitpid(bash, &status, WNOHANG) == bash; });
        if (!ended) kill(bash);
        ASSERT_TRUE(ended) << c.name << ": the script still waits";
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        EXPECT_FALSE(fs::exists(script)) << c.name;
        EXPECT_EQ(entries(apps), (std::vector<std::string>{"Kavri.app"})) << c.name;
        EXPECT_EQ(test::readFile(current / "Contents" / "version"), c.version) << c.name;
        if (*c.launched) {
            ASSERT_TRUE(test::eventually([&] { return test::readFile(temp / "launches") == c.launched; })) << c.name;
        }
        EXPECT_EQ(test::readFile(temp / "launches"), c.launched) << c.name;
    }
}

TEST(MacUpdaterTest, TheScriptTextHasTheExpectedShape) {
    const std::string text = MacUpdater::swapScript({"/A/Kavri.app",
                                                     "/A/.kavri-update-U.app",
                                                     "/A/.kavri-previous-P.app",
                                                     42,
                                                     "/A/Kavri.app/Contents/Helpers/codesign",
                                                     "/etc/roots.pem",
                                                     "0a1b",
                                                     {},
                                                     MacUpdater::oldAppWaitLimit});
    EXPECT_TRUE(text.starts_with("#!/bin/bash\n# Ждём, пока прежняя версия закроется"));
    EXPECT_NE(text.find("\nwhile kill -0 42 2>/dev/null; do\n    if (( SECONDS >= 60 )); then\n"), std::string::npos);
    EXPECT_NE(text.find("\n    sleep 0.2\ndone\n\n# Прежде чем подменять"), std::string::npos);
    EXPECT_NE(text.find("\nif ! KAVRI_CODE_SIGNING_ROOTS=\"/etc/roots.pem\" \"/A/Kavri.app/Contents/Helpers/codesign\" "
                        "--verify --deep --strict -R \"=cdhash H\\\"0a1b\\\"\" \"/A/.kavri-update-U.app\"; then\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n    exit 1\nfi\n\n# Убираем"), std::string::npos);
    // Every move names its destination itself (-T), never a folder to move into.
    EXPECT_NE(text.find("\nif ! /bin/mv -T \"/A/Kavri.app\" \"/A/.kavri-previous-P.app\"; then\n    # Сдвинуть"),
              std::string::npos);
    EXPECT_NE(text.find("\nif ! /bin/mv -T \"/A/.kavri-update-U.app\" \"/A/Kavri.app\"; then\n"), std::string::npos);
    EXPECT_NE(text.find("\n    /bin/mv -T \"/A/.kavri-previous-P.app\" \"/A/Kavri.app\"\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("/bin/rm -rf \"/A/.kavri-previous-P.app\"\n"
                               "/usr/bin/setsid -f \"/A/Kavri.app/Contents/MacOS/kavri\" </dev/null\n"
                               "/bin/rm -f \"$0\""));
}

// The build comes from the one bounded reader of Info.plist: a file it
// refuses (a link, one too long) names no build.
TEST(MacUpdaterTest, TheBuildIsReadOnlyFromAnInfoPlistTheBundleReaderTakes) {
    const auto plist = [](const std::string& build, std::size_t padding = 0) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleVersion</key><string>" +
               build + "</string><key>Pad</key><string>" + std::string(padding, 'x') + "</string></dict></plist>\n";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& info, const fs::path& aside)> write;
        std::optional<std::int64_t> build;
    } cases[] = {
        {"a plain file", [&](const fs::path& info, const fs::path&) { std::ofstream(info) << plist("6"); }, 6},
        {"a link to a file elsewhere",
         [&](const fs::path& info, const fs::path& aside) {
             std::ofstream(aside) << plist("9");
             fs::create_symlink(aside, info);
         },
         std::nullopt},
        {"a file longer than an Info.plist can be",
         [&](const fs::path& info, const fs::path&) { std::ofstream(info) << plist("7", BundleInfo::maxFileBytes); },
         std::nullopt},
        {"a folder", [](const fs::path& info, const fs::path&) { fs::create_directory(info); }, std::nullopt},
        {"no file", [](const fs::path&, const fs::path&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        const fs::path app = temp / "Kavri.app";
        fs::create_directories(app / "Contents");
        c.write(app / "Contents" / "Info.plist", temp / "elsewhere.plist");
        EXPECT_EQ(MacUpdater::bundleBuild(app), c.build) << c.name;
    }
}

// A slow link that keeps bringing bytes still delivers the image; one that
// brings none ends within a minute.
TEST(MacUpdaterTest, TheDownloadHasHoursWhileItMovesAndAMinuteWhileItStalls) {
    const auto config = MacUpdater::systemDeps([](std::chrono::milliseconds) {}).downloads.config();
    EXPECT_GE(config.resourceTimeout, std::chrono::hours(1));
    EXPECT_EQ(config.requestTimeout, std::chrono::minutes(1));
}

}  // namespace
}  // namespace kavri
