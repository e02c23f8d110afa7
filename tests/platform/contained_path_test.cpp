/*
 * Tests ContainedPath::resolve, which walks path parts from an open directory and returns the
 * parts it ends at inside that directory, or nullopt when the walk leaves it. The first test lays
 * symbolic links inside a temporary root and checks where each path leads. The second checks that
 * one Budget, handed to several calls in turn, is spent across all of them and then refuses every
 * further path.
 */
#include "platform/runtime/contained_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/runtime/file_descriptor.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(ContainedPathTest, FollowsEveryLinkOnTheWayAndStopsAtTheRoot) {
    test::TempDir temp;
    const fs::path root = temp / "root";
    fs::create_directories(root / "a" / "b");
    // Each target is read from the folder holding the link, so a/out first reaches the root
    // through a/up and then climbs one step above it.
    for (const auto& [link, target] : std::vector<std::pair<const char*, const char*>>{
             {"a/up", ".."},            // the root
             {"a/out", "up/.."},        // above the root, by way of a/up
             {"a/deep", "b"},           // a/b
             {"a/chain", "deep/../b"},  // a/b
             {"a/abs", "/etc"},
             {"a/loop1", "loop2"},
             {"a/loop2", "loop1"},
             {"a/dangling", "missing/../up/.."},  // nothing at "missing": the rest is still looked up
         }) {
        fs::create_symlink(target, root / link);
    }
    // resolve works from this descriptor, so the root is whatever it was opened on; the assert
    // stops the test if the open failed.
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    using Parts = std::vector<std::string>;
    // A missing folder does not end the walk: no/such/../thing still comes back as no/thing, while
    // a/dangling passes its missing first part and climbs out through up.
    const struct Case {
        Parts path;
        std::optional<Parts> leadsTo;
    } cases[] = {
        {{"a", "b"}, Parts{"a", "b"}},
        {{"a", "up"}, Parts{}},
        {{"a", "up", "a", "deep"}, Parts{"a", "b"}},
        {{"a", "chain", "x"}, Parts{"a", "b", "x"}},
        {{"a", "out"}, std::nullopt},
        {{"a", "up", ".."}, std::nullopt},
        {{"a", "abs"}, std::nullopt},
        {{"a", "loop1"}, std::nullopt},
        {{"a", "dangling"}, std::nullopt},
        {{"no", "such", "..", "thing"}, Parts{"no", "thing"}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& p : c.path) name += "/" + p;
        EXPECT_EQ(ContainedPath::resolve(fd.get(), c.path), c.leadsTo) << name;
    }
}

TEST(ContainedPathTest, OneBudgetHoldsForEveryPathOfAWalk) {
    test::TempDir temp;
    const fs::path root = temp / "root";
    fs::create_directories(root / "a");
    fs::create_symlink("a", root / "link");  // one link of one byte
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    using Parts = std::vector<std::string>;
    // Each path alone costs one link and six bytes: the lookups "link" and
    // "a", and the target "a".
    const struct Case {
        const char* name;
        ContainedPath::Budget budget;
        int resolved;  // paths resolved before it runs out
    } cases[] = {
        {"links", {.links = 3, .bytes = 1000, .exhausted = false}, 3},
        {"bytes", {.links = 1000, .bytes = 15, .exhausted = false}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy, since resolve updates the budget it is handed.
        ContainedPath::Budget budget = c.budget;
        int resolved = 0;
        while (resolved < 10 && ContainedPath::resolve(fd.get(), {"link"}, budget) == Parts{"a"}) ++resolved;
        // With 3 links each path spends one, so a fourth finds none; with 15 bytes two paths spend
        // 12, and the 3 left cannot pay for the next one.
        EXPECT_EQ(resolved, c.resolved);
        EXPECT_TRUE(budget.exhausted);
        // Once exhausted, the budget refuses even a path with no link in it.
        EXPECT_EQ(ContainedPath::resolve(fd.get(), {"a"}, budget), std::nullopt);
    }
}

}  // namespace
}  // namespace kavri
