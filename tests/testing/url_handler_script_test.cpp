// scripts/install-url-handler, with the desktop's own xdg-open: a kavri://
// link reaches the program of the bundle it names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "tests/support/temp_dir.h"

using namespace kavri;

TEST(UrlHandlerScript, XdgOpenHandsTheLinkToTheBundlesProgram) {
    ASSERT_EQ(std::system("command -v xdg-open >/dev/null"), 0) << "no xdg-open: scripts/setup installs xdg-utils";
    const struct {
        const char* bundleFolder;  // where Kavri.app lies
        bool inRun;                // a run folder's Applications, beside its env file
    } cases[] = {
        {"apps", false},
        {"my apps", false},
        {"it's a \"run\" $HOME/Applications", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleFolder);
        test::TempDir dir;
        // A stand-in for the app: it writes down what it was given, and the
        // runtime folder it would meet its running self in.
        const auto bundle = dir / c.bundleFolder / "Kavri.app";
        const auto macos = bundle / "Contents" / "MacOS";
        std::filesystem::create_directories(macos);
        const auto received = dir / "received";
        std::ofstream(macos / "kavri") << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"runtime=$XDG_RUNTIME_DIR\" > '"
                                       << received.string() << "'\n";
        std::filesystem::permissions(macos / "kavri", std::filesystem::perms::owner_all);
        const auto runtime = dir / "runtime of the run";
        if (c.inRun)
            std::ofstream(bundle.parent_path().parent_path() / "env")
                << "export XDG_RUNTIME_DIR='" << runtime.string() << "'\n";

        // A desktop without a desktop environment: only the user's own
        // folders, and a display to open things on.
        const std::string script = std::string("unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION ") +
                                   "GNOME_DESKTOP_SESSION_ID BROWSER DBUS_SESSION_BUS_ADDRESS "
                                   "XDG_RUNTIME_DIR; " KAVRI_SOURCE_DIR
                                   "/scripts/install-url-handler \"$BUNDLE\" && xdg-open kavri://paid";
        ChildProcess opener("/bin/sh", {"-c", script},
                            {{"BUNDLE", bundle.string()},
                             {"HOME", dir.path().string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_CONFIG_HOME", (dir / "config").string()},
                             {"DISPLAY", ":0"}},
                            dir / "opener.out");
        const int status = opener.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << opener.output();
        std::ifstream in(received);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), "kavri://paid\nruntime=" + (c.inRun ? runtime.string() : "") + "\n") << opener.output();
    }
}
