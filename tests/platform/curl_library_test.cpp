/*
 * Checks that libcurl enters the process only when something first needs it, and that a file which
 * cannot be loaded or lacks curl's entry point gives a clear error. The first check runs this test
 * binary again as a child, filtered to a test that reads the process's mappings before and after a
 * URL call. The second builds CurlLibrary from named files and expects require() to throw an
 * HttpError whose message matches error().
 */
#include "platform/http/curl_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/http/http_session.h"
#include "platform/http/url.h"
#include "testing/child_process.h"
#include "tests/support/temp_dir.h"

using namespace kavri;

namespace {

// Reads the process's memory mappings and reports whether any line names libcurl.so.
bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcurl.so") != std::string::npos) return true;
    return false;
}

}  // namespace

// A fresh program that the next test starts, not a test (ctest lists no
// "...ChildProcess" suite).
TEST(CurlLibraryChildProcess, FirstUseInAFreshProgram) {
    // Skipped in a normal run; only the child started with this variable set executes it.
    if (!std::getenv("KAVRI_TEST_FRESH_PROGRAM")) GTEST_SKIP() << "runs only as the program of LoadedByItsFirstUse";
    EXPECT_FALSE(curlMapped()) << "libcurl came with the program's start";
    EXPECT_EQ(Url::host("https://example.com/a"), "example.com");
    EXPECT_TRUE(curlMapped());
}

TEST(CurlLibrary, LoadedByItsFirstUseNotByTheProgramsStart) {
    const test::TempDir dir;
    ChildProcess child(std::filesystem::read_symlink("/proc/self/exe"),
                       {"--gtest_filter=CurlLibraryChildProcess.FirstUseInAFreshProgram"},
                       {{"KAVRI_TEST_FRESH_PROGRAM", "1"}}, dir / "stderr", dir / "stdout");
    const int status = child.wait();
    std::ifstream out(dir / "stdout");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text << child.output();
    // A skipped child also exits with 0, so the passed count shows the test really ran.
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

TEST(CurlLibrary, AMissingLibraryOrFunctionIsAClearError) {
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"libkavri-absent.so.4", "cannot load libkavri-absent.so.4"},
        {"libc.so.6", "libc.so.6 has no curl_global_init"},
    };
    for (const auto& c : cases) {
        const CurlLibrary library(c.file);
        EXPECT_NE(library.error().find(c.error), std::string::npos) << library.error();
        try {
            library.require();
            ADD_FAILURE() << c.file << " was taken for libcurl";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
            EXPECT_EQ(e.curlCode(), CURLE_FAILED_INIT);
            EXPECT_EQ(std::string(e.what()), library.error());
        }
    }
}
