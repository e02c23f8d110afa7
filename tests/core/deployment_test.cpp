/*
 * Checks that Deployment::fromFile reads a JSON deployment file whose size is at most maxFileBytes
 * and takes any fields it leaves out, such as hosts, from the built-in deployment. An empty result
 * is expected for a file one byte over the bound, text that is not JSON, a folder, and a missing
 * path.
 */
#include "core/deployment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

TEST(Deployment, AFileIsReadWithinItsBound) {
    test::TempDir dir;
    // The file is written in binary mode, so the byte count on disk equals the length of the
    // string and the size-bound cases are exact.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    const std::string json = R"({"api_base_url":"https://127.0.0.1:7001","support_url":"https://help.example"})";
    const auto read = Deployment::fromFile(write("deployment.json", json));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->apiBaseURL, "https://127.0.0.1:7001");
    EXPECT_EQ(read->supportURL, "https://help.example");
    EXPECT_EQ(read->hosts.size(), Deployment::builtIn().hosts.size());  // left out: built in

    // Exactly the bound is read; a byte more is refused before it is read.
    const std::string padded = json + std::string(Deployment::maxFileBytes - json.size(), ' ');
    // Padding with trailing spaces keeps the text valid JSON, so only its size differs between the
    // accepted file and the refused one.
    EXPECT_TRUE(Deployment::fromFile(write("at-bound.json", padded)));
    EXPECT_FALSE(Deployment::fromFile(write("over-bound.json", padded + " ")));
    EXPECT_FALSE(Deployment::fromFile(write("not-json.json", "{")));
    EXPECT_FALSE(Deployment::fromFile(dir.path()));  // a folder
    EXPECT_FALSE(Deployment::fromFile(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace kavri
