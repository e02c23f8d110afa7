// What ctest lists are tests: the programs that tests start as processes of
// their own (this test program again, in a "...ChildProcess" suite) are not
// among them, so that no listed test skips for want of its starter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/runtime/process_runner.h"

namespace kavri {
namespace {

TEST(CtestList, ListsNoProgramThatATestStarts) {
    const char* buildDir = std::getenv("KAVRI_BUILD_DIR");
    ASSERT_TRUE(buildDir) << "KAVRI_BUILD_DIR names the build tree";
    const auto listed = ProcessRunner::run("/usr/bin/ctest", {"--test-dir", buildDir, "-N"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    ASSERT_NE(listed.output.find("CtestList.ListsNoProgramThatATestStarts"), std::string::npos) << listed.output;
    for (const char* started : {"ChildProcess", "ConnectsAndQuits", "JoinsByTheCodeItWasGiven"})
        EXPECT_EQ(listed.output.find(started), std::string::npos) << started << "\n" << listed.output;
}

}  // namespace
}  // namespace kavri
