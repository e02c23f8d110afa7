// The real engine as a child process: what it is handed, how its output and
// its end are watched, how it reloads and drops its connections.
#include "platform/engine/sing_box_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/engine/engine_error.h"
#include "platform/engine/engine_process.h"
#include "platform/http/http_session.h"
#include "platform/net/tcp_listener.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "testing/origin_server.h"
#include "testing/reserved_port.h"
#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// ---- What the engine is handed ----------------------------------------------

TEST(SingBoxEnginePrepare, MakesTheConfigurationFitForThisMachine) {
    const std::string config = R"({
      "inbounds": [
        {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true},
        {"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 2080},
        {"type": "http", "tag": "hb-in", "listen": "127.0.0.1", "listen_port": 1082},
        {"type": "socks", "tag": "socks-in", "listen_port": 1080}
      ],
      "route": {"auto_detect_interface": true, "final": "proxy"},
      "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "secret": "s"}}
    })";

    const auto local = SingBoxEngine::prepare(config, false, {});
    const auto out = json::parse(local.text);
    ASSERT_EQ(out["inbounds"].size(), 3u);  // the tunnel left out, the order kept
    EXPECT_EQ(out["inbounds"][0]["tag"], "mixed-in");
    for (const auto& inbound : out["inbounds"]) EXPECT_EQ(inbound["listen"], "127.0.0.1") << inbound;
    EXPECT_FALSE(out["route"].contains("auto_detect_interface"));
    EXPECT_EQ(out["route"]["final"], "proxy");
    EXPECT_EQ(out["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
    ASSERT_TRUE(local.controller);
    EXPECT_EQ(local.controller->text(), "127.0.0.1:9090");
    EXPECT_EQ(local.secret, "s");
    EXPECT_EQ(local.inbounds.size(), 3u);
    EXPECT_NE(std::find(local.notes.begin(), local.notes.end(),
                        "[engine] no system-wide tunnel: the tun inbound "
                        "\"tun-in\" is left out; traffic goes through the local inbounds 127.0.0.1:2080, "
                        "127.0.0.1:1082, 127.0.0.1:1080"),
              local.notes.end());

    // Allowed a system-wide tunnel, the tunnel and the route's interface stay.
    const auto tunnel = SingBoxEngine::prepare(config, true, {});
    const auto kept = json::parse(tunnel.text);
    EXPECT_EQ(kept["inbounds"][0]["type"], "tun");
    EXPECT_EQ(kept["route"]["auto_detect_interface"], true);
    EXPECT_TRUE(local.routes.empty());
}

// A system-wide run keeps each tun inbound with a device name the cleaning
// can find, knows the routing it makes, never lets the engine write
// firewall rules, and sends the engine's own connections by the link.
TEST(SingBoxEnginePrepare, KeepsTheTunnelWithRoutingThatCanBeCleaned) {
    struct Case {
        const char* name;
        std::string inbounds;
        std::string route;  // the configuration's "route", empty for none
        std::vector<EngineRoutes> routes;
        std::vector<std::string> links;  // the kept inbounds' device names
    } cases[] = {
        {"the engine's defaults",
         R"([{"type":"tun","tag":"t","interface_name":"utun","auto_route":true,"strict_route":true}])", "",
         {{"utun", 2022, 9000}}, {"utun"}},
        {"its own table and rules, auto_redirect left out",
         R"([{"type":"tun","tag":"t","interface_name":"tun7","iproute2_table_index":300,
              "iproute2_rule_index":7000,"auto_redirect":true}])",
         R"({"auto_detect_interface":false,"final":"proxy"})", {{"tun7", 300, 7000}}, {"tun7"}},
        {"no name, then a name no device can have, numbers out of range",
         R"([{"type":"tun","tag":"a"},{"type":"tun","tag":"b","interface_name":"../x/y","iproute2_table_index":0,
              "iproute2_rule_index":-5}])",
         R"({"rules":[]})", {{"kavri-tun", 2022, 9000}, {"kavri-tun1", 2022, 9000}}, {"kavri-tun", "kavri-tun1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = R"({"inbounds":)" + c.inbounds + (c.route.empty() ? "" : R"(,"route":)" + c.route) + "}";
        const auto prepared = SingBoxEngine::prepare(config, true, {});
        EXPECT_EQ(prepared.routes, c.routes);
        const auto out = json::parse(prepared.text);
        std::vector<std::string> links;
        for (const auto& inbound : out["inbounds"]) {
            links.push_back(inbound.value("interface_name", ""));
            EXPECT_FALSE(inbound.contains("auto_redirect")) << inbound;
        }
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(out["route"]["auto_detect_interface"], true);
        if (c.route.find("final") != std::string::npos) {
            EXPECT_EQ(out["route"]["final"], "proxy");
        }
    }
}

// What the launcher's --clean takes: exactly the routing of one tun inbound.
TEST(EngineRoutesArguments, ReadBackWhatTheyWroteAndNothingElse) {
    const EngineRoutes routes{"utun", 2022, 9000};
    EXPECT_EQ(routes.cleanArguments(),
              (std::vector<std::string>{"--clean", "--table", "2022", "--rule-index", "9000", "--link", "utun"}));
    auto tail = routes.cleanArguments();
    tail.erase(tail.begin());
    EngineRoutes back;
    ASSERT_TRUE(EngineRoutes::fromCleanArguments(tail, back));
    EXPECT_EQ(back, routes);
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"--table", "2022", "--rule-index", "9000"},
        {"--table", "0", "--rule-index", "9000", "--link", "utun"},
        {"--table", "2022", "--rule-index", "2147483640", "--link", "utun"},
        {"--table", "99999999999", "--rule-index", "9000", "--link", "utun"},
        {"--table", "-1", "--rule-index", "9000", "--link", "utun"},
        {"--table", "2022", "--rule-index", "9000", "--link", "a/b"},
        {"--table", "2022", "--rule-index", "9000", "--link", "sixteen-letters0"},
        {"--table", "2022", "--rule-index", "9000", "--link", ""},
        {"--table", "2022", "--table", "9000", "--link", "utun"},
        {"--table", "2022", "--rule-index", "9000", "--link", "utun", "--link", "eth0"},
        {"--link", "utun", "--rule-index", "9000", "--device", "/dev/net/tun"},
    };
    for (const auto& arguments : refused) {
        std::string text;
        for (const auto& a : arguments) text += a + " ";
        EngineRoutes out{"unchanged", 1, 1};
        EXPECT_FALSE(EngineRoutes::fromCleanArguments(arguments, out)) << text;
        EXPECT_EQ(out.link, "unchanged") << text;
    }
}

TEST(SingBoxEnginePrepare, RefusesWhatIsNoConfiguration) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    for (const std::string& text : {std::string("not json"), std::string("[1,2]"), std::string("\"text\""), deep,
                                    std::string(R"({"experimental":{"clash_api":{"external_controller":"nowhere"}}})")}) {
        EXPECT_THROW(SingBoxEngine::prepare(text, false, {}), EngineError) << text.substr(0, 60);
    }
}

// What went wrong, from the engine's error lines only: of a refusal (the
// check's output) the first, of a death (a run's last lines) the last.
TEST(EngineProgramErrorLine, NamesTheEnginesErrorNeverAnotherLevel) {
    const struct {
        std::string output;
        std::string refusal;
        std::string death;
    } cases[] = {
        {"FATAL[0000] decode config at c.json: outbounds[0].server_port: json: cannot unmarshal\n",
         "decode config at c.json: outbounds[0].server_port: json: cannot unmarshal",
         "decode config at c.json: outbounds[0].server_port: json: cannot unmarshal"},
        {"INFO[0000] network: updated default interface eth0\nFATAL[0000] start service: listen tcp "
         "127.0.0.1:2080: bind: address already in use\n",
         "start service: listen tcp 127.0.0.1:2080: bind: address already in use",
         "start service: listen tcp 127.0.0.1:2080: bind: address already in use"},
        {"+0000 2026-12-13 02:29:21 INFO router: started\n+0000 2026-12-13 02:29:21 ERROR dns: exchange failed\n"
         "-0700 2026-12-13 02:29:22 FATAL later\n+0000 2026-12-13 02:29:23 INFO sing-box started\n",
         "dns: exchange failed", "later"},
        // An INFO line is never the cause, whatever its message says.
        {"INFO[0001] outbound/vless[x ERROR y]: FATAL z\nWARN[0002] ERROR[0000] made up\n", "the engine wrote no error line",
         "the engine wrote no error line"},
        {"ERRORS[0000] not a level\nERROR[12a] not seconds\nFATAL\n", "the engine wrote no error line",
         "the engine wrote no error line"},
        {"ERROR[0003] [1234567 0ms] inbound/mixed[in]: process connection: EOF\r\n",
         "[1234567 0ms] inbound/mixed[in]: process connection: EOF", "[1234567 0ms] inbound/mixed[in]: process connection: EOF"},
        {"panic: runtime error: invalid memory address\n\ngoroutine 1 [running]:\nmain.main()\n",
         "panic: runtime error: invalid memory address", "panic: runtime error: invalid memory address"},
        {"something odd\nthe last words\n\n", "the engine wrote no error line", "the engine wrote no error line"},
        {"", "the engine said nothing", "the engine said nothing"},
        {" \n\t\n", "the engine said nothing", "the engine said nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineProgram::errorLine(c.output), c.refusal) << c.output;
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < c.output.size();) {
            const auto end = std::min(c.output.find('\n', start), c.output.size());
            lines.push_back(c.output.substr(start, end - start));
            start = end + 1;
        }
        EXPECT_EQ(EngineProgram::errorLine(lines), c.death) << c.output;
    }
    // An error line of 200 KB (an outbound's type that long): read in one
    // pass, cut for the log.
    const std::string huge = "FATAL[0000] decode config: unknown outbound type: " + std::string(200 * 1024, 'x');
    EXPECT_LE(EngineProgram::errorLine(huge).size(), LogExcerpt::errorBytes + 32);
    EXPECT_LE(EngineProgram::errorLine(std::vector<std::string>{huge}).size(), LogExcerpt::errorBytes + 32);
}

// The version, from the program's first line; nothing from a line that does
// not say one.
TEST(EngineProgramVersion, IsReadFromItsFirstLine) {
    test::TempDir dir;
    const struct {
        std::string firstLine;
        std::string version;
    } cases[] = {
        {"sing-box version 1.12.25", "1.12.25"},
        {"sing-box version  1.13.0-beta.2+x", "1.13.0-beta.2+x"},
        {"sing-box version", ""},
        {"sing-box versions 1.2", ""},
        {"sing-box version " + std::string(41, '1'), ""},
        {"version" + std::string(100 * 1024, ' ') + "1", "1"},
    };
    int made = 0;
    for (const auto& c : cases) {
        // A program of its own for each: one just written may not be run
        // while a child of another thread still holds it open.
        const auto program = dir / ("engine-" + std::to_string(++made));
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\nEnvironment: go1.24\\n' \"" << c.firstLine << "\"\n";
        fs::permissions(program, fs::perms::owner_all);
        EXPECT_EQ(EngineProgram(program).version(), c.version) << c.firstLine.substr(0, 60);
    }
}

// ---- A child process watched ----------------------------------------------

TEST(EngineProcess, LogsItsOutputAndReportsAnEndItWasNotAskedFor) {
    test::TempDir dir;
    std::promise<EngineProcess::Exit> ended;
    // A line longer than kept (written whole, so that it is read whole, as a
    // line written in pieces is), a line with a control byte, then an error.
    const std::string script =
        "x=$(head -c 5000 /dev/zero | tr '\\0' x); printf 'first line\\n%s\\n' \"$x\";"
        "printf 'a\\033[31mcolour\\n'; echo 'FATAL[0000] gave up' >&2; exit 3";
    EngineProcess process("/bin/sh", {"-c", script}, dir.path(),
                          [&](const EngineProcess::Exit& e) { ended.set_value(e); });
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto exit = future.get();
    EXPECT_EQ(exit.status, "exit status 3");
    ASSERT_EQ(exit.lastLines.size(), 4u);
    EXPECT_EQ(exit.lastLines[0], "first line");
    EXPECT_EQ(exit.lastLines[1].size(), EngineProcess::maxLineBytes + std::string("…").size());
    EXPECT_EQ(exit.lastLines[2], "a?[31mcolour");
    EXPECT_EQ(EngineProgram::errorLine(exit.lastLines), "gave up");
    EXPECT_TRUE(process.exited());
    EXPECT_FALSE(alive(process.pid()));  // reaped
}

TEST(EngineProcess, AStopEndsItsGroupWithoutReportingAnEnd) {
    test::TempDir dir;
    std::atomic<bool> reported{false};
    // A program that ignores SIGTERM, with a child of its own in its group.
    EngineProcess process("/bin/sh", {"-c", "trap '' TERM; sleep 300 & echo $!; wait"}, dir.path(),
                          [&](const EngineProcess::Exit&) { reported = true; });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 3000 && process.lastLines().empty(); ++i) std::this_thread::sleep_for(10ms);
        return !process.lastLines().empty();
    }());
    const pid_t grandchild = std::stoi(process.lastLines().front());
    EXPECT_EQ(::getpgid(process.pid()), process.pid());
    process.stop(200ms);  // SIGTERM is ignored: SIGKILL after the grace
    EXPECT_TRUE(process.exited());
    EXPECT_FALSE(reported);
    for (int i = 0; i < 3000 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(grandchild));
}

// The kernel ends the child with the process that made it, whichever thread
// asked for it: the thread that started it may be long gone.
TEST(EngineProcess, OutlivesTheThreadThatStartedIt) {
    test::TempDir dir;
    std::unique_ptr<EngineProcess> process;
    std::thread([&] { process = std::make_unique<EngineProcess>("/bin/sleep", std::vector<std::string>{"300"},
                                                                dir.path(), nullptr); })
        .join();
    EXPECT_FALSE(process->waitExit(300ms));
    process->stop(1s);
}

// ---- The real engine ----------------------------------------------------------

class SingBoxEngineRun : public ::testing::Test {
protected:
    void SetUp() override { KAVRI_NEEDS_REAL_ENGINE(); }

    std::string config(int mixedPort) const {
        return json{{"log", {{"level", "warn"}}},
                    {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                   {"listen_port", mixedPort}}}},
                    {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                    {"experimental",
                     {{"clash_api",
                       {{"external_controller", "127.0.0.1:" + std::to_string(controllerPort.port())},
                        {"secret", "s"}}}}}}
            .dump();
    }
    int get(int mixedPort) const {
        HttpSessionConfig c;
        c.proxy = "http://127.0.0.1:" + std::to_string(mixedPort);
        HttpRequest r;
        r.url = origin.url("/hello");
        try {
            return HttpSession(c).send(r).status;
        } catch (const HttpError&) {
            return 0;
        }
    }
    test::TempDir dir;
    OriginServer origin;
    ReservedPort controllerPort, first, second;
};

TEST_F(SingBoxEngineRun, ReloadsAndKeepsWhatRunsWhenTheNewConfigurationFails) {
    EngineSettings settings;
    SingBoxEngine running(*test::realEngine(), settings, dir.path(), nullptr);
    running.start(config(first.port()));
    EXPECT_EQ(get(first.port()), 200);

    // A configuration the engine's check refuses: nothing changes.
    auto refused = json::parse(config(second.port()));
    refused["outbounds"][0]["type"] = "no-such-protocol";
    const auto pid = running.pid();
    EXPECT_THROW(running.reload(refused.dump()), EngineError);
    EXPECT_EQ(running.pid(), pid);
    EXPECT_EQ(get(first.port()), 200);

    // One that passes the check but cannot start (its port is taken): the
    // previous one runs again.
    {
        TcpListener taken("127.0.0.1", static_cast<std::uint16_t>(second.port()));
        try {
            running.reload(config(second.port()));
            ADD_FAILURE() << "the reload succeeded";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::didNotStart) << e.what();
        }
    }
    EXPECT_EQ(get(first.port()), 200);

    // One whose file cannot be written (a folder in its place): the running
    // engine is never stopped.
    const auto before = running.pid();
    fs::remove(dir / SingBoxEngine::configFileName);
    fs::create_directory(dir / SingBoxEngine::configFileName);
    try {
        running.reload(config(second.port()));
        ADD_FAILURE() << "the reload succeeded";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::other) << e.what();
    }
    EXPECT_EQ(running.pid(), before);
    EXPECT_EQ(get(first.port()), 200);
    fs::remove(dir / SingBoxEngine::configFileName);

    // A good one takes effect: the traffic inbound moved.
    running.reload(config(second.port()));
    EXPECT_EQ(get(second.port()), 200);
    EXPECT_EQ(get(first.port()), 0);
    running.stop();
    EXPECT_FALSE(fs::exists(dir / SingBoxEngine::configFileName));
}

TEST_F(SingBoxEngineRun, ANetworkResetDropsEveryConnection) {
    EngineSettings settings;
    SingBoxEngine running(*test::realEngine(), settings, dir.path(), nullptr);
    running.start(config(first.port()));
    // A connection that stays open, silent, through the engine.
    TcpListener silent("127.0.0.1", 0);
    std::promise<void> ended;
    std::jthread held([&] {
        HttpSessionConfig c;
        c.proxy = "http://127.0.0.1:" + std::to_string(first.port());
        c.requestTimeout = c.resourceTimeout = 120s;
        HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
        try {
            HttpSession(c).send(r);
        } catch (const HttpError&) {
        }
        ended.set_value();
    });
    // Once it is in the engine's table (its far end takes it into the
    // listener's backlog), the reset drops it.
    const auto open = [&] {
        HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(controllerPort.port()) + "/connections";
        r.headers.push_back({"Authorization", "Bearer s"});
        return json::parse(HttpSession().send(r).body)["connections"].size();
    };
    for (int i = 0; i < 3000 && open() == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::size_t dropped = running.resetNetwork();
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    running.stop();
}

TEST_F(SingBoxEngineRun, AnEngineThatEndsByItselfIsReportedOnce) {
    std::promise<std::string> died;
    EngineSettings settings;
    SingBoxEngine running(*test::realEngine(), settings, dir.path(), [&](const std::string& why) { died.set_value(why); });
    running.start(config(first.port()));
    ASSERT_TRUE(running.pid());
    ::kill(*running.pid(), SIGKILL);
    auto why = died.get_future();
    ASSERT_EQ(why.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(why.get().rfind("the engine ended (killed by signal 9)", 0), 0u);
    running.stop();
}

// The engine runs in its box: no new privileges, and the files it makes
// (its cache) are its owner's alone.
TEST_F(SingBoxEngineRun, RunsInItsBoxWithNoNewPrivilegesAndPrivateFiles) {
    EngineSettings settings;
    SingBoxEngine running(*test::realEngine(), settings, dir.path(), nullptr);
    auto withCache = json::parse(config(first.port()));
    withCache["experimental"]["cache_file"] = {{"enabled", true}};
    running.start(withCache.dump());
    EXPECT_EQ(get(first.port()), 200);
    ASSERT_TRUE(running.pid());
    std::ifstream status("/proc/" + std::to_string(*running.pid()) + "/status");
    std::string line, noNewPrivs;
    while (std::getline(status, line))
        if (line.rfind("NoNewPrivs:", 0) == 0) noNewPrivs = line;
    EXPECT_EQ(noNewPrivs, "NoNewPrivs:\t1");
    ASSERT_TRUE(fs::exists(dir / "cache.db"));
    EXPECT_EQ(fs::status(dir / "cache.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    running.stop();
}

// An engine stopped by a signal (it answers nothing) is ended and started
// again with the configuration it ran; its end is no death of the run.
TEST_F(SingBoxEngineRun, AFrozenEngineIsStartedAgainWithItsConfiguration) {
    std::atomic<int> deaths{0};
    EngineSettings settings;
    SingBoxEngine running(*test::realEngine(), settings, dir.path(), [&](const std::string&) { ++deaths; });
    running.start(config(first.port()));
    const auto frozen = running.pid();
    ASSERT_TRUE(frozen);
    ASSERT_EQ(::kill(*frozen, SIGSTOP), 0);

    running.restart();
    ASSERT_TRUE(running.pid());
    EXPECT_NE(running.pid(), frozen);
    EXPECT_FALSE(alive(*frozen));
    EXPECT_EQ(get(first.port()), 200);
    running.stop();
    EXPECT_EQ(deaths, 0);
}

// A start ends with an engine of ours that answers as ours, or with an
// error: what answers on the controller's address must be our child's
// listener, take the run's secret and refuse a request without it, and the
// engine must still run once its check has passed. An engine program that
// runs in the box as the real one does shows each way it can go wrong.
TEST(SingBoxEngineStart, EndsWithAnEngineOfOursThatAnswersOrWithAnError) {
    test::TempDir dir;
    ReservedPort controllerPort, strangerPort;
    // Another program on the machine, in the test's own process.
    httplib::Server stranger;
    stranger.Get("/version", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.get_header_value("Authorization") == "Bearer s" ? 200 : 401;
    });
    ASSERT_TRUE(stranger.bind_to_port("127.0.0.1", strangerPort.port()));
    std::jthread serving([&] { stranger.listen_after_bind(); });

    const struct Case {
        const char* name;
        const char* mode;  // what the program's "check" and "run" do
        int controller;
        std::string error;  // empty: the start succeeds
    } cases[] = {
        {"ours", "check pass run ours", controllerPort.port(), ""},
        {"another program on the address", "check pass run silent", strangerPort.port(),
         "another program answers on the controller's address"},
        {"no secret asked", "check pass run open", controllerPort.port(), "answers without the run's secret"},
        {"ended while the check ran", "check slow run dying", controllerPort.port(), "the engine ended at its start"},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto work = dir / ("work-" + std::to_string(++made));
        fs::create_directories(work);
        std::ofstream(work / "boxed-engine-mode") << c.mode << "\n";
        EngineSettings settings;
        settings.startLimit = 3s;
        std::atomic<int> deaths{0};
        SingBoxEngine engine(EngineProgram(KAVRI_BOXED_ENGINE), settings, work, [&](const std::string&) { ++deaths; });
        const std::string config =
            json{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                 {"experimental",
                  {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(c.controller)}, {"secret", "s"}}}}}}
                .dump();
        std::string error;
        try {
            engine.start(config);
        } catch (const EngineError& e) {
            error = e.what();
            EXPECT_EQ(e.kind(), EngineError::Kind::didNotStart) << error;
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(engine.pid());
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_FALSE(engine.pid());
        }
        engine.stop();
        EXPECT_EQ(deaths, 0);
    }
    stranger.stop();
}
