/*
 * Checks how SystemInfo::versionFromRelease turns a kernel release string into a three-part
 * version, and how LowPowerMode::isOn judges a platform profile file read from a given path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/power/low_power_mode.h"
#include "platform/runtime/system_info.h"
#include "tests/support/temp_dir.h"

using namespace kavri;

TEST(SystemInfo, VersionFromKernelRelease) {
    EXPECT_EQ(SystemInfo::versionFromRelease("6.1.0-18-amd64"), "6.1.0");
    // Only the first three numeric parts are kept; a fourth part and the text after it are
    // dropped.
    EXPECT_EQ(SystemInfo::versionFromRelease("5.15.133.1-microsoft-standard"), "5.15.133");
    // Missing parts become zeros: "4.19" gains a patch of 0, and text with no number at all gives
    // 0.0.0.
    EXPECT_EQ(SystemInfo::versionFromRelease("4.19"), "4.19.0");
    EXPECT_EQ(SystemInfo::versionFromRelease("weird"), "0.0.0");
}

TEST(LowPowerMode, FollowsThePlatformProfile) {
    test::TempDir dir;
    const auto profile = (dir / "platform_profile").string();
    EXPECT_FALSE(LowPowerMode::isOn(profile));  // no profile at all
    std::ofstream(profile) << "low-power\n";
    EXPECT_TRUE(LowPowerMode::isOn(profile));
    std::ofstream(profile) << "balanced\n";
    EXPECT_FALSE(LowPowerMode::isOn(profile));
    std::ofstream(profile) << "  low-power";  // no line end, leading blanks
    EXPECT_TRUE(LowPowerMode::isOn(profile));
    // A word that only begins with low-power does not count.
    std::ofstream(profile) << "low-powered\n";
    EXPECT_FALSE(LowPowerMode::isOn(profile));
    // A long file is read no further than its first bytes.
    std::ofstream(profile) << std::string(1 << 20, 'x');
    EXPECT_FALSE(LowPowerMode::isOn(profile));
    EXPECT_FALSE(LowPowerMode::isOn(dir.path().string()));  // a folder
}
