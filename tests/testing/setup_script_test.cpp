// scripts/setup while another package manager run holds the package
// manager's lock, as the automatic update of a fresh machine often does. apt
// and dpkg work in a root folder of the test's own (APT_CONFIG,
// DPKG_ADMINDIR), where no package is installed nor known.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/net/tcp_listener.h"
#include "testing/child_process.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
namespace fs = std::filesystem;

TEST(SetupScript, WaitsForTheLockOfAnotherPackageManagerRun) {
    test::TempDir dir;
    const auto root = dir / "root";
    for (const char* folder : {"var/lib/apt/lists/partial", "var/lib/dpkg", "var/cache/apt/archives/partial",
                               "etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d"})
        fs::create_directories(root / folder);
    std::ofstream(root / "var/lib/dpkg/status");
    std::ofstream(root / "etc/apt/sources.list");
    std::ofstream(dir / "apt.conf") << "Dir \"" << root.string() << "/\";\n";
    // For a user other than root, setup asks sudo: here it runs the command
    // as it is, in this environment.
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(dir / "bin" / "sudo", fs::perms::owner_all);

    // The other run's lock, held by this test.
    const auto lockFile = root / "var/lib/dpkg/lock-frontend";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock, F_SETLK, &whole), 0);

    ChildProcess setup("/bin/sh", {"-c", "exec \"$0\" >&2", KAVRI_SOURCE_DIR "/scripts/setup"},
                       {{"APT_CONFIG", (dir / "apt.conf").string()},
                        {"DPKG_ADMINDIR", (root / "var/lib/dpkg").string()},
                        {"LC_ALL", "C"},
                        {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
                       dir / "setup.out");
    ASSERT_TRUE(setup.waitForOutput("setup: waiting", std::chrono::minutes(5))) << setup.output();
    EXPECT_NE(setup.output().find("(pid " + std::to_string(::getpid()) + ") holds " + lockFile.string()),
              std::string::npos)
        << setup.output();
    ::close(lock);

    // Once the lock is free it installs; apt knows no package in this root,
    // and says so.
    setup.wait();
    EXPECT_NE(setup.output().find("Unable to locate package"), std::string::npos) << setup.output();
    EXPECT_EQ(setup.output().find("Could not get lock"), std::string::npos) << setup.output();
}

// The engine: built once into the cache folder and reused while its version
// stays; without Go, one line says that durnel runs its stand-in.
TEST(SetupScript, EngineIsReusedAndItsAbsenceSaidInOneLine) {
    test::TempDir dir;
    const std::string version = [] {
        std::ifstream conf(KAVRI_SOURCE_DIR "/scripts/engine.conf");
        for (std::string line; std::getline(conf, line);)
            if (line.rfind("version=", 0) == 0) return line.substr(8);
        return std::string();
    }();
    ASSERT_FALSE(version.empty());
    // A PATH with what setup needs besides Go: the shell's tools, dpkg-query.
    fs::create_directories(dir / "bin");
    for (const char* tool : {"sh", "bash", "sed", "grep", "head", "dirname", "mkdir", "mktemp", "tail", "rm", "mv",
                             "dpkg-query", "env"})
        for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            if (fs::exists(fs::path(folder) / tool)) {
                fs::create_symlink(fs::path(folder) / tool, dir / "bin" / tool);
                break;
            }
    const std::map<std::string, std::string> env{{"XDG_CACHE_HOME", (dir / "cache").string()},
                                                 {"PATH", (dir / "bin").string()}};
    const auto runSetup = [&](const std::string& name) {
        ChildProcess setup((dir / "bin" / "bash").string(), {KAVRI_SOURCE_DIR "/scripts/setup"}, env, dir / name,
                           dir / name);
        EXPECT_EQ(setup.wait(), 0) << setup.output();
        return setup.output();
    };

    const std::string absent = runSetup("no-go.out");
    EXPECT_EQ(absent, "setup: no Go toolchain, so no sing-box " + version +
                          ": durnel runs its stand-in engine (install Go, then run scripts/setup again)\n");

    // The release in place (a program that says it is): nothing to do.
    const auto installed = dir / "cache/kavri/engine" / ("v" + version) / "sing-box";
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "#!/bin/sh\necho 'sing-box version " << version << "'\n";
    fs::permissions(installed, fs::perms::owner_all);
    EXPECT_EQ(runSetup("again.out"), "");
}

// The engine's build against a module proxy that takes connections and never
// answers: it ends at its time limit, or when setup is interrupted, and
// leaves no staging folder either way.
TEST(SetupScript, AnEngineBuildThatHangsEndsAtItsLimitOrInterruptionLeavingNothing) {
    std::string go;
    for (const char* candidate : {"/usr/local/go/bin/go", "/usr/lib/go/bin/go", "/usr/bin/go"})
        if (go.empty() && fs::exists(candidate)) go = candidate;
    if (go.empty()) GTEST_SKIP() << "no Go toolchain to build with";
    const TcpListener silent("127.0.0.1", 0);  // never accepts, never answers
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "at its limit");
        test::TempDir dir;
        fs::create_directories(dir / "bin");
        fs::create_symlink(go, dir / "bin" / "go");
        for (const char* tool : {"sh", "bash", "sed", "grep", "head", "dirname", "mkdir", "mktemp", "tail", "rm",
                                 "mv", "dpkg-query", "env", "timeout"})
            for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
                if (fs::exists(fs::path(folder) / tool)) {
                    fs::create_symlink(fs::path(folder) / tool, dir / "bin" / tool);
                    break;
                }
        // Go's own folders are the test's, so that nothing it already
        // fetched lets it build without the proxy.
        const std::map<std::string, std::string> env{
            {"XDG_CACHE_HOME", (dir / "cache").string()}, {"PATH", (dir / "bin").string()},
            {"HOME", dir.path().string()},
            {"GOPROXY", "http://127.0.0.1:" + std::to_string(silent.port())},
            {"GOSUMDB", "off"}, {"GOTOOLCHAIN", "local"}, {"GOFLAGS", "-modcacherw"},
            {"GOMODCACHE", (dir / "mod").string()}, {"GOPATH", (dir / "gopath").string()},
            {"GOCACHE", (dir / "gocache").string()},
            {"KAVRI_ENGINE_BUILD_LIMIT", interrupted ? "600" : "2"}};
        ChildProcess setup((dir / "bin" / "bash").string(), {KAVRI_SOURCE_DIR "/scripts/setup"}, env,
                           dir / "setup.out", dir / "setup.out");
        const auto engines = dir / "cache/kavri/engine";
        if (interrupted) {
            ASSERT_TRUE(setup.waitForOutput("setup: building", std::chrono::minutes(1))) << setup.output();
            const int status = setup.kill(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << setup.output();
        } else {
            EXPECT_EQ(setup.wait(), 0) << setup.output();
            EXPECT_NE(setup.output().find("was not built within 2 s"), std::string::npos) << setup.output();
        }
        EXPECT_TRUE(fs::is_empty(engines)) << setup.output();
    }
}
