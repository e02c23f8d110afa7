// The box a child that runs outside input gets: what it may write, read and
// run, with a shell standing for a hostile program and with the real engine.
#include "platform/runtime/process_box.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/runtime/process_runner.h"
#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Matches whole lines only: the prefixed newline lets the first line match, and the line must be
// followed by a newline. For example, "b" is found in "a\nb\n" as "\nb\n", but "0" is not found in
// "0077\n".
bool has(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(ProcessBox, AProgramInItsBoxChangesOnlyItsOwnFileAndRunsNothingElse) {
    const test::TempDir own, outside;
    std::ofstream(outside / "secret") << "the person's file\n";
    std::ofstream(own / "store") << "the store beside it\n";
    std::ofstream(own / "inside");
    // Mode 0600 is set here so the later check can show the run left the file's mode unchanged.
    fs::permissions(own / "inside", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The shell needs its loader and libraries; nothing else is given.
    ProcessBox::Rules rules = ProcessBox::engine("/bin/sh", own.path(), {"/lib", "/lib64", "/usr/lib", "/etc/ld.so.cache"},
                                                 {own / "inside"});
    // The dynamic loader's path depends on the machine's architecture; each one present is added
    // so that /bin/sh can start.
    for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"})
        if (fs::exists(loader)) rules.executable.emplace_back(loader);
    const ProcessBox box(rules);
    // Each line prints a marker for one attempt, and failing redirections run in subshells so one
    // refusal does not end the script. $1 is the program's own folder and $2 the outside one.
    const std::string script =
        "echo in > \"$1/inside\" && echo wrote-inside\n"
        "(read l < \"$1/store\") 2>/dev/null && echo read-beside\n"
        "(echo over > \"$1/store\") 2>/dev/null || echo refused-store\n"
        "(echo new > \"$1/new\") 2>/dev/null || echo refused-new\n"
        "(echo out > \"$2/outside\") 2>/dev/null || echo refused-write\n"
        "(read l < \"$2/secret\") 2>/dev/null && echo read-outside || echo refused-read\n"
        "/bin/true 2>/dev/null && echo ran-another || echo refused-run\n"
        "while read k v; do [ \"$k\" = NoNewPrivs: ] && echo \"no-new-privs $v\"; done < /proc/self/status\n"
        "umask\n";
    ProcessRunner::Options options;
    options.box = &box;
    // After the script, "sh" becomes $0, so the two folders arrive as $1 and $2.
    const auto r = ProcessRunner::run("/bin/sh", {"-c", script, "sh", own.path().string(), outside.path().string()},
                                      options);
    // The script's last command, umask, decides the exit status.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "wrote-inside")) << r.output;
    // No-new-privileges and the 0077 umask are checked before the Landlock skip, since the box
    // sets them whether or not the kernel has Landlock.
    EXPECT_TRUE(has(r.output, "no-new-privs 1")) << r.output;
    EXPECT_TRUE(has(r.output, "0077")) << r.output;
    EXPECT_EQ(fs::status(own / "inside").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    if (!box.landlocked()) GTEST_SKIP() << "the kernel has no Landlock: only the rest of the box is shown";
    EXPECT_TRUE(has(r.output, "refused-write")) << r.output;
    EXPECT_TRUE(has(r.output, "read-beside")) << r.output;
    EXPECT_TRUE(has(r.output, "refused-store")) << r.output;
    EXPECT_TRUE(has(r.output, "refused-new")) << r.output;
    // The refused overwrite must leave the store's text as it was.
    std::stringstream store;
    store << std::ifstream(own / "store").rdbuf();
    EXPECT_EQ(store.str(), "the store beside it\n");
    EXPECT_TRUE(has(r.output, "refused-read")) << r.output;
    EXPECT_TRUE(has(r.output, "refused-run")) << r.output;
    EXPECT_FALSE(fs::exists(outside / "outside"));
}

// The box stands without the configuration's filter: told to write its log
// outside its folder, or beside the files of its folder, the engine cannot.
TEST(ProcessBox, TheRealEngineCannotWriteOutsideItsFolderWhateverItsConfigurationSays) {
    KAVRI_NEEDS_REAL_ENGINE();
    const test::TempDir own, outside;
    // Two log paths, one outside the folder and one beside the configuration inside it: both must
    // be refused.
    for (const fs::path& log : {outside / "engine.log", own / "engine.log"}) {
        SCOPED_TRACE(log.string());
        const auto config = own / "config.json";
        // A minimal engine configuration, with an info-level log sent to the path under test and a
        // single direct outbound.
        std::ofstream(config) << nlohmann::json{{"log", {{"level", "info"}, {"output", log.string()}}},
                                                {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}
                                     .dump();
        const auto& engine = *test::realEngine();
        const ProcessBox box(ProcessBox::engine(engine.path(), own.path(), {}));
        if (!box.landlocked()) GTEST_SKIP() << "the kernel has no Landlock";
        ProcessRunner::Options options;
        options.box = &box;
        // timedOut must stay false, so a non-zero status means the engine ended by itself on the
        // refused write.
        options.timeLimit = 30s;
        const auto r = ProcessRunner::run(engine.path().string(),
                                          {"run", "-c", config.string(), "-D", own.path().string(), "--disable-color"},
                                          options);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.output.find("permission denied"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(log));
    }
}
