// The engine's grant (kavri-engine-grant) and its launcher, for real: the
// grant installs into a temporary root (never the machine's own default
// location), and the engine runs with its capability only inside a network
// and mount namespace made for the test, as an unprivileged user, with a
// tunnel device node of the test's own in that mount namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/grant/engine_grant.h"
#include "platform/runtime/child_launcher.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/process_runner.h"
#include "tests/support/process_status.h"
#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// kGrantDir is the build's output folder for the grant. The grant program, the launcher and
// engine.sha256 are all taken from there.
const fs::path kGrantDir = fs::path(KAVRI_BINARY_DIR) / "platform" / "grant";
constexpr uid_t kUser = 65534;  // nobody, group nogroup
// kOtherUser is a second unprivileged uid, used wherever a caller other than the granted user is
// needed.
constexpr uid_t kOtherUser = 65533;
// kCapabilities is the exact getcap text expected on the launcher: setpcap and net_admin, in the
// permitted set only ("=p").
const std::string kCapabilities = "cap_setpcap,cap_net_admin=p";
// CAP_NET_ADMIN alone, as /proc/<pid>/status shows a set.
const std::string kNetAdminOnly = "0000000000001000";

// engineVersion reads the first line that starts with "version=" in scripts/engine.conf. substr(8)
// skips those eight characters. It returns an empty string when there is no such line.
std::string engineVersion() {
    std::ifstream conf(fs::path(KAVRI_SOURCE_DIR) / "scripts" / "engine.conf");
    for (std::string line; std::getline(conf, line);)
        if (line.rfind("version=", 0) == 0) return line.substr(8);
    return {};
}

// tool returns the first executable of that name in four fixed folders, or an empty string when
// none has one. SetUp skips the test on an empty result.
std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (const fs::path path = fs::path(dir) / name; ::access(path.c_str(), X_OK) == 0) return path.string();
    return {};
}

// readAll returns the whole file as text. A file that cannot be opened yields an empty string
// rather than an error.
std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stat holds only what the tests compare: owner, group and permission bits.
struct Stat {
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
};

// statOf uses lstat, so a symlink is reported as itself and not as its target. Masking with 07777
// keeps the permission and setuid/setgid/sticky bits but drops the file type, so a folder compares
// directly against 0750. EXPECT records a failed lstat and returns zeros.
Stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

class EngineGrantTest : public ::testing::Test {
protected:
    // Every test here needs root, the listed system tools, the real engine and the checksum the
    // build recorded. Without any of them the test is skipped, not failed.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the grant runs as root, and this test is not";
        for (const char* name : {"setcap", "getcap", "setpriv", "unshare", "nsenter", "ip", "mknod"})
            if (tool(name).empty()) GTEST_SKIP() << "no " << name << " on this machine";
        KAVRI_NEEDS_REAL_ENGINE();
        if (!fs::exists(kGrantDir / "engine.sha256"))
            GTEST_SKIP() << "the build found no engine, so it recorded no checksum (configure again after setup)";
        engine_ = test::realEngine()->path();
        // dir_ is the release folder install creates: base()/<version from engine.conf>.
        dir_ = base() / engineVersion();
    }

    // base() mirrors lib/kavri/engine under the temporary root. It is passed to the grant as
    // KAVRI_ENGINE_GRANT_ROOT.
    fs::path base() const { return temp_ / "lib" / "kavri" / "engine"; }

    // grant runs kavri-engine-grant from the folder `from` (the build's by default) with the
    // temporary root in its environment.
    ProcessRunner::Result grant(const std::vector<std::string>& arguments, const fs::path& from = kGrantDir) const {
        return ProcessRunner::run((from / "kavri-engine-grant").string(), arguments,
                                  {{"KAVRI_ENGINE_GRANT_ROOT", base().string()}});
    }

    // install grants kUser the real engine, the setup most tests start from.
    ProcessRunner::Result install() const {
        return grant({"install", "--user", std::to_string(kUser), "--engine", engine_.string()});
    }

    // Everything under the temporary root as it is: each entry's owner,
    // mode, size, inode and time of change, and the file capabilities.
    std::string snapshot() const {
        // The find format gives each entry's path, uid:gid, octal mode, size, inode and
        // modification time. The inode and time make a rewritten file differ even when its content
        // is unchanged.
        const auto listing =
            ProcessRunner::run(tool("find"), {temp_.path().string(), "-printf", "%p %U:%G %m %s %i %T@\n"});
        // getcap -r adds the file capabilities of everything under the root, so a lost or added
        // capability also changes the snapshot.
        const auto caps = ProcessRunner::run(tool("getcap"), {"-r", temp_.path().string()});
        return listing.output + caps.output;
    }

    // capabilitiesOf returns getcap's line "path caps\n", or an empty string for a file with no
    // capabilities.
    std::string capabilitiesOf(const fs::path& file) const {
        return ProcessRunner::run(tool("getcap"), {file.string()}).output;
    }

    // The grant installed, and beside it a working folder of the granted
    // user's (work_) and the engine's configuration, readable (config_).
    void prepareRun(const std::string& configuration) {
        // An ASSERT here only returns from prepareRun, so each caller checks HasFatalFailure
        // before going on.
        ASSERT_EQ(install().status, 0);
        // The temporary root is opened to 0755 so the unprivileged user can pass through it to
        // reach work_ and config_.
        fs::permissions(temp_.path(), fs::perms(0755));
        work_ = temp_ / "work";
        fs::create_directories(work_);
        // The working folder belongs to uid and gid 65534, so the engine, running as that user,
        // can write there.
        ASSERT_EQ(::chown(work_.c_str(), kUser, kUser), 0);
        config_ = temp_ / "config.json";
        std::ofstream(config_) << configuration;
        // The configuration is made readable by all, because the engine reads it as the granted
        // user.
        fs::permissions(config_, fs::perms(0644));
    }

    test::TempDir temp_;
    fs::path engine_;
    fs::path dir_;
    fs::path work_;
    fs::path config_;
};

TEST_F(EngineGrantTest, InstallsRootOwnedFilesOnlyTheUserReachesAgainAsTheyAreAndRemovesThemAll) {
    const auto installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output;

    // The release folder belongs to root, with nobody's group and mode 0750. Only root and members
    // of that group can enter it.
    const Stat folder = statOf(dir_);
    EXPECT_EQ(folder.uid, 0u);
    EXPECT_EQ(folder.gid, kUser);  // nobody's own group
    EXPECT_EQ(folder.mode, 0750u);
    // found is compared as a whole map, so an extra file, a missing file or a wrong mode fails the
    // test.
    const std::map<std::string, unsigned> files = {
        {"sing-box", 0755}, {"kavri-engine-launcher", 0755}, {"user", 0644}, {"made", 0644}};
    std::map<std::string, unsigned> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const Stat file = statOf(entry.path());
        EXPECT_EQ(file.uid, 0u) << entry.path();
        EXPECT_EQ(file.gid, 0u) << entry.path();
        found[entry.path().filename().string()] = file.mode;
    }
    EXPECT_EQ(found, files);
    // The three folders install had to make (engine, kavri, lib) must be root-owned and 0755.
    for (const fs::path& above : {base(), base().parent_path(), base().parent_path().parent_path()}) {
        const Stat made = statOf(above);
        EXPECT_EQ(made.uid, 0u);
        EXPECT_EQ(made.mode, 0755u) << above;
    }
    // The user file records the granted uid as decimal text followed by a newline.
    EXPECT_EQ(readAll(dir_ / "user"), std::to_string(kUser) + "\n");
    // The installed engine must be a byte-for-byte copy of the engine it was given.
    EXPECT_EQ(readAll(dir_ / "sing-box"), readAll(engine_));
    const fs::path launcher = dir_ / "kavri-engine-launcher";
    EXPECT_EQ(capabilitiesOf(launcher), launcher.string() + " " + kCapabilities + "\n");
    EXPECT_EQ(capabilitiesOf(dir_ / "sing-box"), "");

    // A second install must leave every entry as it was, including inode and time, so it rewrites
    // nothing that is already right.
    const std::string before = snapshot();
    const auto again = install();
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(snapshot(), before);

    const auto removed = grant({"remove"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    // The folders it made are gone; the one that was there stays.
    EXPECT_TRUE(fs::is_empty(temp_.path())) << snapshot();
    // A second remove, with nothing left to remove, still succeeds.
    const auto removedAgain = grant({"remove"});
    EXPECT_EQ(removedAgain.status, 0) << removedAgain.output;
    EXPECT_TRUE(fs::is_directory(temp_.path()));
}

TEST_F(EngineGrantTest, CheckApprovesThisReleasesGrantForItsUserAlone) {
    // releaseChecksum is the checksum the build recorded. It must equal the real engine's, or
    // nothing below would be approved.
    const std::string version = engineVersion(), checksum = EngineGrant::releaseChecksum();
    ASSERT_EQ(EngineGrant::releaseVersion(), version);
    ASSERT_EQ(checksum, EngineGrant::fileChecksum(engine_));
    // Before install, the grant reports notGranted and not broken.
    EXPECT_EQ(EngineGrant::check(base(), version, checksum, kUser).kind, EngineGrant::Kind::notGranted);
    ASSERT_EQ(install().status, 0);

    const auto approved = EngineGrant::check(base(), version, checksum, kUser);
    EXPECT_TRUE(approved.approved()) << approved.reason;
    // An approved status also names the launcher to start.
    EXPECT_EQ(approved.launcher(), dir_ / "kavri-engine-launcher");
    struct Case {
        const char* name;
        EngineGrant::Status status;
        EngineGrant::Kind kind;
    } cases[] = {
        {"another user", EngineGrant::check(base(), version, checksum, kOtherUser), EngineGrant::Kind::notGranted},
        {"root", EngineGrant::check(base(), version, checksum, 0), EngineGrant::Kind::notGranted},
        {"a later release", EngineGrant::check(base(), "9.9.9", checksum, kUser), EngineGrant::Kind::otherRelease},
        {"another engine", EngineGrant::check(base(), version, std::string(64, 'a'), kUser),
         EngineGrant::Kind::broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.kind, c.kind) << c.status.reason;
        EXPECT_FALSE(c.status.reason.empty());
    }
    // cases[2] is the later release, and it reports the version actually installed.
    EXPECT_EQ(cases[2].status.otherVersion, version);

    // A launcher that lost its capability, or an engine someone else may change.
    ASSERT_EQ(ProcessRunner::run(tool("setcap"), {"-r", (dir_ / "kavri-engine-launcher").string()}).status, 0);
    EXPECT_EQ(EngineGrant::check(base(), version, checksum, kUser).kind, EngineGrant::Kind::broken);
    // Installing again repairs the grant, restoring approval.
    ASSERT_EQ(install().status, 0);
    EXPECT_TRUE(EngineGrant::check(base(), version, checksum, kUser).approved());
    // An engine that its group may write is rejected as broken, even though its content is
    // unchanged.
    fs::permissions(dir_ / "sing-box", fs::perms(0775));
    EXPECT_EQ(EngineGrant::check(base(), version, checksum, kUser).kind, EngineGrant::Kind::broken);
    // An engine changed in place after an approval is not taken for the one
    // summed before.
    fs::permissions(dir_ / "sing-box", fs::perms(0755));
    ASSERT_TRUE(EngineGrant::check(base(), version, checksum, kUser).approved());
    {
        // One byte at offset 100 is overwritten in place, leaving the owner, mode and inode as
        // they were. The block closes the stream so the write reaches the file before check runs.
        std::fstream engine(dir_ / "sing-box", std::ios::in | std::ios::out | std::ios::binary);
        engine.seekp(100);
        engine.put('\x7f');
    }
    // check sums the content again on each call rather than trusting the earlier approval.
    EXPECT_EQ(EngineGrant::check(base(), version, checksum, kUser).kind, EngineGrant::Kind::broken);

    ASSERT_EQ(grant({"remove"}).status, 0);
    // Once the grant is removed, check reports notGranted, not broken.
    EXPECT_EQ(EngineGrant::check(base(), version, checksum, kUser).kind, EngineGrant::Kind::notGranted);
}

TEST_F(EngineGrantTest, RemovalKeepsTheFoldersThatWereThereBefore) {
    // base() exists before install, so removal must leave it even though install used it.
    fs::create_directories(base());
    fs::permissions(temp_.path(), fs::perms(0755));
    ASSERT_EQ(install().status, 0);
    const auto removed = grant({"remove"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    // The release folder goes while the folder above it stays.
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_TRUE(fs::is_directory(base()));
}

// Installing replaces the same person's grant of another release, and
// nothing else: another person's, or a folder the grant did not make.
TEST_F(EngineGrantTest, InstallReplacesThePersonsGrantOfAnotherReleaseAlone) {
    // Uid 1 must exist, because the grant refuses a user that does not.
    if (tool("getent").empty() || ProcessRunner::run(tool("getent"), {"passwd", "1"}).status != 0)
        GTEST_SKIP() << "no user 1 (daemon) to stand for another person";
    // installFor installs a grant for a user, then renames its folder so it looks like that user's
    // grant of another release.
    const auto installFor = [&](uid_t user, const char* asRelease) {
        ASSERT_EQ(grant({"install", "--user", std::to_string(user), "--engine", engine_.string()}).status, 0);
        fs::rename(dir_, base() / asRelease);
    };
    installFor(kUser, "1.0.0");
    installFor(1, "1.0.1");  // daemon
    fs::create_directories(base() / "0.9.0");
    // 0.9.0 names kUser, just as a grant's folder would.
    std::ofstream(base() / "0.9.0" / "user") << kUser << "\n";  // no "made": not the grant's
    const auto installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    // kUser's 1.0.0 is replaced (gone), while daemon's 1.0.1 and the folder without "made" are
    // kept.
    const struct {
        const char* release;
        bool kept;
    } cases[] = {{"1.0.0", false}, {"1.0.1", true}, {"0.9.0", true}};
    for (const auto& c : cases) EXPECT_EQ(fs::exists(base() / c.release), c.kept) << c.release << "\n" << snapshot();
    // After the replacement, kUser's grant of this release is approved.
    EXPECT_TRUE(EngineGrant::check(base(), engineVersion(), EngineGrant::releaseChecksum(), kUser).approved());
}

// Through pkexec, the grant is for the person who ran it.
TEST_F(EngineGrantTest, ThePersonWhoRanPkexecIsTheUserWhenNoneIsNamed) {
    // No --user is given; PKEXEC_UID alone names kUser.
    const auto installed =
        ProcessRunner::run((kGrantDir / "kavri-engine-grant").string(), {"install", "--engine", engine_.string()},
                           {{"KAVRI_ENGINE_GRANT_ROOT", base().string()}, {"PKEXEC_UID", std::to_string(kUser)}});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(readAll(dir_ / "user"), std::to_string(kUser) + "\n");
}

TEST_F(EngineGrantTest, RefusesAndInstallsNothingWhenAsked) {
    const test::TempDir other;
    // A shell script stands in as an engine whose checksum cannot match.
    std::ofstream(other / "not-the-engine") << "#!/bin/sh\n";
    // A build whose recorded checksum is another engine's.
    for (const char* name : {"kavri-engine-grant", "kavri-engine-launcher"}) fs::copy(kGrantDir / name, other / name);
    // A checksum line in the two-space "hash  name" format that is not the real engine's.
    std::ofstream(other / "engine.sha256") << std::string(64, '0') << "  sing-box\n";
    fs::permissions(other.path(), fs::perms(0755));
    const std::string user = std::to_string(kUser);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {"another engine", "", {"install", "--user", user, "--engine", (other / "not-the-engine").string()},
         "checksum mismatch"},
        {"another build's checksum",
         (other / "kavri-engine-grant").string(),
         {"install", "--user", user, "--engine", engine_.string()},
         "checksum mismatch"},
        {"root as the user", "", {"install", "--user", "0", "--engine", engine_.string()}, "not root"},
        {"no such user", "", {"install", "--user", "4294967200", "--engine", engine_.string()}, "no user with uid"},
        {"someone else than who ran pkexec", tool("env"),
         {"PKEXEC_UID=" + std::to_string(kOtherUser), (kGrantDir / "kavri-engine-grant").string(), "install", "--user",
          user, "--engine", engine_.string()},
         "not the person who ran pkexec"},
        {"not run as root", tool("setpriv"),
         {"--reuid=65534", "--regid=65534", "--clear-groups", (kGrantDir / "kavri-engine-grant").string(), "install",
          "--user", user, "--engine", engine_.string()},
         "must run as root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs with the temporary root in its environment, so a refusal that went wrong
        // would show up there.
        const auto result = c.program.empty() ? grant(c.arguments)
                                              : ProcessRunner::run(c.program, c.arguments,
                                                                   {{"KAVRI_ENGINE_GRANT_ROOT", base().string()}});
        // Each refusal must fail, say why, and leave the temporary root empty: nothing is
        // installed first and rolled back.
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_TRUE(fs::is_empty(temp_.path())) << snapshot();
    }
}

TEST_F(EngineGrantTest, LauncherServesTheGrantedUserAloneAndRunsNothingButItsEngine) {
    ASSERT_EQ(install().status, 0);
    fs::permissions(temp_.path(), fs::perms(0755));
    // A copy of the launcher beside a program of someone else's.
    const fs::path copy = temp_ / "copy";
    fs::create_directories(copy);
    fs::copy(dir_ / "kavri-engine-launcher", copy / "kavri-engine-launcher");
    fs::copy(tool("true"), copy / "sing-box");
    fs::permissions(copy, fs::perms(0755));
    const std::string launcher = (dir_ / "kavri-engine-launcher").string();
    // as runs a program through setpriv with the given real uid and gid and no supplementary
    // groups. The gid defaults to kUser, whose group may enter the 0750 release folder.
    auto as = [](uid_t uid, const std::string& program, std::vector<std::string> arguments, gid_t gid = kUser) {
        std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                        "--clear-groups", program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return ProcessRunner::run(tool("setpriv"), all);
    };
    struct Case {
        const char* name;
        ProcessRunner::Result result;
        int status;  // -1: any failure
        const char* says;
    } cases[] = {
        {"another user of the group", as(kOtherUser, launcher, {"--", "version"}), 126, "called by user 65533"},
        {"another user", as(kOtherUser, launcher, {"--", "version"}, kOtherUser), -1, ""},
        {"root", ProcessRunner::run(launcher, {"--", "version"}), 126, "called by user 0"},
        {"a copy elsewhere", as(kUser, (copy / "kavri-engine-launcher").string(), {"--", "version"}), 126,
         "no grant recorded"},
        {"a program named", as(kUser, launcher, {"--exec", "/bin/sh", "--", "-c", "id"}), 2, "usage"},
        {"a relative path", as(kUser, launcher, {"--read", "config.json", "--", "version"}), 2, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status < 0)
            EXPECT_NE(c.result.status, 0) << c.result.output;
        else
            EXPECT_EQ(c.result.status, c.status) << c.result.output;
        EXPECT_NE(c.result.output.find(c.says), std::string::npos) << c.result.output;
        // No case may reach the engine, so its version line must be absent.
        EXPECT_EQ(c.result.output.find("sing-box version"), std::string::npos) << c.result.output;
    }
    // The granted user runs the engine itself.
    const auto granted = as(kUser, launcher, {"--", "version"});
    EXPECT_EQ(granted.status, 0) << granted.output;
    // The granted user gets the engine's own version line, matching engine.conf.
    EXPECT_NE(granted.output.find("sing-box version " + engineVersion()), std::string::npos) << granted.output;
}

// Ends the engine however the test ends.
struct EngineGuard {
    pid_t pid = -1;
    ~EngineGuard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ChildLauncher::reap(pid);
        }
    }
};

// A program that starts the engine, its output and errors read until the
// engine says it has started (or the output ends); `pid` is the program's
// as soon as it runs. The pipe stays open while this lives, so that the
// engine's writes do not end it.
struct StartedEngine {
    // output is the pipe's read end.
    FileDescriptor output;
    // printed holds every line read so far.
    std::string printed;
    // started records whether the start line was seen before the output ended.
    bool started = false;
};

StartedEngine startEngine(const std::string& program, const std::vector<std::string>& arguments, pid_t& pid) {
    StartedEngine out;
    int fds[2];
    // O_CLOEXEC keeps both ends of the pipe out of any program the launch executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return out;
    out.output = FileDescriptor(fds[0]);
    {
        // The write end is closed when this block ends. The test then holds no write end, so fgets
        // sees end of file once the child's side closes.
        const FileDescriptor writeEnd(fds[1]);
        ChildLauncher::Program child;
        child.program = program;
        child.arguments = arguments;
        child.output = writeEnd.get();
        // pid is written before any output is read, so the caller's guard can end the process even
        // if reading stops early.
        pid = ChildLauncher::launch(child);
    }
    // fdopen works on a duplicate, so fclose closes only the duplicate and leaves out.output open.
    FILE* output = ::fdopen(::dup(out.output.get()), "r");
    if (!output) return out;
    char line[4096];
    // Reading stops at the first line containing "sing-box started", or at end of file. A line
    // longer than 4095 characters is read in pieces.
    while (!out.started && std::fgets(line, sizeof line, output)) {
        out.printed += line;
        out.started = std::string(line).find("sing-box started") != std::string::npos;
    }
    std::fclose(output);
    return out;
}

TEST_F(EngineGrantTest, TheEngineEndsWithTheProcessThatStartedTheLauncher) {
    // A shell as the granted user starts the launcher and is then killed
    // outright while the engine runs (no tunnel here: a direct outbound
    // alone). The exec that gives the launcher its capabilities clears the
    // parent-death signal its starter set; the engine still ends with it.
    prepareRun(R"({"log":{"level":"info"},"outbounds":[{"type":"direct","tag":"direct"}]})");
    // prepareRun's ASSERT only returns from the helper, so a fatal failure there must stop the
    // test here.
    ASSERT_FALSE(HasFatalFailure());
    const fs::path &work = work_, &config = config_;
    // exec keeps the shell's pid, so the number echoed is the pid the launcher and then the engine
    // run under. The Name check below confirms this.
    const std::string script = "echo \"engine $$\"; exec " + (dir_ / "kavri-engine-launcher").string() + " --write " +
                               work.string() + " --read " + config.string() + " -- run -c " + config.string() +
                               " -D " + work.string();
    // The shell forks the launcher, whose parent it stays.
    EngineGuard starter;
    // The outer shell runs the inner one in the background and waits, so it stays the parent.
    // starter.pid is setpriv's, which becomes that outer shell.
    const auto run = startEngine(tool("setpriv"),
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                  "/bin/sh -c '" + script + "' & wait"},
                                 starter.pid);
    ASSERT_TRUE(run.started) << run.printed;
    const auto at = run.printed.find("engine ");
    ASSERT_NE(at, std::string::npos) << run.printed;
    // The digits after "engine " are the engine's pid.
    const pid_t engine = std::stoi(run.printed.substr(at + 7));
    // A pidfd lets the test wait for a process that is not its child; it becomes readable when
    // that process exits.
    const FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, engine, 0)));
    ASSERT_TRUE(ended) << "the engine " << engine << " is gone already\n" << run.printed;
    EXPECT_EQ(test::processStatus(engine).at("Name"), "sing-box");

    // Killing the starter with SIGKILL gives it no chance to stop the engine itself.
    ASSERT_EQ(::kill(starter.pid, SIGKILL), 0);
    ChildLauncher::reap(std::exchange(starter.pid, -1));
    pollfd gone{ended.get(), POLLIN, 0};
    // The test waits up to 60 seconds for the engine to exit.
    const bool endedWithIt = ::poll(&gone, 1, 60'000) == 1;
    // An engine that outlives the wait is killed, so none is left running.
    if (!endedWithIt) ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, WNOHANG);  // where this process is its reaper
    EXPECT_TRUE(endedWithIt) << "the engine outlived the process that started it";
}

TEST_F(EngineGrantTest, EngineBringsUpItsRoutedTunnelInANamespaceWithTheNetworkCapabilityAlone) {
    if (!fs::is_directory("/dev/net")) GTEST_SKIP() << "no /dev/net to lay the test's own tunnel device over";
    struct stat machineTun {};
    // The machine's own tunnel node is recorded, so the test can confirm afterwards that it is
    // untouched.
    const bool hadTun = ::stat("/dev/net/tun", &machineTun) == 0;
    prepareRun(R"({"log":{"level":"info"},
        "inbounds":[{"type":"tun","tag":"tun-in","interface_name":"kavrigrant0","address":["198.51.100.1/30"],
                     "auto_route":true,"strict_route":true,"stack":"gvisor"}],
        "outbounds":[{"type":"direct","tag":"direct"}]})");
    ASSERT_FALSE(HasFatalFailure());
    const fs::path &work = work_, &config = config_;

    // As root in the new namespaces: a tunnel device node of its own over
    // /dev/net (the mount namespace is private), then the granted user.
    const std::string script = "set -e; mount -t tmpfs -o mode=0755 tmpfs /dev/net; "
                               "mknod -m 0666 /dev/net/tun c 10 200; " +
                               tool("ip") + " link set lo up; exec " + tool("setpriv") +
                               " --reuid=65534 --regid=65534 --clear-groups " +
                               (dir_ / "kavri-engine-launcher").string() +
                               " --write " + work.string() + " --read " + config.string() +
                               " --device /dev/net/tun -- run -c " + config.string() + " -D " + work.string();
    EngineGuard engine;
    // unshare, the shell, setpriv and the launcher exec in turn.
    const auto run = startEngine(tool("unshare"), {"--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                                 engine.pid);
    ASSERT_TRUE(run.started) << run.printed;
    const std::string& printed = run.printed;

    // processStatus reads /proc/<pid>/status for the process that is now the engine.
    const auto status = test::processStatus(engine.pid);
    // The Uid line starts with the real uid, here 65534.
    EXPECT_EQ(status.at("Uid").substr(0, 5), "65534");
    // Every capability set, including bounding and ambient, must hold CAP_NET_ADMIN and nothing
    // else.
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
        EXPECT_EQ(status.at(set), kNetAdminOnly) << set;
    EXPECT_EQ(status.at("NoNewPrivs"), "1");
    // The engine's output must mention "Landlocked".
    EXPECT_NE(printed.find("Landlocked"), std::string::npos) << printed;

    // nsenter joins the engine's network namespace to read its routing rules.
    const std::string ns = "--net=/proc/" + std::to_string(engine.pid) + "/ns/net";
    // /proc/<pid>/net/dev lists the devices of that process's network namespace.
    EXPECT_NE(readAll("/proc/" + std::to_string(engine.pid) + "/net/dev").find("kavrigrant0:"), std::string::npos);
    const auto rules = ProcessRunner::run(tool("nsenter"), {ns, tool("ip"), "rule"});
    EXPECT_NE(rules.output.find("iif kavrigrant0"), std::string::npos) << rules.output;  // strict routing's rules
    // None of it outside the namespace.
    EXPECT_EQ(readAll("/proc/self/net/dev").find("kavrigrant0"), std::string::npos);

    ASSERT_EQ(::kill(engine.pid, SIGTERM), 0);
    // The engine is reaped here, and pid is cleared so the guard does nothing more.
    ChildLauncher::reap(std::exchange(engine.pid, -1));
    struct stat tunAfter {};
    // /dev/net/tun must exist exactly when it did before, with the same mode and device numbers.
    EXPECT_EQ(::stat("/dev/net/tun", &tunAfter) == 0, hadTun);
    if (hadTun) {
        EXPECT_EQ(tunAfter.st_mode, machineTun.st_mode);
        EXPECT_EQ(tunAfter.st_rdev, machineTun.st_rdev);
    }
}

// What a dead engine leaves in the routing goes through the launcher, for
// the granted user alone: the rules at the engine's priorities or of its
// table, and its device when that is a tunnel device; nothing else.
TEST_F(EngineGrantTest, LauncherCleansTheEnginesRulesAndTunnelDeviceAndNothingElse) {
    ASSERT_EQ(install().status, 0);
    fs::permissions(temp_.path(), fs::perms(0755));
    // Both tools are looked up once and reused in the script text.
    const std::string ip = tool("ip"), launcher = (dir_ / "kavri-engine-launcher").string();
    // as builds shell text that runs the launcher's --clean as the given uid, then echoes its exit
    // status.
    const auto as = [&](uid_t uid, const std::string& link) {
        return tool("setpriv") + " --reuid=" + std::to_string(uid) + " --regid=65534 --clear-groups " + launcher +
               " --clean --table 2022 --rule-index 9000 --link " + link + "; echo \"status $?\"; ";
    };
    // The engine's own (9000 to 9010, or table 2022) beside others' rules,
    // a tunnel device, and a device of another kind under the name asked for.
    const std::string script =
        "set -e; " + ip + " link set lo up; " + ip + " rule add priority 8999 lookup main; " + ip +
        " rule add priority 9000 lookup 2022; " + ip + " rule add priority 9005 from 192.0.2.0/24 lookup 100; " + ip +
        " rule add priority 9010 nop; " + ip + " rule add priority 9011 lookup 100; " + ip +
        " rule add priority 100 to 198.51.100.0/24 lookup 2022; " + ip + " -6 rule add priority 9003 unreachable; " +
        ip + " -6 rule add priority 9020 lookup 100; " + ip + " tuntap add kvclean0 mode tun; " + ip +
        " link add kvveth0 type veth peer name kvveth1; set +e; " + as(kOtherUser, "kvclean0") +
        as(kUser, "kvclean0") + as(kUser, "kvveth0") + as(kUser, "kvclean0") + "echo rules:; " + ip +
        " rule show; " + ip + " -6 rule show; " + ip + " -o link show";
    // unshare --net gives a throwaway network namespace, so the rules and devices made as root
    // never touch the machine's.
    const auto result = ProcessRunner::run(tool("unshare"), {"--net", "/bin/sh", "-c", script});
    const std::string& out = result.output;
    // Another user: refused, nothing removed.
    EXPECT_NE(out.find("refused: granted to user 65534, called by user 65533"), std::string::npos) << out;
    const auto firstRemoved = out.find("[launcher] removed");
    ASSERT_NE(firstRemoved, std::string::npos) << out;
    // The refusal's "status 126" comes before the first removal, so the refused call removed
    // nothing.
    EXPECT_LT(out.find("status 126"), firstRemoved) << out;
    for (const char* said : {"removed the IPv4 rule, priority 9000, table 2022",
                             "removed the IPv4 rule, priority 9005, table 100", "removed the IPv4 rule, priority 9010",
                             "removed the IPv4 rule, priority 100, table 2022", "removed the IPv6 rule, priority 9003",
                             "removed the tunnel device kvclean0", "kept the device kvveth0: not a tunnel device (veth)",
                             "nothing of the engine left in the routing"})
        EXPECT_NE(out.find(std::string("[launcher] ") + said), std::string::npos) << said << "\n" << out;
    // The trailing newline tells a status of 1 apart from 126; no call may exit 1.
    EXPECT_EQ(out.find("status 1\n"), std::string::npos) << out;
    // Only the listing printed after the calls is checked for what remains.
    const std::string after = out.substr(out.find("rules:"));
    for (const char* kept : {"8999:\tfrom all lookup main", "9011:\tfrom all lookup 100", "9020:\tfrom all lookup 100",
                             "kvveth0@kvveth1"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
    // "lookup 2022" must be absent, which covers the priority-100 rule outside the 9000 to 9010
    // range.
    for (const char* gone : {"9000:", "9005:", "9010:", "9003:", "lookup 2022", "kvclean0"})
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << "\n" << after;
}

}  // namespace
}  // namespace kavri
