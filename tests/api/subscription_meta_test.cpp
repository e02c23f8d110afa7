/*
 * Checks how subscription metadata and its tier-0 app entries are decoded from JSON and encoded
 * back, and how the subscription-userinfo header is parsed. The Tier0App tests cover round trips,
 * equality over all three members and hashing. SubscriptionMeta::decode runs over a table of
 * inputs. Each input either decodes to the minimal metadata or throws a DecodingError whose kind
 * and dotted path the table names. Encoding must leave out absent optional members and decode back
 * to an equal value. SubscriptionUserinfo::parse is fed headers that mix valid pairs with garbage,
 * and each bad piece is expected to be skipped on its own.
 */
#include "api/subscription_meta.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "api/decoding_error.h"
#include "api/subscription_userinfo.h"
#include "api/tier0_app.h"
#include "core/kavri_constants.h"

namespace kavri {
namespace {

using json = nlohmann::json;

TEST(Tier0AppTest, DecodesEncodesAndIsIdentifiedByItsBundle) {
    // The unknown member "extra" is ignored on decode. toJson writes only name then bundle_id,
    // because the requirement is absent.
    const auto bare = Tier0App::fromJson(json::parse(R"({"name":"Mail","bundle_id":"com.x.mail","extra":1})"));
    EXPECT_EQ(bare.designatedRequirement, std::nullopt);
    EXPECT_EQ(bare.toJson().dump(), R"({"name":"Mail","bundle_id":"com.x.mail"})");
    // An explicit null requirement decodes the same as a missing one.
    EXPECT_EQ(
        Tier0App::fromJson(json::parse(R"({"name":"Mail","bundle_id":"com.x.mail","designated_requirement":null})")),
        bare);

    const Tier0App signedApp{"Mail", "com.x.mail", "anchor apple"};
    EXPECT_EQ(signedApp.toJson().dump(),
              R"({"name":"Mail","bundle_id":"com.x.mail","designated_requirement":"anchor apple"})");
    EXPECT_EQ(Tier0App::fromJson(json::parse(signedApp.toJson().dump())), signedApp);
    EXPECT_NE(signedApp, bare);  // an absent requirement never equals a present one

    const Tier0App renamed{"Post", "com.x.mail", std::nullopt};
    EXPECT_NE(renamed, bare);
    // id() follows the bundle alone, so a rename keeps the id even though equality fails.
    EXPECT_EQ(renamed.id(), bare.id());

    // Four elements go in, but the second equals bare, so three remain. bare, signedApp and
    // renamed stay distinct under the set's hash and equality.
    const std::unordered_set<Tier0App> set{bare, Tier0App{"Mail", "com.x.mail", std::nullopt}, signedApp, renamed};
    EXPECT_EQ(set.size(), 3u);
    // The hash tells an empty requirement string apart from an absent one.
    EXPECT_NE(std::hash<Tier0App>{}(bare), std::hash<Tier0App>{}(Tier0App{"Mail", "com.x.mail", ""}));
}

// The rows show several rules. Integral doubles such as 3.0 and 6e2 are accepted for integer
// members, while 600.5 and a value one past the int64 maximum are refused. A null optional member
// counts as absent, and an unknown member like device_removed is ignored. Errors name the failing
// member by a dotted path with array indices, or by an empty path when the whole text is not an
// object or not JSON.
TEST(SubscriptionMetaTest, DecodesStrictlyAsEachMemberIsTyped) {
    // The three required members. Every row that decodes must yield version 3 and an interval of
    // 600, which this body supplies.
    const char* minimal = R"("version":3,"pull_interval_seconds":600,"tier_0_apps":{"ios":[]})";
    const struct {
        std::string text;
        std::optional<DecodingError::Kind> error;  // none: decodes
        std::string path;                          // of the error
    } cases[] = {
        {std::string("{") + minimal + "}", std::nullopt, ""},
        {std::string("{") + minimal + R"(,"expires_at_unix":null,"support_url":null,"device_removed":"x"})",
         std::nullopt, ""},
        {R"({"version":3.0,"pull_interval_seconds":6e2,"tier_0_apps":{"ios":[]}})", std::nullopt, ""},
        // Required members.
        {R"({"pull_interval_seconds":600,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::keyNotFound, "version"},
        {R"({"version":3,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::keyNotFound, "pull_interval_seconds"},
        {R"({"version":3,"pull_interval_seconds":600})", DecodingError::Kind::keyNotFound, "tier_0_apps"},
        {R"({"version":3,"pull_interval_seconds":600,"tier_0_apps":{}})", DecodingError::Kind::keyNotFound,
         "tier_0_apps.ios"},
        {R"({"version":null,"pull_interval_seconds":600,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::typeMismatch,
         "version"},
        // Integers, doubles, Booleans and texts are kept apart.
        {R"({"version":"3","pull_interval_seconds":600,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::typeMismatch,
         "version"},
        {R"({"version":true,"pull_interval_seconds":600,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::typeMismatch,
         "version"},
        {R"({"version":3,"pull_interval_seconds":600.5,"tier_0_apps":{"ios":[]}})", DecodingError::Kind::typeMismatch,
         "pull_interval_seconds"},
        {R"({"version":9223372036854775808,"pull_interval_seconds":600,"tier_0_apps":{"ios":[]}})",
         DecodingError::Kind::typeMismatch, "version"},
        {std::string("{") + minimal + R"(,"expires_at_unix":"1700000000"})", DecodingError::Kind::typeMismatch,
         "expires_at_unix"},
        {std::string("{") + minimal + R"(,"support_max":5})", DecodingError::Kind::typeMismatch, "support_max"},
        {R"({"version":3,"pull_interval_seconds":600,"tier_0_apps":{"ios":{}}})", DecodingError::Kind::typeMismatch,
         "tier_0_apps.ios"},
        {R"({"version":3,"pull_interval_seconds":600,"tier_0_apps":{"ios":[{"name":"A","bundle_id":"a"},{"name":"B"}]}})",
         DecodingError::Kind::keyNotFound, "tier_0_apps.ios[1].bundle_id"},
        {R"({"version":3,"pull_interval_seconds":600,"tier_0_apps":{"ios":[{"name":1,"bundle_id":"a"}]}})",
         DecodingError::Kind::typeMismatch, "tier_0_apps.ios[0].name"},
        // Not a metadata object at all.
        {"[1,2]", DecodingError::Kind::typeMismatch, ""},
        {"{\"version\":", DecodingError::Kind::dataCorrupted, ""},
        {std::string(KavriConstants::maxConfigNesting + 1, '[') +
             std::string(KavriConstants::maxConfigNesting + 1, ']'),
         DecodingError::Kind::dataCorrupted, ""},
    };
    // A row that decodes has its members checked against the minimal body. A row that throws has
    // the error's kind and path compared with the table.
    for (const auto& c : cases) {
        try {
            const auto meta = SubscriptionMeta::decode(c.text);
            EXPECT_FALSE(c.error) << c.text << " decoded";
            // Every decoding row carries version 3 and interval 600 and no expiry or support URL,
            // including the row whose optional members are null.
            EXPECT_EQ(meta.version, 3) << c.text;
            EXPECT_EQ(meta.pullIntervalSeconds, 600) << c.text;
            EXPECT_EQ(meta.expiresAtUnix, std::nullopt) << c.text;
            EXPECT_EQ(meta.supportURL, std::nullopt) << c.text;
        } catch (const DecodingError& e) {
            // ASSERT ends the test here when no error was expected, so *c.error below is never
            // read from an empty optional.
            ASSERT_TRUE(c.error) << c.text << ": " << e.what();
            EXPECT_EQ(e.kind(), *c.error) << c.text << ": " << e.what();
            EXPECT_EQ(e.path(), c.path) << c.text << ": " << e.what();
        }
    }
}

TEST(SubscriptionMetaTest, EncodingLeavesAbsentMembersOutAndRoundTrips) {
    SubscriptionMeta meta;
    meta.version = 7;
    meta.pullIntervalSeconds = 900;
    // With only the two required scalars set, the encoder still writes tier_0_apps with an empty
    // ios array and leaves out every unset optional.
    EXPECT_EQ(meta.encoded(), R"({"version":7,"pull_interval_seconds":900,"tier_0_apps":{"ios":[]}})");
    EXPECT_EQ(SubscriptionMeta::decode(meta.encoded()), meta);

    // A negative expiry is kept as written. The optional members are encoded between
    // pull_interval_seconds and tier_0_apps, in the fixed order shown below.
    meta.expiresAtUnix = -1;
    meta.supportURL = "https://s.example/help";
    meta.supportMaxURL = "https://max.example/s";
    meta.otherDevicesURL = "https://d.example";
    // The first app has no requirement, so its encoding omits designated_requirement; the second
    // carries it.
    meta.tier0Apps.ios = {{"Mail", "com.x.mail", std::nullopt}, {"Bank", "ru.bank", "anchor apple generic"}};
    EXPECT_EQ(meta.encoded(),
              R"({"version":7,"pull_interval_seconds":900,"expires_at_unix":-1,"support_url":"https://s.example/help",)"
              R"("support_max":"https://max.example/s","other_devices_url":"https://d.example","tier_0_apps":{"ios":[)"
              R"({"name":"Mail","bundle_id":"com.x.mail"},)"
              R"({"name":"Bank","bundle_id":"ru.bank","designated_requirement":"anchor apple generic"}]}})");
    EXPECT_EQ(SubscriptionMeta::decode(meta.encoded()), meta);
}

TEST(SubscriptionUserinfoTest, ParsesTheHeaderPieceByPiece) {
    const struct {
        const char* header;
        SubscriptionUserinfo expected;
    } cases[] = {
        {"upload=1;download=2", {1, 2, std::nullopt, std::nullopt}},
        {"upload=1; download=2; total=3; expire=1700000000", {1, 2, 3, 1700000000}},
        {" total = 50 ; expire=abc", {0, 0, 50, std::nullopt}},
        {"upload=5;UPLOAD=7", {5, 0, std::nullopt, std::nullopt}},
        {"upload=5;upload=7", {7, 0, std::nullopt, std::nullopt}},
        {"upload=-3;download=+4", {-3, 4, std::nullopt, std::nullopt}},
        {"", {}},
        {";;;", {}},
        // Garbage: no "=", empty sides, a second "=", signs alone, non-digits,
        // overflow, line breaks (not trimmed), unknown keys.
        {"upload;=5;download=;total==5;expire=-", {}},
        {"upload=1e3;download=0x10;total=12.5;expire= 7 x", {}},
        {"upload=9223372036854775807;download=9223372036854775808",
         {9223372036854775807, 0, std::nullopt, std::nullopt}},
        {"total=-9223372036854775808;expire=\n5", {0, 0, -9223372036854775807 - 1, std::nullopt}},
        {"\tdownload\t=\t8\t;quota=9;upload=\xD9\xA3", {0, 8, std::nullopt, std::nullopt}},
    };
    // Each piece between semicolons is parsed alone. A piece that is malformed, overflows or names
    // an unknown key leaves its member at the default: 0 for upload and download, absent for total
    // and expire. The other pieces are unaffected. Keys match case-sensitively and a repeated key
    // keeps its last valid value, so "upload=5;UPLOAD=7" gives 5 and "upload=5;upload=7" gives 7.
    // A leading + or - is accepted, and spaces and tabs around keys and values are trimmed.
    for (const auto& c : cases) EXPECT_EQ(SubscriptionUserinfo::parse(c.header), c.expected) << c.header;
}

}  // namespace
}  // namespace kavri
