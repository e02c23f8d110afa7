#include "core/config_text.h"

#include <gtest/gtest.h>

using namespace kavri;

namespace {

// An array of `values` values in all (itself and its zeros).
std::string arrayOfValues(std::size_t values) {
    std::string text = "[";
    for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
    return text + "]";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ConfigText, TakesATextUpToEachLimitAndRefusesOnePast) {
    const std::size_t cap = KavriConstants::maxConfigBytes;
    const std::string tooDeep = "the configuration nests deeper than 512 levels";
    const std::string tooMany = "the configuration holds more than 524288 values";
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> refusal;
    } cases[] = {
        {"at the cap", "{}" + std::string(cap - 2, ' '), std::nullopt},
        {"a byte over the cap", "{}" + std::string(cap - 1, ' '),
         "the configuration is 4194305 bytes, over the limit of 4194304"},
        {"512 deep", nested(512), std::nullopt},
        {"513 deep", nested(513), tooDeep},
        {"a million deep", nested(1'000'000), tooDeep},
        {"as many values as it may hold", arrayOfValues(ConfigText::maxValues), std::nullopt},
        {"one value more", arrayOfValues(ConfigText::maxValues + 1), tooMany},
        {"no JSON: left to whoever parses it", "{\"route\": ", std::nullopt},
        {"brackets in a string are no nesting", "[\"" + std::string(600, '[') + "\"]", std::nullopt},
        {"nor after an escaped quote", "[\"\\\"" + std::string(600, '{') + "\\\\\"]", std::nullopt},
        {"a string that ends after an escaped backslash", "[\"\\\\\"," + nested(512) + "]", tooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConfigText::refusal(c.text), c.refusal);
    }
    // Each key is a value: an object of maxValues / 2 members holds one more.
    std::string members = "{";
    for (std::size_t i = 0; i < ConfigText::maxValues / 2; ++i) members += (i ? ",\"\":0" : "\"\":0");
    EXPECT_EQ(ConfigText::refusal(members + "}"), tooMany);
    // Words and numbers count once each, however long.
    std::string scalars = "[";
    for (std::size_t i = 1; i < ConfigText::maxValues; ++i)
        scalars += std::string(i == 1 ? "" : ", ") + (i % 3 == 0 ? "true" : i % 3 == 1 ? "-12.5e3" : "null");
    EXPECT_EQ(ConfigText::refusal(scalars + "]"), std::nullopt);
    EXPECT_EQ(ConfigText::refusal(scalars + ",false]"), tooMany);
}

// A whole reply is measured by the library's own reading: its nesting, its
// values, and those of its "_kavri_meta" block (by the block's decoded name)
// each up to their limit and refused one past; a text that is no JSON is
// said to be none.
TEST(ConfigText, AReplyIsTakenUpToEachLimitAndRefusedOnePast) {
    const std::size_t meta = ConfigText::maxMetaValues, all = ConfigText::maxReplyValues;
    // A reply whose block holds `inMeta` values and whose "x" holds `rest`.
    const auto reply = [](std::size_t inMeta, std::size_t rest, const std::string& key = "_kavri_meta") {
        return "{\"" + key + "\":" + arrayOfValues(inMeta) + ",\"x\":" + arrayOfValues(rest) + "}";
    };
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> refusal;
        bool json = true;
    } cases[] = {
        {"nested 512 deep", "{\"x\":" + nested(511) + "}", std::nullopt},
        {"nested 513 deep", "{\"x\":" + nested(512) + "}", "the reply nests deeper than 512 levels"},
        {"a block of as many values as it may hold", reply(meta, 1), std::nullopt},
        {"a block of one more", reply(meta + 1, 1), "the reply's _kavri_meta holds more than 65536 values"},
        {"a block named with escapes", reply(meta + 1, 1, "\\u005fkavri_meta"),
         "the reply's _kavri_meta holds more than 65536 values"},
        {"a block below the top", "{\"x\":" + reply(meta + 1, 1) + "}", std::nullopt},
        // The object, two keys and the block's one value: four values more.
        {"as many values as a reply may hold", reply(1, all - 4), std::nullopt},
        {"one more", reply(1, all - 3), "the reply holds more than 589824 values"},
        {"no JSON", "{\"x\":[{},{}", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool json = false;
        EXPECT_EQ(ConfigText::replyRefusal(c.text, json), c.refusal);
        EXPECT_EQ(json, c.json);
    }
}
