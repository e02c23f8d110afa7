#pragma once
// What the benchmarks of the real engine share: the engine itself (the
// release scripts/setup installs, whatever KAVRI_ENGINE says for the
// stand-in benchmarks), durnel running it as its child, the same engine
// started by hand with the configuration durnel ran ("bare"), a process's
// CPU time and memory from /proc, network namespaces for the tun inbound,
// and plain HTTP over sockets for the first byte and the downloads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kavri_store.h"
#include "platform/engine/engine_program.h"
#include "platform/engine/sing_box_engine.h"
#include "platform/ne/tunnel_control_client.h"
#include "platform/runtime/process_runner.h"
#include "testing/child_process.h"
#include "testing/engine_server.h"
#include "testing/reserved_port.h"
#include "testing/tunnel_rig.h"

namespace kavri::bench {

// The installed engine release; null when scripts/setup could not build it.
inline const EngineProgram* installedEngine() {
    static const std::optional<EngineProgram> engine = [] {
        std::string why;
        return EngineProgram::choose(nullptr, why);
    }();
    return engine ? &*engine : nullptr;
}

inline std::string noEngineReason() {
    return "no engine at " + EngineProgram::installedPath().string() + " (scripts/setup builds it)";
}

// ---- /proc ---------------------------------------------------------------------

// The CPU time (user and system, utime + stime of /proc/<pid>/stat) a
// process has used, its own threads only, in seconds; -1 when it is gone.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // After the name in parentheses (which may hold blanks): field 3 on.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), in MB; -1 when absent.
inline double statusMb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return -1;
}

// The child of `parent` running `name` (its /proc comm); 0 when there is none.
inline pid_t childNamed(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (line.substr(open + 1, close - open - 1) == name && ppid == std::to_string(parent)) return std::stoi(pid);
    }
    return 0;
}

// Ends a child with SIGTERM, SIGKILL when it is still there after `grace`.
inline void endChild(ChildProcess& child, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (!child.running()) return;
    ::kill(child.pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (child.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child.kill(SIGKILL);
}

// The tunnel that idles beside the run, for the engine's memory after ten
// minutes idle: started by the first benchmark of the real engine (once),
// sampled by BM_EngineIdleMemory, which runs last.
void startIdleTunnel();

// ---- Network namespaces --------------------------------------------------------

// Why the tun benchmarks cannot run here, or nothing when they can: they
// need root (for namespaces and a tun device) and the `ip` program.
inline std::optional<std::string> namespacesUnavailable() {
    if (::geteuid() != 0) return "needs root to make network namespaces and a tun device";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "needs the program ip (iproute2)";
    if (!std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun";
    return std::nullopt;
}

// Runs `ip ARGUMENTS`; false when it fails.
inline bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace of this run, named "kavri-bench<pid>-<role>", removed
// with everything still running in it when the object goes (at the latest
// when the program ends). One a killed run left behind goes when a later run
// makes its own.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& role) : name_("kavri-bench" + std::to_string(::getpid()) + "-" + role) {
        removeStale();
        if (!ip("netns add " + name_) || !ip("-n " + name_ + " link set lo up"))
            throw std::runtime_error("cannot make the network namespace " + name_);
    }
    ~NetNamespace() {
        killAll();
        ip("netns delete " + name_);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    // `ip -n NAME ARGUMENTS`; throws when it fails.
    void run(const std::string& arguments) const {
        if (!ip("-n " + name_ + " " + arguments))
            throw std::runtime_error("ip -n " + name_ + " " + arguments + " failed");
    }

    // The calling thread inside the namespace while it lives: the sockets it
    // makes, the threads and processes it starts stay there.
    class Inside {
    public:
        explicit Inside(const NetNamespace& ns) {
            const std::string own = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
            previous_ = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
            const int target = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
            if (target >= 0) ::close(target);
            if (!entered) throw std::runtime_error("cannot enter the network namespace " + ns.name());
        }
        ~Inside() {
            ::setns(previous_, CLONE_NEWNET);
            ::close(previous_);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int previous_ = -1;
    };

private:
    void killAll() const {
        for (int round = 0; round < 2; ++round) {
            FILE* pids = ::popen(("ip netns pids " + name_ + " 2>/dev/null").c_str(), "r");
            if (!pids) return;
            bool any = false;
            for (int pid = 0; std::fscanf(pids, "%d", &pid) == 1;) {
                ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
                any = true;
            }
            ::pclose(pids);
            if (!any) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    static void removeStale() {
        FILE* list = ::popen("ip netns list 2>/dev/null", "r");
        if (!list) return;
        char line[256];
        std::vector<std::string> stale;
        while (std::fgets(line, sizeof line, list)) {
            int owner = 0;
            char role[64];
            if (std::sscanf(line, "kavri-bench%d-%63[a-z]", &owner, role) == 2 && owner != ::getpid() &&
                ::kill(owner, 0) != 0)
                stale.push_back("kavri-bench" + std::to_string(owner) + "-" + role);
        }
        ::pclose(list);
        for (const auto& ns : stale) ip("netns delete " + ns);
    }

    std::string name_;
};

// ---- HTTP over plain sockets -----------------------------------------------------

// A TCP connection to host:port, or -1; reads and writes give up after `limit`.
inline int connectTo(const std::string& host, int port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where traffic to the origin enters the engine: its mixed inbound on
// loopback (an HTTP proxy) or, with proxyPort 0, the tun inbound (the
// origin's address routed into it).
struct Path {
    std::string originHost;
    int originPort = 0;
    int proxyPort = 0;
};

// Asks for /hello again and again (a millisecond apart) until the first byte
// of a reply comes back; false when none came before `deadline`.
inline bool firstByte(const Path& path, std::chrono::steady_clock::time_point deadline) {
    const std::string origin = path.originHost + ":" + std::to_string(path.originPort);
    const std::string request = "GET " + (path.proxyPort ? "http://" + origin : std::string()) +
                                "/hello HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n";
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = path.proxyPort ? connectTo("127.0.0.1", path.proxyPort, std::chrono::milliseconds(2000))
                                      : connectTo(path.originHost, path.originPort, std::chrono::milliseconds(2000));
        if (fd >= 0) {
            char byte = 0;
            const bool got = sendAll(fd, request) && ::recv(fd, &byte, 1, 0) == 1;
            ::close(fd);
            if (got) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Downloads /bytes?n=`size` from the origin (through the mixed inbound by
// CONNECT, as an HTTPS client goes, or through the tun inbound); the body's
// length, or -1 when it broke off. Each read waits at most 10 s.
inline long long download(const Path& path, long long size) {
    const std::string origin = path.originHost + ":" + std::to_string(path.originPort);
    const int fd = path.proxyPort ? connectTo("127.0.0.1", path.proxyPort, std::chrono::seconds(10))
                                  : connectTo(path.originHost, path.originPort, std::chrono::seconds(10));
    if (fd < 0) return -1;
    std::vector<char> buffer(256 * 1024);
    auto readHead = [&](std::string& head) {
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return false;
            head.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    };
    std::string head;
    if (path.proxyPort) {
        if (!sendAll(fd, "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n") || !readHead(head) ||
            head.find(" 200") == std::string::npos) {
            ::close(fd);
            return -1;
        }
        head.clear();
    }
    long long body = -1;
    if (sendAll(fd, "GET /bytes?n=" + std::to_string(size) + " HTTP/1.1\r\nHost: " + origin +
                        "\r\nConnection: close\r\n\r\n") &&
        readHead(head) && head.find(" 200") != std::string::npos) {
        body = static_cast<long long>(head.size() - (head.find("\r\n\r\n") + 4));
        while (body < size) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            body += n;
        }
    }
    ::close(fd);
    return body;
}

// ---- The engine's configuration ------------------------------------------------

// A configuration of the service's shape on `rig`'s ports: the traffic
// inbound "mixed-in" on `mixedPort`, the heartbeat's "hb-in", the group
// "proxy" of `members` (the first selected), a direct outbound, the
// controller; with `tun`, a tun inbound too (its own address in
// 192.0.2.0/30, routes into it, the engine's own connections bound to the
// namespace's link).
inline nlohmann::ordered_json engineConfiguration(const TunnelRig& rig, int mixedPort,
                                                  const std::vector<std::pair<std::string, const EngineServer*>>& members,
                                                  bool tun) {
    using nlohmann::ordered_json;
    ordered_json outbounds = ordered_json::array({ordered_json{
        {"type", "selector"}, {"tag", "proxy"}, {"outbounds", ordered_json::array()}, {"default", members.front().first}}});
    for (const auto& [tag, server] : members) {
        outbounds[0]["outbounds"].push_back(tag);
        outbounds.push_back(server->outbound(tag));
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    ordered_json inbounds = ordered_json::array(
        {ordered_json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}},
         ordered_json{{"type", "http"}, {"tag", "hb-in"}, {"listen", "127.0.0.1"}, {"listen_port", rig.hbPort}}});
    ordered_json route{{"final", "proxy"}};
    if (tun) {
        inbounds.insert(inbounds.begin(), ordered_json{{"type", "tun"},
                                                       {"tag", "tun-in"},
                                                       {"interface_name", "kavri-tun"},
                                                       {"address", {"192.0.2.1/30"}},
                                                       {"auto_route", true},
                                                       {"stack", "system"}});
        route["auto_detect_interface"] = true;
    }
    return ordered_json{
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"inbounds", inbounds},
        {"outbounds", outbounds},
        {"route", route},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(rig.controllerPort)}, {"secret", rig.secret}}}}},
    };
}

// ---- durnel and the bare engine ------------------------------------------------------

// durnel (of this build) as the app's host runs it, with the real engine,
// in a folder of its own; a client on its socket. Made in a namespace, it
// runs there. With `systemTunnel` it runs the system-wide way, as on a
// person's machine once the engine is granted: the grant installed in the
// folder for nobody, durnel as nobody with no capability, with a tunnel
// device node of its own in a private mount namespace (the machine's may be
// root's alone); otherwise KAVRI_SYSTEM_TUNNEL=0. The store holds
// `detect`'s detection settings, and the app in the foreground when
// `foreground` (else no app state: the background timings).
class DurnelWithEngine {
public:
    DurnelWithEngine(const std::filesystem::path& folder, const TunnelRig& rig, bool systemTunnel,
                     const nlohmann::json& detect = nlohmann::json::object(), bool foreground = false)
        : folder_(folder), shared_(folder / "shared") {
        std::filesystem::create_directories(shared_);
        std::ofstream(folder_ / "deployment.json") << rig.controlPlane.deployment().toJson();
        {
            KavriStore store(shared_);
            rig.prepareStore(store, detect);
            if (foreground) store.set(KavriDefaultsKey::appState, "foreground");
        }
        const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
        const std::string durnel = (build / "tunnel" / "durnel").string();
        std::map<std::string, std::string> env{{"KAVRI_SHARED_DIR", shared_.string()},
                                               {"KAVRI_DEPLOYMENT", (folder_ / "deployment.json").string()},
                                               {"KAVRI_CONTROLLER", "127.0.0.1:" + std::to_string(rig.controllerPort)},
                                               {"KAVRI_ENGINE", installedEngine()->path().string()},
                                               {"KAVRI_LOG_QUIET", "1"}};
        if (systemTunnel) {
            grant(build);
            env["KAVRI_ENGINE_GRANT_ROOT"] = (folder_ / "grant").string();
            env["KAVRI_ENGINE"] = (folder_ / "grant" / installedEngine()->version() / "sing-box").string();
            const std::string asNobody = "mount -t tmpfs -o mode=0755 tmpfs /dev/net && mknod -m 0666 /dev/net/tun c 10 "
                                         "200 && exec setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
                                         std::to_string(kNobody) + " --clear-groups " + durnel;
            durnel_ = std::make_unique<ChildProcess>(
                "/usr/bin/unshare", std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", asNobody},
                env, folder_ / "durnel.log");
        } else {
            env["KAVRI_SYSTEM_TUNNEL"] = "0";
            durnel_ = std::make_unique<ChildProcess>(durnel, std::vector<std::string>{}, env, folder_ / "durnel.log");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!client_ && durnel_->running() && std::chrono::steady_clock::now() < deadline) {
            // The client trusts a durnel of its own user (or root's): made by
            // a thread of its own that runs as nobody when durnel does (the
            // kernel keeps each thread's user).
            std::thread([&] {
                if (systemTunnel && ::syscall(SYS_setresuid, kNobody, kNobody, 0) != 0) return;
                try {
                    client_ = std::make_unique<TunnelControlClient>(TunnelControlClient::socketPath(shared_),
                                                                    std::chrono::milliseconds(200));
                } catch (const TunnelControlClient::Error&) {
                }
            }).join();
            if (!client_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!client_) throw std::runtime_error("durnel did not serve its socket");
    }
    ~DurnelWithEngine() {
        if (up_) stop();
        client_.reset();
        endChild(*durnel_, std::chrono::seconds(10));
    }

    const std::filesystem::path& shared() const { return shared_; }
    pid_t pid() const { return durnel_->pid(); }
    // Its engine's process, while a tunnel runs; 0 otherwise.
    pid_t enginePid() const { return childNamed(durnel_->pid(), "sing-box"); }
    bool up() const { return up_; }

    // Starts a tunnel on `configuration` as the app's connect does; false
    // when it did not connect.
    bool start(const TunnelRig& rig, const std::string& configuration) {
        try {
            up_ = client_->start(rig.options(configuration)).status == TunnelStatus::connected;
        } catch (const TunnelControlClient::Error&) {
            up_ = false;
        }
        return up_;
    }
    void stop() {
        try {
            client_->stop();
        } catch (const TunnelControlClient::Error&) {
        }
        up_ = false;
    }
    // The configuration the engine runs, as durnel wrote it for it.
    std::filesystem::path engineConfigFile() const { return shared_ / SingBoxEngine::configFileName; }

private:
    static constexpr uid_t kNobody = 65534;

    // The engine granted to nobody in the folder's "grant" (never the
    // machine's own place), and the folder open to nobody.
    void grant(const std::filesystem::path& build) const {
        const auto installed =
            ProcessRunner::run((build / "platform" / "grant" / "kavri-engine-grant").string(),
                               {"install", "--user", std::to_string(kNobody), "--root", (folder_ / "grant").string(),
                                "--engine", installedEngine()->path().string()});
        if (installed.status != 0) throw std::runtime_error("the engine's grant failed: " + installed.output);
        for (auto folder = folder_; folder != folder.root_path() && folder != std::filesystem::temp_directory_path();
             folder = folder.parent_path())
            std::filesystem::permissions(folder, std::filesystem::perms(0755));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(shared_))
            if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot chown");
        if (::chown(shared_.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot chown");
    }

    std::filesystem::path folder_, shared_;
    std::unique_ptr<ChildProcess> durnel_;
    std::unique_ptr<TunnelControlClient> client_;
    bool up_ = false;
};

// The engine started by hand, as a user would run it: `sing-box run -c FILE`
// with the same arguments durnel gives it, in the calling thread's network
// namespace. Stopped with SIGTERM (SIGKILL after 5 s).
class BareEngine {
public:
    BareEngine(const std::filesystem::path& configFile, const std::filesystem::path& workDir)
        : process_(installedEngine()->path(),
                   {"run", "-c", configFile.string(), "-D", workDir.string(), "--disable-color"}, {},
                   workDir / "bare-engine.log") {}
    ~BareEngine() { endChild(process_); }
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }

private:
    ChildProcess process_;
};

}  // namespace kavri::bench
