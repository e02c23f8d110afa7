#include "platform/engine/sing_box_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/engine/engine_config_filter.h"
#include "platform/engine/engine_error.h"
#include "platform/engine/engine_process.h"
#include "platform/engine/file_path.h"
#include "platform/http/http_session.h"
#include "platform/net/net_error.h"
#include "platform/net/socket_owner.h"
#include "platform/net/tcp_socket.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/process_box.h"

namespace kavri {
namespace {

using json = nlohmann::json;

// A configuration nested deeper than the extension reads one is refused
// before it is parsed.
constexpr std::size_t kMaxDepth = 512;
// A controller that answers takes a few milliseconds; a start looks again
// after the first of these pauses during the engine's usual start-up (some
// tens of milliseconds: a coarser look adds half its pause to every
// connect), after the second once it takes longer.
constexpr std::chrono::milliseconds kReadyPause{2};
constexpr std::chrono::milliseconds kSlowReadyPause{20};
constexpr std::chrono::milliseconds kUsualStart{1000};
constexpr std::chrono::milliseconds kReadyRequestLimit{1000};
constexpr std::chrono::milliseconds kResetLimit{4000};

std::string quoted(const std::string& text) { return "\"" + LogExcerpt::of(text) + "\""; }

// The device name a kept tun inbound gets when it names none (or one no
// device can have): the engine would pick one of its own, which a dead
// engine's cleaning could not name.
constexpr const char* kTunLink = "kavri-tun";

// A number of a tun inbound's routing ("iproute2_table_index", ...): the
// engine's default when the field is missing or out of range.
std::uint32_t routingNumber(const json& inbound, const char* key, std::uint32_t fallback, std::uint32_t least,
                            std::uint32_t most) {
    const auto it = inbound.find(key);
    if (it == inbound.end() || !it->is_number_unsigned()) return fallback;
    const auto value = it->get<std::uint64_t>();
    return value >= least && value <= most ? static_cast<std::uint32_t>(value) : fallback;
}

// The routing this process's engines left clean: cleaned after their
// engine ended, and no engine of ours run with it since. A launch with it
// needs no cleaning first; what a durnel before this one left is not known
// here, so a new process cleans before its first launch.
class CleanRoutes {
public:
    static bool contains(const EngineRoutes& routes) {
        std::lock_guard lock(mutex());
        return std::find(list().begin(), list().end(), routes) != list().end();
    }
    static void add(const EngineRoutes& routes) {
        std::lock_guard lock(mutex());
        if (std::find(list().begin(), list().end(), routes) == list().end()) list().push_back(routes);
    }
    static void remove(const EngineRoutes& routes) {
        std::lock_guard lock(mutex());
        list().erase(std::remove(list().begin(), list().end(), routes), list().end());
    }

private:
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::vector<EngineRoutes>& list() {
        static auto* l = new std::vector<EngineRoutes>;
        return *l;
    }
};

std::optional<std::string> textAt(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

struct SingBoxEngine::Running {
    Prepared prepared;
    std::uint64_t generation = 0;
    std::unique_ptr<EngineProcess> process;
};

EngineRoutes SingBoxEngine::keepTun(json& inbound, const std::string& tag, std::size_t kept,
                                   EngineConfigFilter::Notes& notes) {
    EngineRoutes routes;
    const auto name = textAt(inbound, "interface_name");
    if (name && EngineRoutes::validLink(*name)) {
        routes.link = *name;
    } else {
        routes.link = kept == 0 ? std::string(kTunLink) : kTunLink + std::to_string(kept);
        notes.add("[engine] the tun inbound " + kavri::quoted(tag) + " gets the device name " + kavri::quoted(routes.link) +
                  (name ? " instead of " + kavri::quoted(*name) : std::string()));
        inbound["interface_name"] = routes.link;
    }
    routes.table = routingNumber(inbound, "iproute2_table_index", EngineRoutes::defaultTable, 1, 0x7fffffff);
    routes.ruleIndex = routingNumber(inbound, "iproute2_rule_index", EngineRoutes::defaultRuleIndex, 1,
                                     0x7fffffff - EngineRoutes::ruleSpan);
    // The engine's own firewall rules (nftables) would outlive a dead
    // engine, and its routing does without them.
    if (inbound.contains("auto_redirect")) {
        notes.add("[engine] the tun inbound " + kavri::quoted(tag) +
                  ": auto_redirect is left out (it writes firewall rules of the machine)");
        inbound.erase("auto_redirect");
    }
    return routes;
}

SingBoxEngine::Prepared SingBoxEngine::prepare(const std::string& configText, bool systemTunnel,
                                               const std::vector<std::filesystem::path>& folders) {
    if (!JsonDepth::within(configText, kMaxDepth))
        throw EngineError("the configuration nests deeper than " + std::to_string(kMaxDepth) + " levels");
    json config = json::parse(configText, nullptr, false);
    if (config.is_discarded()) throw EngineError("the configuration is not JSON");
    if (!config.is_object()) throw EngineError("the configuration is not a JSON object");

    Prepared out;
    EngineConfigFilter::Notes notes;
    EngineConfigFilter::apply(config, folders, notes);
    std::vector<std::string> tunTags;
    if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
        json kept = json::array();
        for (auto& inbound : *inbounds) {
            if (!inbound.is_object()) {
                kept.push_back(std::move(inbound));
                continue;
            }
            const std::string type = textAt(inbound, "type").value_or("");
            const std::string tag = textAt(inbound, "tag").value_or(type);
            if (type == "tun") {
                if (systemTunnel) {
                    notes.add("[engine] system-wide tunnel: the tun inbound " + quoted(tag) + " is kept");
                    out.routes.push_back(keepTun(inbound, tag, out.routes.size(), notes));
                    kept.push_back(std::move(inbound));
                } else {
                    tunTags.push_back(tag);
                }
                continue;
            }
            const auto listen = textAt(inbound, "listen");
            if (!listen || !Endpoint::isLoopbackAddress(*listen)) {
                notes.add("[engine] inbound " + quoted(tag) + " listens on 127.0.0.1" +
                          (listen ? " instead of " + quoted(*listen) : std::string()));
                inbound["listen"] = "127.0.0.1";
            }
            if (const auto port = inbound.find("listen_port"); port != inbound.end() && port->is_number_unsigned() &&
                                                                 port->get<std::uint64_t>() >= 1 &&
                                                                 port->get<std::uint64_t>() <= 65535)
                out.inbounds.push_back({inbound["listen"].get<std::string>(), port->get<std::uint16_t>()});
            kept.push_back(std::move(inbound));
        }
        *inbounds = std::move(kept);
    }
    if (!tunTags.empty()) {
        std::string tags, local;
        for (const auto& t : tunTags) tags += (tags.empty() ? "" : ", ") + quoted(t);
        for (const auto& e : out.inbounds) local += (local.empty() ? "" : ", ") + e.text();
        notes.add("[engine] no system-wide tunnel: the tun inbound " + tags +
                  " is left out; traffic goes through the local inbounds" +
                  (local.empty() ? std::string(" (none)") : " " + local));
        if (auto route = config.find("route"); route != config.end() && route->is_object())
            route->erase("auto_detect_interface");
    }
    if (!out.routes.empty()) {
        // The engine's own connections leave by the link, not through its
        // own tunnel.
        if (!config.contains("route") || !config["route"].is_object()) config["route"] = json::object();
        auto& detect = config["route"]["auto_detect_interface"];
        if (!detect.is_boolean() || !detect.get<bool>())
            notes.add("[engine] route.auto_detect_interface is set: the engine's own connections leave by the link");
        detect = true;
    }

    if (auto experimental = config.find("experimental"); experimental != config.end() && experimental->is_object()) {
        if (auto clash = experimental->find("clash_api"); clash != experimental->end() && clash->is_object()) {
            out.secret = textAt(*clash, "secret").value_or("");
            if (const auto address = textAt(*clash, "external_controller"); address && !address->empty()) {
                auto endpoint = Endpoint::parse(*address);
                if (!endpoint) throw EngineError("the controller address " + quoted(*address) + " is not host:port");
                if (!Endpoint::isLoopbackAddress(endpoint->host)) {
                    notes.add("[engine] the controller listens on 127.0.0.1 instead of " + quoted(*address));
                    endpoint->host = "127.0.0.1";
                    (*clash)["external_controller"] = endpoint->text();
                }
                out.controller = *endpoint;
            }
        }
    }
    if (auto experimental = config.find("experimental"); experimental != config.end() && experimental->is_object())
        if (auto cache = experimental->find("cache_file"); cache != experimental->end() && cache->is_object()) {
            const auto enabled = cache->find("enabled");
            if (enabled != cache->end() && enabled->is_boolean() && enabled->get<bool>()) {
                std::filesystem::path path = textAt(*cache, "path").value_or("");
                if (path.empty()) path = "cache.db";  // the engine's own default, in its folder
                out.cacheFile = path.is_absolute() || folders.empty() ? path : folders.front() / path;
            }
        }
    out.text = config.dump();
    out.notes = notes.take();
    return out;
}

SingBoxEngine::Prepared SingBoxEngine::prepare(const std::string& configText, bool systemTunnel) const {
    return prepare(configText, systemTunnel, folders());
}

std::vector<std::filesystem::path> SingBoxEngine::folders() const {
    // The rules folder is the shared directory's, where the extension keeps
    // the rule-set files (inside the working folder when that is the shared
    // directory, as it is in durnel).
    std::vector<std::filesystem::path> folders{workDir_};
    if (const auto shared = FilePath::sharedDirectory(); !shared.empty()) folders.push_back(shared / "rules");
    return folders;
}

SingBoxEngine::SingBoxEngine(EngineProgram program, EngineSettings settings, std::filesystem::path workDir,
                             DeathHandler onDeath)
    : program_(std::move(program)),
      settings_(std::move(settings)),
      workDir_(std::move(workDir)),
      onDeath_(std::move(onDeath)) {}

SingBoxEngine::~SingBoxEngine() { stop(); }

std::string SingBoxEngine::describe() const {
    return "sing-box " + (program_.version().empty() ? std::string("(version unknown)") : program_.version()) + " (" +
           program_.path().string() + ")";
}

std::optional<int> SingBoxEngine::pid() const {
    std::lock_guard lock(mutex_);
    if (!running_) return std::nullopt;
    return running_->process->pid();
}

void SingBoxEngine::writeConfig(const std::filesystem::path& file, const std::string& text) const {
    // Written whole under a name of its own, then moved into place: the
    // engine never reads half a file. 0600: it holds the user's credentials.
    const std::filesystem::path partial = file.string() + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EngineError("cannot write " + partial.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(partial.c_str());
            throw EngineError("cannot write " + partial.string() + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(partial.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(partial.c_str());
        throw EngineError("cannot write " + file.string() + ": " + std::strerror(err));
    }
}

void SingBoxEngine::checkConfig(const std::filesystem::path& file) const {
    if (const auto error = program_.check(file, workDir_, settings_.checkLimit, folders()))
        throw EngineError("the engine refused the configuration: " + *error, EngineError::Kind::refused);
}

void SingBoxEngine::adopt(std::unique_ptr<Running> running) {
    std::optional<EngineProcess::Exit> exit;
    {
        std::lock_guard lock(mutex_);
        // An engine that ended before it was ours to watch is no engine: its
        // end is the caller's error, since onExit() below ignores it. Once
        // live_ names it, its end reaches the death handler.
        if (!running->process->exited()) {
            live_ = running->generation;
            running_ = std::move(running);
            return;
        }
        exit = running->process->exit();
    }
    cleanRoutes(running->prepared.routes);
    throw EngineError("the engine ended at its start (" + exit->status + "): " + EngineProgram::errorLine(exit->lastLines),
                      EngineError::Kind::didNotStart);
}

std::unique_ptr<SingBoxEngine::Running> SingBoxEngine::launch(const Prepared& prepared) {
    auto running = std::make_unique<Running>();
    running->prepared = prepared;
    running->generation = ++generations_;
    const auto generation = running->generation;
    // Its box: it changes only its cache file (made here, its owner's
    // alone), reads only what it needs, and runs no other program. The rest
    // of its folder, the shared store among it, it may only read.
    std::vector<std::filesystem::path> changeable;
    if (prepared.cacheFile) {
        const int fd = ::open(prepared.cacheFile->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            changeable.push_back(*prepared.cacheFile);
        } else {
            Log::line("[engine] its cache file " + prepared.cacheFile->string() + " cannot be made: " +
                      std::strerror(errno));
        }
    }
    const std::vector<std::string> run{"run", "-c", (workDir_ / configFileName).string(), "-D", workDir_.string(),
                                       "--disable-color"};
    std::filesystem::path program = program_.path();
    std::vector<std::string> arguments = run;
    std::optional<ProcessBox> box;
    EngineProcess::Options options;
    if (settings_.launcher) {
        // System-wide: what a dead engine (or a durnel that was killed) left
        // in the routing goes first. The launcher holds the capability and
        // makes the box itself: no box around it here (a file capability is
        // not granted under no new privileges).
        for (const auto& routes : prepared.routes) {
            if (!CleanRoutes::contains(routes)) cleanRoutes({routes});
            CleanRoutes::remove(routes);
        }
        program = *settings_.launcher;
        arguments.clear();
        for (const auto& file : changeable) arguments.insert(arguments.end(), {"--write", file.string()});
        for (const auto& folder : folders()) arguments.insert(arguments.end(), {"--read", folder.string()});
        arguments.insert(arguments.end(), {"--device", "/dev/net/tun", "--"});
        arguments.insert(arguments.end(), run.begin(), run.end());
    } else {
        box.emplace(ProcessBox::engine(program_.path(), workDir_, folders(), changeable));
        options.box = &*box;
    }
    try {
        running->process = std::make_unique<EngineProcess>(
            program, std::move(arguments), workDir_,
            [this, generation](const EngineProcess::Exit& exit) { onExit(generation, exit.status, exit.lastLines); },
            options);
    } catch (const std::system_error& e) {
        throw EngineError("the engine " + program.string() + " cannot be started: " + e.what());
    }
    Log::line("[engine] started: pid " + std::to_string(running->process->pid()));
    try {
        waitReady(*running);
    } catch (...) {
        running->process->stop(std::chrono::milliseconds(0));
        cleanRoutes(prepared.routes);
        throw;
    }
    return running;
}

void SingBoxEngine::waitReady(Running& running) const {
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + settings_.startLimit;
    HttpSession session(HttpSessionConfig{kReadyRequestLimit, kReadyRequestLimit, 64 * 1024, "", "", nullptr});
    const auto& prepared = running.prepared;
    const pid_t pid = running.process->pid();
    // Set once something answered on a port of ours that is not our engine.
    std::string stranger;
    // A listener is our child's; for the approved engine, which holds a
    // capability durnel lacks (so the kernel does not show durnel its open
    // files), our user's.
    const bool launched = settings_.launcher.has_value();
    const auto ours = [&](std::uint16_t port) {
        return launched ? SocketOwner::listensAs(::getuid(), port) : SocketOwner::listensOn(pid, port);
    };
    for (;;) {
        if (running.process->exited()) {
            const auto exit = running.process->exit();
            throw EngineError("the engine ended at its start (" + exit->status +
                                  "): " + EngineProgram::errorLine(exit->lastLines),
                              EngineError::Kind::didNotStart);
        }
        // Up once its controller answers as ours (it starts after the
        // inbounds): the listener is our child's, and it takes the run's
        // secret and refuses a request without it. Without a controller,
        // once every local inbound takes connections on a socket of our
        // child's.
        bool ready = true;
        if (prepared.controller) {
            const auto ask = [&](bool withSecret) {
                HttpRequest request;
                request.url = "http://" + prepared.controller->text() + "/version";
                if (withSecret && !prepared.secret.empty())
                    request.setHeader("Authorization", "Bearer " + prepared.secret);
                return session.send(request).status;
            };
            try {
                ready = ask(true) == 200;
                if (ready && !ours(prepared.controller->port)) {
                    ready = false;
                    stranger = "another program answers on the controller's address " + prepared.controller->text();
                } else if (ready && !prepared.secret.empty() && ask(false) != 401) {
                    ready = false;
                    stranger = "the controller at " + prepared.controller->text() + " answers without the run's secret";
                }
            } catch (const HttpError&) {
                ready = false;
            }
        } else {
            for (std::size_t i = 0; ready && i < prepared.inbounds.size(); ++i) {
                try {
                    TcpSocket::connect(prepared.inbounds[i], kReadyRequestLimit);
                    if (!ours(prepared.inbounds[i].port)) {
                        ready = false;
                        stranger = "another program listens on " + prepared.inbounds[i].text();
                    }
                } catch (const NetError&) {
                    ready = false;
                }
            }
        }
        if (ready) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!stranger.empty())
                throw EngineError("the engine did not come up within " + std::to_string(settings_.startLimit.count()) +
                                      " ms of its start: " + stranger,
                                  EngineError::Kind::didNotStart);
            throw EngineError("the engine's controller did not answer within " +
                                  std::to_string(settings_.startLimit.count()) + " ms of its start",
                              EngineError::Kind::didNotStart);
        }
        const bool usual = std::chrono::steady_clock::now() - begun < kUsualStart;
        running.process->waitExit(usual ? kReadyPause : kSlowReadyPause);
    }
}

void SingBoxEngine::start(const std::string& configText) {
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        if (running_) throw EngineError("the engine is already running");
    }
    if (workDir_.empty()) throw EngineError("the engine has no working folder");
    std::error_code made;
    std::filesystem::create_directories(workDir_, made);
    Prepared prepared = prepare(configText, settings_.launcher.has_value());
    for (const auto& note : prepared.notes) Log::line(note);
    const auto file = workDir_ / configFileName;
    writeConfig(file, prepared.text);
    try {
        // Nothing runs yet that a refused configuration could take down, so
        // the engine's own check runs beside its start instead of before it
        // (the check costs as much as the engine's own start-up); its refusal
        // still wins: the engine just started is stopped and the check's
        // error is the start's.
        auto check = std::async(std::launch::async,
                                [this, &file] { return program_.check(file, workDir_, settings_.checkLimit, folders()); });
        std::unique_ptr<Running> running;
        std::exception_ptr startFailed;
        try {
            running = launch(prepared);
        } catch (...) {
            startFailed = std::current_exception();
        }
        if (const auto refused = check.get()) {
            if (running) {
                running->process->stop(std::chrono::milliseconds(0));
                cleanRoutes(prepared.routes);
            }
            throw EngineError("the engine refused the configuration: " + *refused, EngineError::Kind::refused);
        }
        if (startFailed) std::rethrow_exception(startFailed);
        // It may have ended while the check ran.
        adopt(std::move(running));
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
}

void SingBoxEngine::reload(const std::string& configText) {
    std::lock_guard life(lifecycle_);
    std::unique_ptr<Running> previous;
    {
        std::lock_guard lock(mutex_);
        if (!running_) throw EngineError("the engine is not running");
    }
    Prepared prepared = prepare(configText, settings_.launcher.has_value());
    const auto next = workDir_ / nextConfigFileName;
    const auto file = workDir_ / configFileName;
    writeConfig(next, prepared.text);
    try {
        checkConfig(next);
        // Moved into place while the running engine still runs (it read its
        // own at its start): a file that cannot take the new text stops
        // nothing.
        if (::rename(next.c_str(), file.c_str()) != 0)
            throw EngineError("cannot write " + file.string() + ": " + std::strerror(errno));
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(next, ignored);
        throw;
    }
    for (const auto& note : prepared.notes) Log::line(note);
    previous = release();
    const auto started = std::chrono::steady_clock::now();
    previous->process->stop(settings_.stopGrace);
    if (previous->prepared.routes != prepared.routes) cleanRoutes(previous->prepared.routes);
    // From here on the reload ends with an engine of ours that answers, the
    // new one or the previous one, or with one report of the engine's end.
    std::string failure;
    EngineError::Kind kind = EngineError::Kind::other;
    try {
        adopt(launch(prepared));
        const auto pause =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        Log::line("[engine] reloaded: the new configuration runs (the engine was down " +
                  std::to_string(pause.count()) + " ms)");
        return;
    } catch (const EngineError& e) {
        failure = e.what();
        kind = e.kind();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Log::line("[engine] !! the new configuration did not start: " + failure + "; the previous one runs again");
    relaunch(previous->prepared, "after a failed reload", failure + "; ");
    throw EngineError(failure, kind);
}

std::unique_ptr<SingBoxEngine::Running> SingBoxEngine::release() {
    std::lock_guard lock(mutex_);
    live_ = 0;
    return std::move(running_);
}

void SingBoxEngine::relaunch(const Prepared& prepared, const std::string& when, const std::string& before) {
    try {
        writeConfig(workDir_ / configFileName, prepared.text);
        adopt(launch(prepared));
    } catch (const std::exception& e) {
        const std::string why = "the engine cannot run again " + when + ": " + e.what();
        Log::line("[engine] !! " + why);
        if (onDeath_) onDeath_(why);
        throw EngineError(before + why, EngineError::Kind::engineLost);
    }
}

void SingBoxEngine::restart() {
    std::lock_guard life(lifecycle_);
    const auto previous = release();
    if (!previous) throw EngineError("the engine is not running");
    // It does not answer: no grace (a stopped process takes no SIGTERM).
    Log::line("[engine] the engine (pid " + std::to_string(previous->process->pid()) +
              ") is ended and started again with the same configuration");
    previous->process->stop(std::chrono::milliseconds(0));
    relaunch(previous->prepared, "after its restart");
}

void SingBoxEngine::cleanRoutes(const std::vector<EngineRoutes>& routes) const {
    if (!settings_.launcher) return;
    for (const auto& r : routes)
        if (r.cleanThrough(*settings_.launcher)) CleanRoutes::add(r);
}

void SingBoxEngine::stop() {
    std::lock_guard life(lifecycle_);
    const auto running = release();
    if (!running) return;
    running->process->stop(settings_.stopGrace);
    Log::line("[engine] stopped (" + running->process->exit().value_or(EngineProcess::Exit{"?", {}}).status + ")");
    cleanRoutes(running->prepared.routes);
    std::error_code ignored;
    std::filesystem::remove(workDir_ / configFileName, ignored);
    std::filesystem::remove(workDir_ / nextConfigFileName, ignored);
}

std::size_t SingBoxEngine::resetNetwork() {
    std::optional<Endpoint> controller;
    std::string secret;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return 0;
        controller = running_->prepared.controller;
        secret = running_->prepared.secret;
    }
    if (!controller) {
        Log::line("[engine] network reset: the configuration has no controller to ask");
        return 0;
    }
    // The engine's connection table tells how many there were; dropping
    // them is its "DELETE /connections".
    HttpSession session(HttpSessionConfig{kResetLimit, kResetLimit, 4 * 1024 * 1024, "", "", nullptr});
    const std::string base = "http://" + controller->text() + "/connections";
    std::size_t count = 0;
    try {
        HttpRequest list;
        list.url = base;
        if (!secret.empty()) list.setHeader("Authorization", "Bearer " + secret);
        const auto table = nlohmann::json::parse(session.send(list).body, nullptr, false);
        if (table.is_object() && table.contains("connections") && table["connections"].is_array())
            count = table["connections"].size();
        HttpRequest drop = list;
        drop.method = "DELETE";
        session.send(drop);
        Log::line("[engine] network reset: " + std::to_string(count) + " connections dropped");
    } catch (const HttpError& e) {
        Log::line(std::string("[engine] !! network reset: the controller did not answer: ") + e.what());
    }
    return count;
}

void SingBoxEngine::onExit(std::uint64_t generation, const std::string& status,
                           const std::vector<std::string>& lastLines) {
    std::vector<EngineRoutes> routes;
    {
        std::lock_guard lock(mutex_);
        if (live_ != generation) return;  // not the engine the run relies on
        live_ = 0;
        if (running_) routes = running_->prepared.routes;
    }
    // Its routing goes before its end is told: whoever hears of it finds
    // nothing of the engine left.
    cleanRoutes(routes);
    const std::string why = "the engine ended (" + status + "): " + EngineProgram::errorLine(lastLines);
    Log::line("[engine] !! " + why);
    const std::size_t shown = std::min<std::size_t>(lastLines.size(), 5);
    for (auto it = lastLines.end() - static_cast<std::ptrdiff_t>(shown); it != lastLines.end(); ++it)
        Log::line("[engine] its last output: " + *it);
    if (onDeath_) onDeath_(why);
}

}  // namespace kavri
