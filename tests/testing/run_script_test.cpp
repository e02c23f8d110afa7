// scripts/run, the local run, as a person uses it: started without a desktop
// (the app drawn off screen), used from a shell of one's own that read the
// run's env file, stopped with Ctrl-C, started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/origin_server.h"
#include "testing/reserved_port.h"
#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The NUL-separated fields of a /proc file of `pid`; nothing when the
// process is gone or not ours to read.
std::optional<std::vector<std::string>> procFields(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    if (!in) return std::nullopt;
    std::vector<std::string> fields;
    for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    return fields;
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The processes that carry the mark of the run in `folder`.
std::vector<pid_t> processesOfRun(const fs::path& folder) {
    std::vector<pid_t> found;
    for (const pid_t pid : allPids()) {
        const auto env = procFields(pid, "environ");
        if (env && std::find(env->begin(), env->end(), "KAVRI_RUN_ID=" + folder.string()) != env->end())
            found.push_back(pid);
    }
    return found;
}

// The process whose command line is `args`, or 0.
pid_t processRunning(const std::vector<std::string>& args) {
    for (const pid_t pid : allPids()) {
        auto cmdline = procFields(pid, "cmdline");
        if (!cmdline || cmdline->size() != args.size()) continue;
        (*cmdline)[0] = fs::path((*cmdline)[0]).filename();
        if (*cmdline == args) return pid;
    }
    return 0;
}

// The run's app (the first device's, or with `runtime` "second/runtime" the
// second's) by its runtime folder; 0 when none runs.
pid_t appOfRun(const fs::path& folder, const std::string& runtime) {
    const fs::path program = folder / "Applications/Kavri.app/Contents/MacOS/kavri";
    for (const pid_t pid : allPids()) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program) continue;
        const auto env = procFields(pid, "environ");
        if (env && std::find(env->begin(), env->end(), "XDG_RUNTIME_DIR=" + (folder / runtime).string()) != env->end())
            return pid;
    }
    return 0;
}

// What an environment holds of what the run changes for its programs: every
// KAVRI_* but the run's mark, PATH, XDG_RUNTIME_DIR, QT_QPA_PLATFORM, and
// the umask (a line "umask=0022").
std::map<std::string, std::string> personal(const std::vector<std::string>& environment) {
    std::map<std::string, std::string> kept;
    for (const auto& var : environment) {
        const auto eq = var.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = var.substr(0, eq);
        if ((name.starts_with("KAVRI_") && name != "KAVRI_RUN_ID") || name == "PATH" || name == "XDG_RUNTIME_DIR" ||
            name == "QT_QPA_PLATFORM" || name == "umask")
            kept[name] = var.substr(eq + 1);
    }
    return kept;
}

// Kills processes that are not children of this test when it goes.
struct KilledAtEnd {
    std::vector<pid_t> pids;
    ~KilledAtEnd() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    }
};

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child of this test that pauses on `wanted`, a pid nobody holds now: the
// kernel hands it out again when its pid counter comes round to it, which
// this test sets straight there where it may, and else forks until it does.
// 0 when another process took the pid first, or the counter goes round too
// far to wait for.
pid_t childOnPid(pid_t wanted) {
    long pidMax = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    const auto setCounter = [wanted] {
        std::ofstream counter("/proc/sys/kernel/ns_last_pid");
        counter << wanted - 1;
        counter.close();
        return !counter.fail();
    };
    const bool canSet = setCounter();
    if (!canSet && pidMax > (1 << 17)) return 0;
    for (long forks = 0; forks < (canSet ? 100 : 2 * pidMax); ++forks) {
        if (canSet && forks > 0) setCounter();
        const pid_t child = ::fork();
        if (child < 0) return 0;
        if (child == 0) {
            if (::getpid() != wanted) ::_exit(0);
            for (;;) ::pause();
        }
        if (child == wanted) return child;
        ::waitpid(child, nullptr, 0);
        if (::kill(wanted, 0) == 0 || errno != ESRCH) return 0;  // another process's now
    }
    return 0;
}

// scripts/run in `folder` on its fifteen reserved ports, without a desktop,
// with the stand-in engine unless `engine` names another; its output
// (standard output and error) in a file beside the folder. Stopped
// with Ctrl-C when it goes, and whatever carries its mark after that is
// killed, so that a failed test leaves nothing behind.
class LocalRun {
public:
    LocalRun(const fs::path& folder, int base, const std::string& name, const std::string& engine = "stand-in")
        : folder_(folder),
          script_("/bin/sh", {"-c", "exec \"$0\" >&2", KAVRI_SOURCE_DIR "/scripts/run"},
                  {{"KAVRI_ENGINE", engine},
                   {"KAVRI_RUN_DIR", folder.string()},
                   {"KAVRI_PORT_BASE", std::to_string(base)},
                   {"KAVRI_BUILD_DIR", KAVRI_BINARY_DIR},
                   {"KAVRI_SYSTEM_TUNNEL", ""},  // the run chooses its way itself
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""}},
                  folder.parent_path() / (name + ".out")) {}
    ~LocalRun() {
        if (script_.running()) script_.kill(SIGINT);
        for (const pid_t pid : processesOfRun(folder_)) ::kill(pid, SIGKILL);
    }

    // Waits until the tunnel is up and the app started; false when the run
    // ended first.
    bool waitUntilUp() { return script_.waitForOutput("The tunnel is up", std::chrono::minutes(5)); }
    // Ctrl-C at the run's terminal: SIGINT to the script, and its end.
    int interrupt() { return script_.kill(SIGINT); }
    // The script killed outright (kill -9), leaving what it started.
    void killScript() { script_.kill(SIGKILL); }
    std::string output() const { return script_.output(); }

private:
    fs::path folder_;
    ChildProcess script_;
};

class RunScript : public ::testing::Test {
protected:
    test::TempDir dir;
    // With a blank, as a user's folder may have.
    const fs::path folder = fs::canonical(dir.path()) / "a run";
    ReservedPort ports{15};
    const int base = ports.port();
};

}  // namespace

// Ctrl-C ends every process the run started (the second device's app among
// them) and nothing else: not what a person started from a shell that read
// the run's env file, not the browser the run's apps opened a page in, and
// not a process that took the pid of a member the person killed during the
// run. The second device's app, like the first, is drawn off screen without
// a desktop, and a browser either app opens gets the person's own
// environment back, not the run's.
TEST_F(RunScript, CtrlCEndsWhatTheRunStartedAndNothingElse) {
    ASSERT_GT(base, 0);
    LocalRun run(folder, base, "run");
    ASSERT_TRUE(run.waitUntilUp()) << run.output();
    // The run asks for no approval: its app's activation completes the
    // local-proxy way.
    EXPECT_TRUE(waitFor([&] {
        return contents(folder / "app.log").find("[Kavri] sysex: local-proxy way (KAVRI_SYSTEM_TUNNEL=0)") !=
               std::string::npos;
    })) << contents(folder / "app.log");

    ChildProcess ownShell("/bin/sh", {"-c", ". \"$0\" && echo read >&2 && exec sleep 600", (folder / "env").string()},
                          {}, dir / "shell.out");
    ChildProcess secondApp(folder / "second-app", {},
                           {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, dir / "second.out");
    ASSERT_TRUE(ownShell.waitForOutput("read")) << ownShell.output();
    ASSERT_TRUE(waitFor([&] {
        return contents(folder / "second-app.log").find("[Kavri] Kavri ") != std::string::npos || !secondApp.running();
    }));
    ASSERT_TRUE(secondApp.running()) << secondApp.output();

    // A page each app opens, as it opens one: xdg-open in the app's
    // environment, here with no desktop and a browser of this test's that
    // writes down its pid and its environment, and stays.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    char maskText[16];
    std::snprintf(maskText, sizeof maskText, "umask=%04o", static_cast<unsigned>(mask));
    // The person's: this test's own, and what it started the run with.
    std::vector<std::string> person;
    for (char** var = environ; *var; ++var) person.push_back(*var);
    person.insert(person.end(), {maskText, "KAVRI_RUN_DIR=" + folder.string(), "KAVRI_PORT_BASE=" + std::to_string(base),
                                 "KAVRI_BUILD_DIR=" KAVRI_BINARY_DIR, "KAVRI_SYSTEM_TUNNEL="});
    KilledAtEnd browsers;
    for (const std::string device : {"first", "second"}) {
        SCOPED_TRACE(device);
        const pid_t app = appOfRun(folder, device == "first" ? "runtime" : "second/runtime");
        ASSERT_NE(app, 0);
        const auto browser = dir / ("browser-" + device);
        const auto seen = dir / (device + ".env");
        std::ofstream(browser) << "#!/bin/sh\n{ echo $$; echo umask=$(umask); env; } > '" << seen.string()
                               << ".part'\nmv '" << seen.string() << ".part' '" << seen.string()
                               << "'\nexec sleep 600 >/dev/null 2>&1\n";
        fs::permissions(browser, fs::perms::owner_all);
        std::vector<std::string> opener{"-i"};
        const auto appEnvironment = procFields(app, "environ");
        ASSERT_TRUE(appEnvironment);
        for (const auto& var : *appEnvironment) {
            const std::string name = var.substr(0, var.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "BROWSER" &&
                name != "DBUS_SESSION_BUS_ADDRESS" && name.find("DESKTOP") == std::string::npos &&
                name != "KDE_FULL_SESSION")
                opener.push_back(var);
        }
        opener.insert(opener.end(), {"BROWSER=" + browser.string(), "xdg-open", "http://127.0.0.1:1/pay"});
        ChildProcess page("/usr/bin/env", opener, {}, dir / ("page-" + device + ".out"));
        ASSERT_TRUE(waitFor([&] { return fs::exists(seen); })) << page.output();
        std::istringstream lines(contents(seen));
        std::vector<std::string> browserEnvironment;
        for (std::string line; std::getline(lines, line);) browserEnvironment.push_back(line);
        ASSERT_FALSE(browserEnvironment.empty());
        browsers.pids.push_back(std::stoi(browserEnvironment.front()));
        EXPECT_EQ(personal(browserEnvironment), personal(person));
    }

    // The person kills a member, as the run's own hints suggest; another
    // process then takes its pid.
    const pid_t member = processRunning({"kavri-peer", "member", "--port", std::to_string(base + 3)});
    ASSERT_NE(member, 0);
    ASSERT_EQ(::kill(member, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !fs::exists("/proc/" + std::to_string(member)); }));
    const pid_t onMembersPid = childOnPid(member);
    if (onMembersPid == 0) std::cout << "note: pid " << member << " could not be taken again; not checked\n";

    const int status = run.interrupt();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.output();
    EXPECT_TRUE(ownShell.running()) << "the run's stop ended a shell of the person's own";
    for (const pid_t browser : browsers.pids)
        EXPECT_EQ(::kill(browser, 0), 0) << "the run's stop ended a browser its apps opened";
    EXPECT_TRUE(waitFor([&] { return !secondApp.running(); })) << "the second device's app outlived the run";
    EXPECT_EQ(processesOfRun(folder), std::vector<pid_t>{});
    if (onMembersPid != 0) {
        EXPECT_EQ(::waitpid(onMembersPid, nullptr, WNOHANG), 0)
            << "the run's stop signalled pid " << member << ", no longer its member's";
        ::kill(onMembersPid, SIGKILL);
        ::waitpid(onMembersPid, nullptr, 0);
    }
}

// A new run in the same folder keeps the last run's logs, and only those, in
// "previous"; a request through the tunnel is there in peers.log.
TEST_F(RunScript, NewRunKeepsTheLastRunsLogs) {
    ASSERT_GT(base, 0);
    OriginServer origin;
    {
        LocalRun first(folder, base, "first");
        ASSERT_TRUE(first.waitUntilUp()) << first.output();
        // The traffic the run's hints send, to an origin of this test.
        ChildProcess curl(
            "/bin/sh",
            {"-c", "curl -sS -o /dev/null -x http://127.0.0.1:$0 $1", std::to_string(base + 7), origin.url("/hello")},
            {}, dir / "curl.out");
        EXPECT_EQ(curl.wait(), 0) << curl.output();
        EXPECT_TRUE(waitFor([&] {
            return contents(folder / "peers.log").find(origin.hostPort()) != std::string::npos;
        })) << contents(folder / "peers.log");
        first.interrupt();
    }
    const std::string firstRunLog = contents(folder / "run.log");
    const std::string firstPeersLog = contents(folder / "peers.log");
    // What the run before the last one left.
    fs::create_directories(folder / "previous");
    std::ofstream(folder / "previous" / "run.log") << "older\n";

    LocalRun second(folder, base, "second");
    ASSERT_TRUE(second.waitUntilUp()) << second.output();
    EXPECT_EQ(contents(folder / "previous" / "run.log"), firstRunLog);
    EXPECT_EQ(contents(folder / "previous" / "peers.log"), firstPeersLog);
    for (const char* log : {"app.log", "durnel.log", "control-plane.log", "update.log"})
        EXPECT_TRUE(fs::is_regular_file(folder / "previous" / log)) << log;
    EXPECT_EQ(contents(folder / "run.log").find("stopped"), std::string::npos) << "the new run's log is its own";
    second.interrupt();
}

// A base whose ports the kernel may hand to other programs' outgoing
// connections, or no port at all, is refused before anything starts.
TEST(RunScriptPorts, ABaseInTheKernelsOutgoingRangeIsRefused) {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const struct {
        std::string base, says;
    } cases[] = {
        {std::to_string(low), "ip_local_port_range"},
        {std::to_string(low - 14), "ip_local_port_range"},  // its last port is the range's first
        {std::to_string(std::min(high, 65521)), "ip_local_port_range"},
        {"80", "a number from 1024 to 65521"},
        {"18080x", "a number from 1024 to 65521"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        test::TempDir dir;
        ChildProcess run("/bin/sh", {"-c", "exec \"$0\" >&2", KAVRI_SOURCE_DIR "/scripts/run"},
                         {{"KAVRI_RUN_DIR", (dir / "run").string()}, {"KAVRI_PORT_BASE", c.base}}, dir / "out");
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << run.output();
        EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
        EXPECT_FALSE(fs::exists(dir / "run")) << "nothing of a run was made";
    }
}

// After a kill -9 of the script, the follow of durnel's log in its terminal
// ends with it instead of writing on until the next run.
TEST_F(RunScript, AKilledRunStopsFollowingItsLog) {
    ASSERT_GT(base, 0);
    LocalRun run(folder, base, "run");
    ASSERT_TRUE(run.waitUntilUp()) << run.output();
    pid_t tail = 0;
    ASSERT_TRUE(waitFor([&] {
        for (const pid_t pid : processesOfRun(folder))
            if (const auto comm = procFields(pid, "comm"); comm && !comm->empty() && comm->front() == "tail\n")
                tail = pid;
        return tail != 0;
    }));
    run.killScript();
    // Gone, or ended and not yet reaped by whoever adopted it.
    const auto ended = [&] {
        const auto stat = procFields(tail, "stat");
        if (!stat || stat->empty()) return true;
        const auto close = stat->front().rfind(')');
        return close != std::string::npos && stat->front().compare(close, 3, ") Z") == 0;
    };
    EXPECT_TRUE(waitFor(ended)) << "the follow of durnel's log outlived the script";
}

// The run folder, and the shared directory with the account's token in it,
// are the user's alone from the start.
TEST_F(RunScript, SharedDirectoryIsTheUsersAlone) {
    ASSERT_GT(base, 0);
    LocalRun run(folder, base, "run");
    ASSERT_TRUE(run.waitUntilUp()) << run.output();
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "shared"), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "shared")) {
        if (entry.is_directory()) {
            EXPECT_EQ(mode(entry.path()), 0700u) << entry.path();
        } else if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(mode(entry.path()) & 077, 0u) << entry.path();
        }
    }
    EXPECT_GT(files, 0u) << "the shared directory holds the tunnel's files";
    run.interrupt();
}

// With the real engine, the run's group holds members of the service's
// protocols, each the engine in server mode on loopback, and each, selected
// in turn, carries the hints' request through the run's traffic inbound to
// its origin.
TEST_F(RunScript, MembersSpeakTheServicesProtocols) {
    KAVRI_NEEDS_REAL_ENGINE();
    ASSERT_GT(base, 0);
    LocalRun run(folder, base, "run", test::realEngine()->path().string());
    ASSERT_TRUE(run.waitUntilUp()) << run.output();
    // The run's controller, as its hints ask it: the status, then the body.
    int calls = 0;
    const auto controller = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        const auto out = dir / ("controller-" + std::to_string(++calls) + ".out");
        ChildProcess curl("/bin/sh",
                          {"-c", "curl -sS -w '\\n%{http_code}' -X \"$0\" -H 'Authorization: Bearer kavri-dev-secret' "
                                 "${2:+-d \"$2\"} http://127.0.0.1:$3$1",
                           method, path, body, std::to_string(base + 5)},
                          {}, out, out);
        curl.wait();
        const std::string text = curl.output();
        const auto cut = text.rfind('\n');
        return std::pair{cut == std::string::npos ? text : text.substr(cut + 1), text.substr(0, cut)};
    };
    const auto [status, body] = controller("GET", "/proxies");
    ASSERT_EQ(status, "200") << body;
    const auto proxies = nlohmann::json::parse(body)["proxies"];
    const auto& group = proxies["proxy"]["all"];
    ASSERT_GE(group.size(), 4u) << body;
    std::set<std::string> types;
    for (const auto& member : group) types.insert(proxies[member.get<std::string>()]["type"].get<std::string>());
    EXPECT_GE(types.size(), 4u) << body;

    // The hints' request, from a shell that read the run's env file. The
    // engine's VLESS over an HTTP upgrade now and then loses the first byte
    // of a request on a busy machine (its server logs "unknown version"), and
    // the request ends in 502: curl asks again then, as a person would.
    const std::string origin = "127.0.0.1:" + std::to_string(base);
    for (const auto& member : group) {
        const std::string name = member.get<std::string>();
        EXPECT_EQ(controller("PUT", "/proxies/proxy", "{\"name\":\"" + name + "\"}").first, "204") << name;
        ChildProcess curl("/bin/sh",
                          {"-c", ". \"$0\" && curl -sS --retry 2 -o /dev/null -w '%{http_code}' -x $KAVRI_PROXY "
                           "$KAVRI_ORIGIN_URL/hello",
                           (folder / "env").string()},
                          {}, dir / ("curl-" + name + ".out"), dir / ("curl-" + name + ".out"));
        EXPECT_EQ(curl.wait(), 0) << name << ": " << curl.output();
        EXPECT_NE(curl.output().find("200"), std::string::npos)
            << name << ": " << curl.output() << "\n" << contents(folder / "peers.log") << contents(folder / "durnel.log");
    }
    // The members' servers log the connections they carried, to the origin.
    EXPECT_TRUE(waitFor([&] { return contents(folder / "peers.log").find(origin) != std::string::npos; }))
        << contents(folder / "peers.log");

    // Each location and protocol chosen through the backend puts a member of
    // that protocol in the group, once durnel polls.
    const auto inRun = [&](const std::string& command, const std::string& name) {
        const auto out = dir / (name + ".out");
        ChildProcess shell("/bin/sh", {"-c", ". \"$0\" && " + command, (folder / "env").string()}, {}, out, out);
        EXPECT_EQ(shell.wait(), 0) << command << ": " << shell.output();
        return shell.output();
    };
    const std::string plane = "https://127.0.0.1:" + std::to_string(base + 4);
    const std::string cli = std::string(KAVRI_BINARY_DIR) + "/testing/kavri-tunnel";
    inRun(cli + " app-state foreground", "foreground");  // beats every few seconds
    const struct {
        const char *location, *protocol, *type;
    } choices[] = {
        {"de-fra", "reality", "vless"},         {"fi-hel", "reality", "vless"},
        {"de-fra", "anytls", "anytls"},         {"fi-hel", "hysteria2", "hysteria2"},
        {"nl-ams", "ss2022", "shadowsocks"},    {"nl-ams", "hysteria2", "hysteria2"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(std::string(c.location) + " " + c.protocol);
        const std::string body = std::string("{\"location\":\"") + c.location + "\",\"protocol\":\"" + c.protocol + "\"}";
        inRun("curl -sSk -f -d '" + body + "' " + plane + "/stack/devtoken/select", "select");
        inRun(cli + " message poll-now", "poll");
        std::string seen;
        EXPECT_TRUE(waitFor([&] {
            const auto [code, text] = controller("GET", "/proxies");
            const auto all = nlohmann::json::parse(text, nullptr, false);
            if (code != "200" || !all.contains("proxies")) return false;
            const auto& group = all["proxies"]["proxy"]["all"];
            seen = group.dump();
            if (group.size() != 1) return false;
            std::string type = all["proxies"][group[0].get<std::string>()].value("type", "");
            std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
            return type == c.type;  // as the controller names it: "VLESS", "AnyTLS", ...
        })) << seen;
    }

    // Nothing of the run left loopback: the heartbeat and the engine's delay
    // tests went to the control plane's "https" target, and every connection
    // the members' servers carried went to 127.0.0.1.
    EXPECT_TRUE(waitFor([&] {
        const std::string log = contents(folder / "control-plane.log");
        std::size_t beats = 0;
        for (auto at = log.find("/generate_204"); at != std::string::npos; at = log.find("/generate_204", at + 1))
            ++beats;
        return beats >= 3;
    })) << contents(folder / "control-plane.log");
    for (const char* log : {"peers.log", "durnel.log"}) {
        std::istringstream lines(contents(folder / log));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("connection to ");
            if (at == std::string::npos) continue;
            const std::string target = line.substr(at + 14);
            EXPECT_TRUE(target.starts_with("127.0.0.1:") || target.starts_with("localhost:")) << log << ": " << line;
        }
    }
    run.interrupt();
}

// A kavri:// link opened through the handler of the run's bundle reaches the
// run's own app: scripts/install-url-handler finds the run folder marked as a
// run's, so the handler reads the run's env (its runtime folder) first.
TEST_F(RunScript, ALinkThroughTheHandlerOfTheRunsBundleReachesTheRunsApp) {
    ASSERT_GT(base, 0);
    LocalRun run(folder, base, "run");
    ASSERT_TRUE(run.waitUntilUp()) << run.output();
    ChildProcess link("/bin/sh",
                      {"-c", "unset XDG_RUNTIME_DIR; \"$0\" \"$1\" && exec \"$2\" kavri://paid",
                       KAVRI_SOURCE_DIR "/scripts/install-url-handler", (folder / "Applications/Kavri.app").string(),
                       (dir / "data/kavri-url-handler/open-link").string()},
                      {{"HOME", dir.path().string()},
                       {"XDG_DATA_HOME", (dir / "data").string()},
                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                       {"QT_QPA_PLATFORM", "offscreen"}},
                      dir / "link.out");
    const int status = link.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << link.output();
    EXPECT_TRUE(waitFor([&] {
        return contents(folder / "app.log").find("URL received: kavri://paid") != std::string::npos;
    })) << contents(folder / "app.log");
    run.interrupt();
}
