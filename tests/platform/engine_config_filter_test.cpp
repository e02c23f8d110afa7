// What the real engine is handed of a hostile configuration: the list of
// what is allowed, dropped and rewritten, one row per field.
#include "platform/engine/engine_config_filter.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/engine/sing_box_engine.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The engine's working folder @W, the rules folder @R beside it, and @O,
// a folder of nobody's: a link "out" in @W leads there.
class EngineConfigFilterTest : public ::testing::Test {
protected:
    // SetUp lays out the folders the marks name. The link work/out points at the outside folder,
    // so a path such as "out/c.srs" looks as if it lies inside the working folder but resolves
    // elsewhere. The row for local rule set "c" depends on this link.
    void SetUp() override {
        fs::create_directories(work / "certs");
        fs::create_directories(rules);
        fs::create_directories(elsewhere);
        fs::create_symlink(elsewhere, work / "out");
    }
    // placed swaps every "@W", "@R" and "@O" in a row for the full path of its folder, so
    // "@O/a.srs" becomes "<dir>/elsewhere/a.srs". Both the configuration and the expected text go
    // through it, so the two compare with the same paths.
    std::string placed(std::string text) const {
        // Each mark is exactly two characters, which is why replace removes 2. Each search resumes
        // at the position of the last replacement.
        for (const auto& [mark, folder] : {std::pair{"@W", work}, {"@R", rules}, {"@O", elsewhere}})
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
                text.replace(at, 2, folder.string());
        return text;
    }
    // dir is declared before the paths because members are initialised in declaration order, and
    // work, rules and elsewhere are computed from dir.
    test::TempDir dir;
    // rules lies under dir/shared and not under work, so it is a second allowed folder beside the
    // working one. elsewhere lies outside both and stands for every path the engine must not
    // reach.
    fs::path work = dir / "work", rules = dir / "shared" / "rules", elsewhere = dir / "elsewhere";
};

// madeSecret recognises a generated secret by its shape alone: exactly 64 characters, all
// lowercase hex digits. The rows use short secrets such as "s", so they are never mistaken for
// made ones.
bool madeSecret(const json& value) {
    return value.is_string() && value.get<std::string>().size() == 64 &&
           value.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Each row runs one hostile configuration through prepare. It then compares the whole document
// handed on and the number of notes, so both a dropped field and a field left in place fail the
// row.
TEST_F(EngineConfigFilterTest, TheEngineGetsNothingThatReachesBeyondItsRun) {
    // What the engine is handed ("@S": a secret made for the run), and how
    // many log lines say what changed.
    const struct {
        // The label SCOPED_TRACE attaches to any failure, so the failing row can be told apart in
        // a single test.
        const char* what;
        // The input, with folder marks that placed resolves before prepare sees it.
        const char* config;
        // The expected output, resolved by placed. It is compared after the loop has put "@S" in
        // place of any generated secret.
        const char* handed;
        // The exact count of notes prepare returns, so an extra or a missing note fails the row.
        std::size_t notes;
    } rows[] = {
        // Files the engine would write, serve or read.
        {"the log goes to durnel, never to a file", R"({"log":{"level":"info","output":"@O/engine.log"}})",
         R"({"log":{"level":"info"}})", 1},
        {"a field is read whatever its case", R"({"log":{"OUTPUT":"@O/engine.log","Level":"info"}})",
         R"({"log":{"level":"info"}})", 3},
        {"a field repeated in another spelling goes",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s","\u017fecret":""}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s",
             "access_control_allow_origin":["none"]}}})",
         1},
        {"no web interface, served or downloaded",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s","external_ui":"@O/ui",
             "external_ui_download_url":"http://127.0.0.1:9/ui.zip","external_ui_download_detour":"direct"}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s",
             "access_control_allow_origin":["none"]}}})",
         3},
        {"the cache file outside the folders", R"({"experimental":{"cache_file":{"enabled":true,"path":"@O/c.db"}}})",
         R"({"experimental":{"cache_file":{"enabled":true}}})", 1},
        {"the tunnel's cache file", R"({"experimental":{"cache_file":{"enabled":true,"path":"@W/cache.db"}}})",
         R"({"experimental":{"cache_file":{"enabled":true,"path":"@W/cache.db"}}})", 0},
        {"TLS and ECH files outside, or from the environment",
         R"({"outbounds":[{"type":"vless","tag":"v","server":"192.0.2.1","server_port":443,"uuid":"u",
             "tls":{"enabled":true,"certificate_path":"@O/ca.pem","ech":{"enabled":true,"config_path":"$HOME/e.pem"}}}]})",
         R"({"outbounds":[{"type":"vless","tag":"v","server":"192.0.2.1","server_port":443,"uuid":"u",
             "tls":{"enabled":true,"ech":{"enabled":true}}}]})",
         2},
        {"TLS files inside the folders stay",
         R"({"outbounds":[{"type":"trojan","tag":"t","server":"192.0.2.1","server_port":443,"password":"p",
             "tls":{"enabled":true,"certificate_path":"certs/ca.pem"}}],"certificate":{"certificate_path":["@R/ca.pem"]}})",
         R"({"outbounds":[{"type":"trojan","tag":"t","server":"192.0.2.1","server_port":443,"password":"p",
             "tls":{"enabled":true,"certificate_path":"certs/ca.pem"}}],"certificate":{"certificate_path":["@R/ca.pem"]}})",
         0},
        {"an inbound's key outside, ACME and a masquerade",
         R"({"inbounds":[{"type":"hysteria2","tag":"h","listen":"127.0.0.1","listen_port":8443,"masquerade":"file:///",
             "tls":{"enabled":true,"certificate_path":"@W/c.pem","key_path":"/etc/shadow",
                    "acme":{"domain":["x.example"],"data_directory":"@O/acme"}}}]})",
         R"({"inbounds":[{"type":"hysteria2","tag":"h","listen":"127.0.0.1","listen_port":8443,
             "tls":{"enabled":true,"certificate_path":"@W/c.pem"}}]})",
         3},
        {"SSH's key", R"({"outbounds":[{"type":"ssh","tag":"s","server":"192.0.2.1","private_key_path":"~/../../root/.ssh/id_rsa"}]})",
         R"({"outbounds":[{"type":"ssh","tag":"s","server":"192.0.2.1"}]})", 1},
        {"hosts files; a DNS server's HTTP path is no file",
         R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["/etc/passwd","@W/hosts"]},
             {"type":"https","tag":"doh","server":"192.0.2.53","path":"/../dns-query"}]}})",
         R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["@W/hosts"]},
             {"type":"https","tag":"doh","server":"192.0.2.53","path":"/../dns-query"}]}})",
         1},
        {"trusted certificates from a folder outside", R"({"certificate":{"certificate_directory_path":["@O/certs"]}})",
         R"({"certificate":{}})", 1},
        {"a transport's path is no file; a header's name is written as read",
         R"({"outbounds":[{"type":"vless","tag":"v","server":"192.0.2.1","server_port":443,"uuid":"u",
             "transport":{"type":"ws","path":"/../../etc/passwd","headers":{"Host":"cdn.example"}}}]})",
         R"({"outbounds":[{"type":"vless","tag":"v","server":"192.0.2.1","server_port":443,"uuid":"u",
             "transport":{"type":"ws","path":"/../../etc/passwd","headers":{"host":"cdn.example"}}}]})",
         1},
        // Programs.
        {"tor runs a program: it blocks instead",
         R"({"outbounds":[{"type":"tor","tag":"tor-out","executable_path":"@O/tor.sh","data_directory":"@O/tor",
             "extra_args":["-f","@O/torrc"],"torrc":{"ClientOnly":"1"}}]})",
         R"({"outbounds":[{"type":"block","tag":"tor-out"}]})", 2},  // "ClientOnly" is read as "clientonly" first
        {"no system proxy (the desktop's tools)",
         R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080,"set_system_proxy":true}]})",
         R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080}]})", 1},
        // Listeners.
        {"a tunnel named in capitals is still left out", R"({"inbounds":[{"TYPE":"tun","tag":"tun-in"}]})",
         R"({"inbounds":[]})", 2},
        {"an inbound beyond loopback",
         R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"0.0.0.0","listen_port":1080}]})",
         R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":1080}]})", 1},
        {"the controller beyond loopback",
         R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","secret":"s"}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s",
             "access_control_allow_origin":["none"]}}})",
         1},
        {"no debug listener", R"({"experimental":{"debug":{"listen":"0.0.0.0:6060","gc_percent":50}}})",
         R"({"experimental":{}})", 1},
        {"no v2ray API", R"({"experimental":{"v2ray_api":{"listen":"0.0.0.0:8080","stats":{"enabled":true}}}})",
         R"({"experimental":{}})", 1},
        {"no services",
         R"({"services":[{"type":"ssm-api","listen":"0.0.0.0","listen_port":8081,"servers":{"/":"ss-in"},
             "cache_path":"@O/ssm.json"}]})",
         R"({})", 1},
        {"no endpoint's own port", R"({"endpoints":[{"type":"wireguard","tag":"wg","listen_port":51820}]})",
         R"({"endpoints":[{"type":"wireguard","tag":"wg"}]})", 1},
        // The controller.
        {"no web page may use the controller",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s",
             "access_control_allow_origin":["*"],"access_control_allow_private_network":true}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s",
             "access_control_allow_origin":["none"]}}})",
         2},
        {"an empty secret", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":""}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"@S",
             "access_control_allow_origin":["none"]}}})",
         1},
        {"no secret", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"@S",
             "access_control_allow_origin":["none"]}}})",
         1},
        // The clock and fetches.
        {"ntp never sets the clock", R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":true}})",
         R"({"ntp":{"enabled":true,"server":"time.example"}})", 1},
        {"a remote rule set goes, with the rules that name only it",
         R"({"route":{"rule_set":[
               {"type":"remote","tag":"far","format":"binary","url":"http://127.0.0.1:9/far.srs","download_detour":"direct"},
               {"type":"local","tag":"near","format":"binary","path":"@R/near.srs"},
               {"type":"inline","tag":"here","rules":[{"domain":["a.example"]}]}],
             "rules":[{"rule_set":["far","near"],"outbound":"direct"},{"rule_set":"far","outbound":"direct"},
               {"type":"logical","mode":"and","rules":[{"rule_set":["far"]},{"domain":["b.example"]}],"outbound":"direct"},
               {"ip_is_private":true,"outbound":"direct"}]},
             "dns":{"rules":[{"rule_set":["far"],"server":"local"},{"rule_set":["here"],"server":"local"}]}})",
         R"({"route":{"rule_set":[
               {"type":"local","tag":"near","format":"binary","path":"@R/near.srs"},
               {"type":"inline","tag":"here","rules":[{"domain":["a.example"]}]}],
             "rules":[{"rule_set":["near"],"outbound":"direct"},{"ip_is_private":true,"outbound":"direct"}]},
             "dns":{"rules":[{"rule_set":["here"],"server":"local"}]}})",
         1},
        {"a local rule set outside the folders goes, by any way of naming it",
         R"({"route":{"rule_set":[{"type":"local","tag":"a","format":"binary","path":"@O/a.srs"},
               {"type":"local","tag":"b","format":"binary","path":"../elsewhere/b.srs"},
               {"type":"local","tag":"c","format":"binary","path":"out/c.srs"},
               {"type":"local","tag":"d","format":"binary","path":"rules/../d.srs"}],
             "rules":[{"rule_set":["a","b","c","d"],"outbound":"direct"}]}})",
         R"({"route":{"rule_set":[{"type":"local","tag":"d","format":"binary","path":"rules/../d.srs"}],
             "rules":[{"rule_set":["d"],"outbound":"direct"}]}})",
         3},
        {"no legacy databases",
         R"({"route":{"geoip":{"path":"@O/geoip.db","download_url":"http://127.0.0.1:9/geoip.db"},
             "geosite":{"path":"@O/geosite.db"},"final":"direct"}})",
         R"({"route":{"final":"direct"}})", 2},
    };
    // Every row is checked even after one fails, because EXPECT is used throughout and the trace
    // names the row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // prepare gets the resolved text and the two folders the engine may use: work for the
        // tunnel's own files and rules beside it.
        const auto prepared = SingBoxEngine::prepare(placed(row.config), false, {work, rules});
        // Comparing parsed JSON makes the check structural, so key order and whitespace in the
        // expected rows do not matter.
        json handed = json::parse(prepared.text);
        // contains is checked first because operator[] on a non-const json adds a missing key,
        // which would change the very document being compared.
        if (handed.contains("experimental") && handed["experimental"].contains("clash_api")) {
            auto& secret = handed["experimental"]["clash_api"]["secret"];
            // Only a 64-digit hex value is replaced, so a secret taken from the configuration
            // ("s") is compared exactly as written.
            if (madeSecret(secret)) {
                // The secret prepare returns must be the same one written into the configuration,
                // or the program's own requests to the controller would be rejected.
                EXPECT_EQ(prepared.secret, secret);  // what durnel's own requests carry
                secret = "@S";
            }
        }
        // The whole document must match, which catches both fields that should have gone and
        // fields that were lost by mistake.
        EXPECT_EQ(handed, json::parse(placed(row.handed)));
        // On a mismatch the notes are dumped with an indent of 1, so the log shows which changes
        // were reported.
        EXPECT_EQ(prepared.notes.size(), row.notes) << json(prepared.notes).dump(1);
    }
}

// A secret is made for each configuration that has none: never the same.
TEST_F(EngineConfigFilterTest, EachMadeSecretIsNew) {
    // The configuration names a controller but carries no secret, which is the case that makes
    // prepare generate one.
    const std::string config = R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})";
    // Both calls get identical text and only the working folder, so any difference between them
    // comes from the generation itself.
    const auto first = SingBoxEngine::prepare(config, false, {work});
    const auto second = SingBoxEngine::prepare(config, false, {work});
    // The generated secret must have the shape madeSecret expects, or the comparison loop above
    // would never recognise it.
    EXPECT_TRUE(madeSecret(first.secret));
    // Two different results show the secret is made fresh on each call rather than derived from
    // the configuration text.
    EXPECT_NE(first.secret, second.secret);
}

// A configuration that changes everywhere says so in a bounded number of
// lines.
TEST_F(EngineConfigFilterTest, ManyChangesAreCountedNotListed) {
    json inbounds = json::array();
    // Each tag is distinct ("in0" to "in999"), so no inbound can be merged or dropped as a
    // duplicate.
    for (int i = 0; i < 1000; ++i)
        inbounds.push_back({{"type", "mixed"}, {"tag", "in" + std::to_string(i)}, {"listen", "0.0.0.0"}});
    // The configuration is built as JSON and dumped, because a thousand entries are too many to
    // write as a literal.
    const auto prepared = SingBoxEngine::prepare(json{{"inbounds", inbounds}}.dump(), false, {work});
    // The notes are capped at Notes::shown lines plus one summary line, however many changes
    // occur.
    ASSERT_EQ(prepared.notes.size(), EngineConfigFilter::Notes::shown + 1);
    // The summary counts the changes not listed: shown plus 936 is the total number of changes.
    // Changing Notes::shown therefore changes the number expected here.
    EXPECT_EQ(prepared.notes.back(), "[engine] … and 936 more changes of the configuration");
}
