// The app's entry in the desktop's application menu, read by GLib itself
// (gio launch): it starts the bundle's program whatever its path holds, and
// a removed bundle's entry neither starts nor stays.
#include "platform/workspace/application_menu_entry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/runtime/shell_quote.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// `gio launch` of the entry, as a desktop starts it; its exit status. Not
// through ProcessRunner, which ends what a program leaves running, and the
// started app is that.
int launch(const std::string& gio, const fs::path& entry) {
    const std::string command = gio + " launch " + *ShellQuote::singleQuoted(entry.string()) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ApplicationMenuEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::getenv("XDG_DATA_HOME");
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    }
    void TearDown() override { ::setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

    fs::path entry() const { return temp / "data" / "applications" / ApplicationMenuEntry::fileName; }

    test::TempDir temp;
    std::string saved_;
};

TEST_F(ApplicationMenuEntryTest, StartsTheBundlesProgramWhateverItsPathHolds) {
    const std::string gio = ::access("/usr/bin/gio", X_OK) == 0 ? "/usr/bin/gio" : "";
    if (gio.empty()) GTEST_SKIP() << "no gio (GLib) to read the entry as the desktop does";
    for (const std::string folder : {"Applications", "My Apps", "a'b\"c", "x$HOME`id`\\y;z", "~#(1)&<2>|*?"}) {
        SCOPED_TRACE(folder);
        const fs::path bundle = temp / folder / "Kavri.app";
        const fs::path launches = temp / "launches";
        fs::remove(launches);
        test::writeFakeBundle(bundle, "1", launches);
        ASSERT_TRUE(ApplicationMenuEntry::write(bundle));
        const auto text = test::readFile(entry());
        std::string icon;  // as a string value: each backslash escaped
        for (const char c : (bundle / "Contents" / "Resources" / "images" / "MorvelHero.svg").string())
            icon += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(text.find("\nIcon=" + icon + "\n"), std::string::npos) << text;
        ASSERT_EQ(launch(gio, entry()), 0) << text;
        ASSERT_TRUE(test::eventually([&] { return test::readFile(launches) == "1 \n"; }))
            << test::readFile(launches) << text;
        EXPECT_FALSE(ApplicationMenuEntry::removeStale()) << "the bundle is there";
        EXPECT_TRUE(fs::exists(entry()));

        // The bundle removed: the desktop no longer lists the entry, and the
        // next start of an app removes it.
        fs::remove_all(bundle);
        EXPECT_NE(launch(gio, entry()), 0);
        EXPECT_TRUE(ApplicationMenuEntry::removeStale());
        EXPECT_FALSE(fs::exists(entry()));
    }
}

TEST_F(ApplicationMenuEntryTest, WritesNoEntryAPathCannotHoldAndLeavesOthersEntriesAlone) {
    for (const fs::path& bundle :
         {fs::path("relative/Kavri.app"), temp / "a\nb" / "Kavri.app", temp / "100%" / "Kavri.app"}) {
        EXPECT_FALSE(ApplicationMenuEntry::text(bundle)) << bundle;
        EXPECT_FALSE(ApplicationMenuEntry::write(bundle)) << bundle;
        EXPECT_FALSE(fs::exists(entry())) << bundle;
    }
    // An entry of the same name that the app did not write stays.
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Other\nExec=/nowhere/other\n";
    EXPECT_FALSE(ApplicationMenuEntry::removeStale());
    EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
}  // namespace kavri
