/*
 * Tests that BundleInfo::read turns Contents/Info.plist of a bundle into a dictionary or returns
 * nothing and writes the reason into its out string. One table-driven test puts each kind of entry
 * at the plist path, each in its own bundle folder under a temp dir. It then compares both the
 * result and the reason. A second test checks what the version helpers report when the running
 * program has no bundle keys.
 */
#include "core/bundle_info.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "api/app_update.h"
#include "core/kavri_constants.h"
#include "core/property_list.h"
#include "platform/bundle/app_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// The dictionary that both the binary and XML cases must read back; the XML text below spells out
// the same two keys.
const PlistValue::Dict info = {{"CFBundleVersion", "7"}, {"CFBundleShortVersionString", "3.5"}};

// What the reader makes of each thing that can stand at Contents/Info.plist.
TEST(BundleInfo, ReadsADictionaryAndRefusesAnythingElseUnharmed) {
    test::TempDir temp;
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleVersion</key><string>7</string>
<key>CFBundleShortVersionString</key><string>3.5</string></dict></plist>)";
    struct Case {
        const char* name;
        std::function<void(const fs::path& plist)> make;
        std::optional<PlistValue::Dict> dict;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"binary", [](const fs::path& f) { std::ofstream(f) << *PropertyList::encodeBinary(info); }, info, ""},
        {"xml", [&](const fs::path& f) { std::ofstream(f) << xml; }, info, ""},
        {"none", [](const fs::path&) {}, std::nullopt, "missing"},
        {"array", [](const fs::path& f) { std::ofstream(f) << *PropertyList::encodeBinary(PlistValue::Array{"7"}); },
         std::nullopt, "not a dictionary"},
        {"garbage", [](const fs::path& f) { std::ofstream(f) << "CFBundleVersion=7"; }, std::nullopt,
         "not a property list"},
        {"folder", [](const fs::path& f) { fs::create_directory(f); }, std::nullopt, "not a regular file"},
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, std::nullopt,
         "not a regular file"},
        {"link",
         [&](const fs::path& f) {
             // The link points at a valid plist, so only the plist path being a symlink can cause
             // the refusal.
             std::ofstream(temp / "real.plist") << xml;
             fs::create_symlink(temp / "real.plist", f);
         },
         std::nullopt, "a link"},
        {"huge",
         [&](const fs::path& f) {
             // A valid dictionary, one byte past the limit.
             std::string padded = xml;
             // Spaces before </dict> keep the XML valid, and the pad is maxFileBytes + 1 minus the
             // text's length, so the file is one byte over the limit the expected reason quotes.
             padded.insert(padded.find("</dict>"), std::string(BundleInfo::maxFileBytes + 1 - xml.size(), ' '));
             std::ofstream(f) << padded;
         },
         std::nullopt, "longer than 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps each case's plist, link target or pipe apart from the others.
        const fs::path bundle = temp / c.name / "Kavri.app";
        fs::create_directories(bundle / "Contents");
        c.make(AppBundle::infoPlist(bundle));
        std::string why;
        EXPECT_EQ(BundleInfo::read(bundle, &why), c.dict);
        EXPECT_EQ(why, c.why);
    }
}

// A program outside any bundle (this test) reports what the bundle keys
// give when they are missing.
TEST(BundleInfo, OutsideABundleTheVersionKeysAreMissing) {
    EXPECT_TRUE(KavriConstants::bundleInfo().empty());
    EXPECT_EQ(KavriConstants::clientBuild(), "0");
    EXPECT_EQ(KavriConstants::versionText(), "? (?)");
    EXPECT_EQ(AppUpdate::currentBuild(), 0);
    EXPECT_EQ(AppUpdate::currentVersion(), "?");
}

}  // namespace
}  // namespace kavri
