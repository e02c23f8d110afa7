// scripts/install-url-handler, with the desktop's own xdg-open: a kavri://
// link reaches the program of the bundle it names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "testing/child_process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

using namespace kavri;

namespace {

// A stand-in for the app in `bundle`: it writes down what it was given, and
// the runtime folder it would meet its running self in, into `received`
// (whole, once it is there).
void writeStandIn(const std::filesystem::path& bundle, const std::filesystem::path& received) {
    const auto macos = bundle / "Contents" / "MacOS";
    std::filesystem::create_directories(macos);
    std::ofstream(macos / "kavri") << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"runtime=$XDG_RUNTIME_DIR\" > '"
                                   << received.string() << ".new' && mv '" << received.string() << ".new' '"
                                   << received.string() << "'\n";
    std::filesystem::permissions(macos / "kavri", std::filesystem::perms::owner_all);
}

// A desktop without a desktop environment: only the user's own folders, and
// a display to open things on.
const std::string bareDesktop = "unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID "
                                "BROWSER DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR; ";
const std::string installer = KAVRI_SOURCE_DIR "/scripts/install-url-handler";

// Runs the script for `bundle` with `data` as the user's data folder, the
// rest of the user's folders in `dir`; its wait status and what it said.
std::pair<int, std::string> install(const test::TempDir& dir, const std::filesystem::path& bundle,
                                    const std::filesystem::path& data) {
    ChildProcess script("/bin/sh", {"-c", bareDesktop + installer + " \"$BUNDLE\""},
                        {{"BUNDLE", bundle.string()},
                         {"HOME", dir.path().string()},
                         {"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()}},
                        dir / "install.out");
    const int status = script.wait();
    return {status, script.output()};
}

}  // namespace

TEST(UrlHandlerScript, XdgOpenHandsTheLinkToTheBundlesProgram) {
    ASSERT_EQ(std::system("command -v xdg-open >/dev/null"), 0) << "no xdg-open: scripts/setup installs xdg-utils";
    const struct {
        const char* bundleFolder;  // where Kavri.app lies, in the home folder
        bool env;                  // an env file two folders up from the bundle
        bool marked;               // that folder marked as a run's by scripts/run
    } cases[] = {
        {"apps", false, false},
        {"my apps", false, false},
        {"it's a \"run\" $HOME/Applications", true, true},
        // A person's own ~/Applications/Kavri.app beside some ~/env: not a run.
        {"Applications", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleFolder);
        test::TempDir dir;
        const auto bundle = dir / c.bundleFolder / "Kavri.app";
        const auto received = dir / "received";
        writeStandIn(bundle, received);
        const auto folder = bundle.parent_path().parent_path();
        const auto runtime = dir / "runtime of the run";
        const auto sourced = dir / "env was read";
        if (c.env)
            std::ofstream(folder / "env") << "export XDG_RUNTIME_DIR='" << runtime.string() << "'\n: > '"
                                          << sourced.string() << "'\n";
        if (c.marked) std::ofstream(folder / ".kavri-run") << "# A local run's folder (scripts/run)\n";

        ChildProcess opener("/bin/sh", {"-c", bareDesktop + installer + " \"$BUNDLE\" && xdg-open kavri://paid"},
                            {{"BUNDLE", bundle.string()},
                             {"HOME", dir.path().string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_CONFIG_HOME", (dir / "config").string()},
                             {"DISPLAY", ":0"}},
                            dir / "opener.out");
        const int status = opener.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << opener.output();
        EXPECT_EQ(test::readFile(received), "kavri://paid\nruntime=" + (c.marked ? runtime.string() : "") + "\n")
            << opener.output();
        EXPECT_EQ(std::filesystem::exists(sourced), c.marked);
    }
}

// The desktop entry names the launcher as the Desktop Entry rules of freedesktop.org
// have it, whatever the data folder's name holds: GLib's reader of desktop
// entries starts it with the link. A name holding a line break is refused.
TEST(UrlHandlerScript, TheEntryQuotesTheLaunchersPathAndRefusesALineBreak) {
    ASSERT_EQ(std::system("command -v gio >/dev/null"), 0) << "no gio: scripts/setup installs libglib2.0-bin";
    const struct {
        const char* data;   // the data folder's name
        const char* exec;   // the entry's Exec line after the temporary folder
        // What the line starts with: GLib looks for the program by its name
        // as written, so a path with '%' (doubled in the line) is sh's argument.
        const char* program = "";
    } cases[] = {
        {"data", R"(/data/kavri-url-handler/open-link %u)"},
        {"my data", R"(/my data/kavri-url-handler/open-link" %u)"},
        {R"(a\b "q" `c` $HOME 'd')", R"(/a\\\\b \\"q\\" \\`c\\` \\$HOME 'd'/kavri-url-handler/open-link" %u)"},
        {"100%", R"(/100%%/kavri-url-handler/open-link %u)", "/bin/sh "},
        {"50% off", R"(/50%% off/kavri-url-handler/open-link" %u)", "/bin/sh "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        test::TempDir dir;
        const auto bundle = dir / "apps" / "Kavri.app";
        const auto received = dir / "received";
        writeStandIn(bundle, received);
        const auto data = dir / c.data;
        const auto [status, output] = install(dir, bundle, data);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
        const auto entry = data / "applications" / "kavri.desktop";
        const std::string text = test::readFile(entry);
        const bool quoted = std::string_view(c.exec).ends_with("\" %u");
        EXPECT_NE(text.find("\nExec=" + std::string(c.program) + (quoted ? "\"" : "") + dir.path().string() + c.exec +
                            "\n"),
                  std::string::npos)
            << text;
        ChildProcess launch("/bin/sh", {"-c", bareDesktop + "gio launch \"$ENTRY\" kavri://paid"},
                            {{"ENTRY", entry.string()}, {"HOME", dir.path().string()}}, dir / "launch.out");
        const int launched = launch.wait();
        EXPECT_TRUE(WIFEXITED(launched) && WEXITSTATUS(launched) == 0) << launched << "\n" << launch.output();
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(received); })) << launch.output();
        EXPECT_EQ(test::readFile(received), "kavri://paid\nruntime=\n");
    }

    for (const char* where : {"data", "bundle"}) {
        SCOPED_TRACE(where);
        test::TempDir dir;
        const bool inData = std::string_view(where) == "data";
        const auto bundle = dir / (inData ? "apps" : "two\nlines") / "Kavri.app";
        writeStandIn(bundle, dir / "received");
        const auto data = dir / (inData ? "two\nlines" : "data");
        const auto [status, output] = install(dir, bundle, data);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << output;
        EXPECT_NE(output.find("holds a line break"), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(data / "applications" / "kavri.desktop"));
        EXPECT_FALSE(std::filesystem::exists(dir / "config" / "mimeapps.list"));
    }
}
