// The standalone control plane serving the sample subscription, fetched the
// way the extension fetches it; the local backend program (--account)
// serving the shipped rule sets and stopping cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "api/subscription_meta.h"
#include "core/config_fetcher.h"
#include "core/deployment.h"
#include "core/kavri_http.h"
#include "core/ru_rules.h"
#include "testing/child_process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

// Passed to posix_spawn as the child's environment, so the spawned program sees the same variables
// as this test process.
extern char** environ;

using namespace kavri;
using json = nlohmann::json;

namespace {

// Comes from the compile-time KAVRI_SOURCE_DIR. The sample subscription and the shipped rule files
// are read relative to it.
const std::filesystem::path sourceRoot = std::filesystem::path(KAVRI_SOURCE_DIR);

// Returns nullopt only when the file cannot be opened. That lets the polling loop below tell a
// file not yet written from one that was written. Binary mode keeps the bytes as they are.
std::optional<std::string> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The program is started on port 0 and tells where it listens only through the deployment file it
// writes. So the test waits for that file instead of for a known port, then fetches from whatever
// address it names.
TEST(ControlPlaneProgram, ServesTheSampleSubscriptionSealed) {
    const char* buildDir = std::getenv("KAVRI_BUILD_DIR");
    // A missing build tree skips the test instead of failing it, since the program's path is built
    // from that variable.
    if (!buildDir) GTEST_SKIP() << "KAVRI_BUILD_DIR names the build tree";
    const std::string program = (std::filesystem::path(buildDir) / "testing" / "kavri-control-plane").string();
    test::TempDir dir;
    const std::string deploymentFile = (dir / "deployment.json").string();
    const std::string sample = (sourceRoot / "testing" / "sample").string();
    std::vector<std::string> args = {program, "--port", "0", "--subscriptions", sample,
                                     "--write-deployment", deploymentFile};
    std::vector<char*> argv;
    // The pointers point into the strings held by args, so args must outlive the spawn.
    // posix_spawn needs the closing nullptr to find the end of argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns 0 on success. On failure the assertion returns before the Reaper exists,
    // so there is no pid to kill.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The Reaper holds a reference to pid, not a copy. Setting pid to 0 after the clean wait at
    // the end disarms it. Any earlier ASSERT return instead kills and reaps the child.
    struct Reaper {  // ends the program whatever the test does
        pid_t& pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    std::optional<std::string> written;
    // Polls up to 500 times at 10 ms, about 5 s. The assignment inside the condition leaves the
    // last read in written, which is what the next line checks.
    for (int i = 0; i < 500 && !(written = readFile(deploymentFile)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(written) << "the program wrote no deployment";
    // fromJson returns an empty optional for a body it cannot parse. Installing the deployment
    // makes it current for this process, so the fetch below goes to the spawned program's address.
    const auto deployment = Deployment::fromJson(*written);
    ASSERT_TRUE(deployment);
    ASSERT_EQ(deployment->hosts.size(), 1u);
    EXPECT_TRUE(deployment->hosts[0].host.starts_with("127.0.0.1:"));
    Deployment::install(*deployment);

    KavriStore store(dir / "store");
    // Uses the same fetcher the extension uses, with its standard limits and the system clock. The
    // token matches the sample file devtoken.json read by the next test.
    const auto f = ConfigFetcher::fetch("devtoken", "DEV", false, false, false, KavriHTTP::api(), {},
                                        ConfigFetcher::standardLimits(), Clock::system(), store);
    EXPECT_EQ(f.state, SubscriptionState::trial);
    EXPECT_TRUE(f.detectRaw && f.detectRaw->is_object());
    EXPECT_TRUE(f.stallWatchRaw && f.stallWatchRaw->is_object());

    // The shapes the extension relies on.
    const json config = json::parse(f.config);
    // The sample body carries _kavri_meta (decoded in the next test), but the config the fetcher
    // hands on must not contain it.
    EXPECT_FALSE(config.contains("_kavri_meta"));
    // route.final names the group the extension selects from. Indexing outbounds by tag lets each
    // of the group's members be looked up below.
    const std::string group = config["route"]["final"];
    std::map<std::string, json> outbounds;
    for (const auto& o : config["outbounds"]) outbounds[o["tag"]] = o;
    ASSERT_TRUE(outbounds.contains(group));
    EXPECT_TRUE(outbounds[group]["type"] == "selector" || outbounds[group]["type"] == "urltest");
    ASSERT_FALSE(outbounds[group]["outbounds"].empty());
    // Members of the service's protocols: VLESS (with REALITY, and over an
    // HTTP upgrade), AnyTLS, Hysteria2, Shadowsocks 2022.
    std::set<std::string> protocols;
    for (const auto& member : outbounds[group]["outbounds"]) {
        // at() throws when a member tag names no outbound, so a dangling member fails the test.
        const auto& m = outbounds.at(member.get<std::string>());
        protocols.insert(m["type"].get<std::string>());
        EXPECT_EQ(m["server"], "127.0.0.1");
        EXPECT_TRUE(m["server_port"].is_number_integer());
    }
    // An exact set comparison, so both an extra and a missing protocol fail. Both VLESS variants
    // have type "vless", which is why five protocols listed above give four types.
    EXPECT_EQ(protocols, (std::set<std::string>{"vless", "anytls", "hysteria2", "shadowsocks"}));
    // Set by the "hb-in" inbound only, with the last such inbound winning. No hb-in at all leaves
    // it false.
    bool heartbeatInbound = false;
    for (const auto& in : config["inbounds"])
        if (in["tag"] == "hb-in")
            heartbeatInbound = (in["type"] == "mixed" || in["type"] == "http") && in["listen"] == "127.0.0.1" &&
                               in["listen_port"].is_number_integer();
    EXPECT_TRUE(heartbeatInbound);
    EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
    // get<std::string> throws when the secret is missing or not a string, which also fails the
    // test.
    EXPECT_FALSE(config["experimental"]["clash_api"]["secret"].get<std::string>().empty());
    std::set<std::string> ruleSets;
    // Every rule set must be a local file at rules/<tag>.srs. The exact tag set is then compared,
    // so a missing or extra rule set fails.
    for (const auto& r : config["route"]["rule_set"]) {
        EXPECT_EQ(r["type"], "local");
        EXPECT_EQ(r["path"], "rules/" + r["tag"].get<std::string>() + ".srs");
        ruleSets.insert(r["tag"]);
    }
    EXPECT_EQ(ruleSets, (std::set<std::string>{"geoip-ru", "geosite-category-ru", "ru-extra"}));

    // SIGTERM asks for an orderly stop. A zero exit status shows the program stopped cleanly
    // rather than being killed. Clearing pid after the wait keeps the Reaper from signalling a
    // reaped process.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads the sample file directly, so it checks the metadata the program serves against the app's
// own decoder without starting the program.
TEST(ControlPlaneProgram, TheSampleMetadataIsWhatTheAppAccepts) {
    const auto sample = readFile(sourceRoot / "testing" / "sample" / "devtoken.json");
    ASSERT_TRUE(sample);
    const json body = json::parse(*sample);
    const SubscriptionMeta meta = SubscriptionMeta::fromJson(body.at("_kavri_meta"));
    EXPECT_EQ(meta.version, 1);
    EXPECT_EQ(meta.pullIntervalSeconds, 900);
}

namespace {

// The local backend program (kavri-control-plane --account), its deployment
// installed for this process while it runs.
class AccountProgram {
public:
    // Writes a minimal subscription (no outbounds, meta version 1) and starts the program on it,
    // with any extra arguments appended. It then waits for the deployment file the program writes.
    // The deployment is installed only when that file parses, so a program that failed to start
    // leaves the current deployment in place.
    explicit AccountProgram(const std::filesystem::path& dir, std::vector<std::string> extra = {}) : dir_(dir) {
        std::ofstream(dir / "subscription.json") << R"({"outbounds":[],"_kavri_meta":{"version":1}})";
        std::vector<std::string> args = {"--account", (dir / "subscription.json").string(), "--write-deployment",
                                         (dir / "deployment.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        program_ =
            std::make_unique<ChildProcess>(std::filesystem::path(KAVRI_BINARY_DIR) / "testing" / "kavri-control-plane",
                                           args, std::map<std::string, std::string>{}, dir / "program.log");
        // Also stops waiting once the program has exited, so a failed start does not hold the test
        // for the full 60 s.
        EXPECT_TRUE(
            test::eventually([&] { return std::filesystem::exists(dir / "deployment.json") || !program_->running(); },
                             std::chrono::seconds(60)));
        if (const auto d = Deployment::fromJson(test::readFile(dir / "deployment.json"))) Deployment::install(*d);
    }
    // Kills the program, then restores the deployment that was current before construction. Later
    // tests in this process therefore do not talk to a dead address.
    ~AccountProgram() {
        program_->kill(SIGKILL);
        Deployment::install(saved_);
    }

    ChildProcess& program() { return *program_; }
    // Used as the failure message of assertions, so a failing check shows what the program
    // printed.
    std::string log() const { return program_->output(); }

private:
    // Declared before the other members so it captures the current deployment before the
    // constructor body installs the program's.
    const Deployment saved_ = Deployment::current();
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> program_;
};

}  // namespace

// Its start line names what it serves: the account model's subscription, not
// the folder of subscriptions it does not read.
TEST(LocalBackendProgram, ItsStartLineNamesTheSubscriptionItServes) {
    test::TempDir dir;
    AccountProgram backend(dir.path());
    // Waits for the start line, then requires it to name the account subscription's path and to
    // carry no "subscriptions from" wording.
    ASSERT_TRUE(backend.program().waitForOutput("[Kavri] >> control plane on ")) << backend.log();
    EXPECT_NE(backend.log().find(", every account served " + (dir / "subscription.json").string()), std::string::npos)
        << backend.log();
    EXPECT_EQ(backend.log().find("subscriptions from"), std::string::npos) << backend.log();
}

// The rule download of the extension gets the rule sets the app ships.
TEST(LocalBackendProgram, ServesTheShippedRuleSets) {
    test::TempDir dir;
    AccountProgram backend(dir.path());
    // Overwrites each shipped rule file with a stale placeholder. Matching the source files
    // afterwards then proves the refresh replaced them from the backend, not that they were
    // already there.
    for (const auto& [tag, file] : RuRules::ruleFiles())
        std::ofstream(RuRules::rulesDirectory() / file, std::ios::binary) << "SRS\x01 an older " << tag;

    // KavriHTTP::api() reaches the backend because the AccountProgram constructor installed its
    // deployment.
    EXPECT_TRUE(RuRules::refreshFromRemote(std::nullopt, KavriHTTP::api())) << backend.log();
    for (const auto& [tag, file] : RuRules::ruleFiles())
        EXPECT_EQ(test::readFile(RuRules::rulesDirectory() / file),
                  test::readFile(sourceRoot / "resources" / "rules" / file))
            << file;
}

// A request the backend is still answering when it is told to stop is
// answered by a whole account model: the server stops before the model goes
// (a download from a pipe holds the request open until the test lets go).
TEST(LocalBackendProgram, StopsItsServerBeforeTheModelItUses) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "downloads");
    const auto pipe = dir / "downloads" / "held";
    // A FIFO lets the test control when the download's data ends: the backend's read waits until
    // the test writes or closes its end.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The downloads folder holds only the FIFO, so /dl/held below is served from it.
    AccountProgram backend(dir.path(), {"--downloads", (dir / "downloads").string()});

    // Sends the download request in the background; it stays open while the backend waits on the
    // pipe. An HttpError is the expected outcome when the stop drops the connection.
    std::thread request([] {
        HttpRequest held;
        held.url = Deployment::current().apiBaseURL + "/dl/held";
        try {
            KavriHTTP::api().send(held);
        } catch (const HttpError&) {
            // the stop drops the connection
        }
    });
    // Opening the pipe for writing succeeds once the backend opened it to read.
    int writer = -1;
    // A non-blocking open for writing of a FIFO fails while no reader has it open. So success here
    // means the backend is inside the download. The loop also ends if the program has exited,
    // which the next assertion reports.
    ASSERT_TRUE(test::eventually(
        [&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0 || !backend.program().running(); },
        std::chrono::seconds(60)))
        << backend.log();
    ASSERT_GE(writer, 0) << backend.log();
    ::kill(backend.program().pid(), SIGTERM);
    // Joining before closing the writer means the request can end only because the server dropped
    // it, not because the pipe reached end of file.
    request.join();  // the server dropped its connections
    ::close(writer);
    // The exit status must be a clean 0, so stopping mid-request must not crash the program.
    const int status = backend.program().wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << backend.log();
}
