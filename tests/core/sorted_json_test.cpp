#include "core/sorted_json.h"

#include <gtest/gtest.h>

#include "core/config_fetcher.h"

using namespace kavri;
using json = nlohmann::json;

namespace {

// What the JSON library makes of the text: parsed, the member erased, dumped
// compact with every "/" escaped; nothing when it cannot parse it.
std::optional<SortedJson::Split> throughTheLibrary(std::string_view text, const std::string& key) {
    auto root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    SortedJson::Split split;
    if (auto it = root.find(key); it != root.end()) split.member = *it;
    root.erase(key);
    for (char c : root.dump()) {
        if (c == '/') split.rest.push_back('\\');
        split.rest.push_back(c);
    }
    return split;
}

// A text that arrives a byte at a time, each when the writer asks for it:
// the writer meets the end of what is there at every place in the text.
class Trickle final : public SortedJson::Source {
public:
    explicit Trickle(std::string_view text) : text_(text) {}
    std::size_t await(std::size_t need) override {
        there_ = std::min(std::max(there_, need), text_.size());
        return there_;
    }
    const char* data() const override { return text_.data(); }

private:
    std::string_view text_;
    std::size_t there_ = 0;
};

// The values (objects, arrays, keys, scalars) and the deepest nesting the
// library's parser meets in a text.
struct Counted : json::json_sax_t {
    std::size_t values = 0, nesting = 0, depth = 0;
    bool value() { return ++values, true; }
    bool open() {
        nesting = std::max(nesting, ++depth);
        return value();
    }
    bool close() { return --depth, true; }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return value(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::optional<SortedJson::Split> trickled(std::string_view text) {
    Trickle source(text);
    return SortedJson::withoutMember(source, "_kavri_meta");
}

TEST(SortedJson, WritesWhatTheLibraryWrites) {
    const std::string cases[] = {
        R"({})",
        R"( { "b" : 1 , "a" : [ 1 , 2 , { "d" : null , "c" : true } ] , "_kavri_meta" : { "v" : 2 } } )",
        R"({"_kavri_meta":{"v":1},"z":{},"y":[],"x":false})",
        R"({"b":1,"a":2,"b":3,"_kavri_meta":1,"_kavri_meta":{"last":true}})",  // the last of equal keys
        R"({"outer":{"k":1,"k":{"deep":[{"b":2,"a":1,"a":0}]}}})",
        R"({"url":"http://a/b/c","a/b":"/","esc":"\/\/x"})",
        R"({"s":"tab\tnl\nquote\"back\\uni\u00e9\u0001\u007f\ud83d\ude00","\u0061":"escaped key"})",
        R"({"\u005fkavri_meta":"dropped by its decoded name","k":1})",
        "{\"utf8\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x98\x80\",\"del\":\"\x7f\"}",
        "{\"\xc3\xa9\":1,\"Z\":2,\"z\":3,\"\xe2\x82\xac\":4,\"_\":5}",  // byte order of keys
        R"({"n":[0,-0,7,-7,123456789012345678,-123456789012345678,1234567890123456789,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
        R"({"f":[1.0,1.50,-0.0,0.1,1e2,1E+2,2.5e-3,-1.25E-10,123.456e7]})",
        "{\"ws\":\t[\r\n1\n]\r}",
        "\xef\xbb\xbf{\"b\":1,\"a\":2}",  // a byte-order mark, passed over as the library does
        // Stretches copied as they came, broken where the output differs.
        R"({"_kavri_meta":1,"b":{"y":1,"x":[2,"/",-0],"x":{"q":"a/b","p":true}},"a":[{"d":1,"c":2},"\u0041/"]})",
        R"({"a":1,"_kavri_meta":[1,{"x":"/"}],"c":{"b":null,"a":false}, "b" :"x"})",
        R"({"z":[1,2.50,3],"_kavri_meta":{}})",
        // Objects of one shape again and again, of several shapes in turn,
        // with equal keys, holding rewritten objects and rewritten strings.
        R"({"o":[{"b":1,"a":{"d":1,"c":2}},{"b":2,"a":{"d":3,"c":4}},{"b":1,"b":2,"a":0},{"b":3,"b":4,"a":5},)"
        R"({"y":1,"x":2},{"w":1,"v":2},{"u":1,"t":2},{"s":1,"r":2},{"y":3,"x":4},{"b":"/","a":{"d":"/","c":1}},)"
        R"({"b":[1,{"q":2,"p":-0}],"a":0},{"b":1,"a":{"d":1,"c":2}}]})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const auto expected = throughTheLibrary(text, "_kavri_meta");
        ASSERT_TRUE(expected);
        const auto split = SortedJson::withoutMember(text, "_kavri_meta");
        ASSERT_TRUE(split);
        EXPECT_EQ(split->rest, expected->rest);
        EXPECT_EQ(split->member, expected->member);
        Counted counted;
        ASSERT_TRUE(json::sax_parse(text, &counted));
        EXPECT_EQ(split->values, counted.values);
        EXPECT_EQ(split->nesting, counted.nesting);
        const auto arriving = trickled(text);
        ASSERT_TRUE(arriving);
        EXPECT_EQ(arriving->rest, expected->rest);
        EXPECT_EQ(arriving->member, expected->member);
        EXPECT_EQ(arriving->values, counted.values);
        EXPECT_EQ(arriving->nesting, counted.nesting);
    }
}

TEST(SortedJson, LongStringsAreReadRightWhereverTheirSpecialBytesStand) {
    // Each byte that ends a string's plain run, at every place in strings
    // longer than the runs read at a time, as a key and as a value; what
    // the writer cannot take (a control character) goes to the library.
    const std::string specials[] = {"\\\"", "\\\\", "\\n", "/", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f", "\x01"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at);
            const std::string body = std::string(at, 'a') + special + std::string(40 - at, 'b');
            const std::string text = "{\"" + body + "\":1,\"_kavri_meta\":2,\"k\":\"" + body + "\",\"a\":0}";
            const auto expected = throughTheLibrary(text, "_kavri_meta");
            const auto split = SortedJson::withoutMember(text, "_kavri_meta");
            const auto arriving = trickled(text);
            if (special == "\x01") {
                EXPECT_FALSE(split);
                EXPECT_FALSE(arriving);
                continue;
            }
            ASSERT_TRUE(expected);
            ASSERT_TRUE(split);
            EXPECT_EQ(split->rest, expected->rest);
            ASSERT_TRUE(arriving);
            EXPECT_EQ(arriving->rest, expected->rest);
        }
    }
}

TEST(SortedJson, LeavesToTheLibraryWhatItIsNotSureOf) {
    const std::string cases[] = {
        "",
        "[1,2]",
        "\"text\"",
        R"({"a":1} x)",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":1e400})",  // out of the range of a double
        R"({"a":tru})",
        R"({"a":"\x"})",
        R"({"a":"\ud800"})",
        "{\"a\":\"cut\x01\"}",
        "{\"a\":\"\xc0\xaf\"}",  // overlong
        "{\"a\":\"\xed\xa0\x80\"}",  // a surrogate
        R"({"a":"open)",
        std::string(SortedJson::maxNesting, '[') + std::string(SortedJson::maxNesting, ']'),
        "{\"a\":" + std::string(SortedJson::maxNesting, '[') + std::string(SortedJson::maxNesting, ']') + "}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SortedJson::withoutMember(text, "_kavri_meta"));
        EXPECT_FALSE(trickled(text));
    }
}

// More values than the caller allows, in the whole text or in the member's
// value (the one part made a tree), are left to the library; as many are
// written.
TEST(SortedJson, ValuesBeyondTheCallersLimitsAreLeftToTheLibrary) {
    // 1 + 2 + 2 + 3 values: the object, each key, the member's [] and {}.
    const std::string text = R"({"a":1,"_kavri_meta":[{}],"b":2})";
    const struct {
        SortedJson::Limits limits;
        bool written;
    } cases[] = {
        {{8, 2}, true},
        {{7, 2}, false},
        {{8, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limits.values << " values, " << c.limits.memberValues << " in the member");
        EXPECT_EQ(SortedJson::withoutMember(text, "_kavri_meta", c.limits).has_value(), c.written);
        SortedJson::Follower follower("_kavri_meta", c.limits);
        follower.grow(text.data(), text.size() / 2);
        EXPECT_EQ(follower.finish(text.data(), text.size()).has_value(), c.written);
    }
}

TEST(SortedJson, AFollowerWritesTheTextAsItIsHandedOver) {
    // Longer than the stretches the follower's writing wakes for.
    json outbounds = json::array();
    for (int i = 0; i < 3000; ++i)
        outbounds.push_back({{"type", "vless"}, {"tag", "member-" + std::to_string(i)}, {"server_port", 443},
                             {"tls", {{"server_name", "a/b"}, {"enabled", true}}}});
    const std::string text = R"({"route":{"final":"proxy"},"_kavri_meta":{"v":1},"outbounds":)" + outbounds.dump() +
                             R"(,"log":{"level":"warn"}})";
    const auto whole = SortedJson::withoutMember(text, "_kavri_meta");
    ASSERT_TRUE(whole);
    ASSERT_GT(text.size(), 256u * 1024);

    for (const std::size_t piece : {std::size_t{997}, std::size_t{16384}, text.size()}) {
        SCOPED_TRACE(piece);
        SortedJson::Follower follower("_kavri_meta");
        for (std::size_t at = piece; at < text.size(); at += piece) follower.grow(text.data(), at, text.size());
        const auto split = follower.finish(text.data(), text.size());
        ASSERT_TRUE(split);
        EXPECT_EQ(split->rest, whole->rest);
        EXPECT_EQ(split->member, whole->member);
    }

    // Abandoned halfway, or handed bytes that moved: the whole text is
    // written once it is there.
    {
        SortedJson::Follower follower("_kavri_meta");
        follower.grow(text.data(), text.size() / 2);
        follower.abandon();
        const auto split = follower.finish(text.data(), text.size());
        ASSERT_TRUE(split);
        EXPECT_EQ(split->rest, whole->rest);
    }
    {
        const std::string moved = text;
        SortedJson::Follower follower("_kavri_meta");
        follower.grow(text.data(), 1000);
        follower.grow(moved.data(), 2000);
        const auto split = follower.finish(moved.data(), moved.size());
        ASSERT_TRUE(split);
        EXPECT_EQ(split->rest, whole->rest);
    }
    {
        const std::string declined = R"({"a":01})";
        SortedJson::Follower follower("_kavri_meta");
        EXPECT_FALSE(follower.finish(declined.data(), declined.size()));
    }
    {
        SortedJson::Follower left("_kavri_meta");  // ends with its scope, never finished
        left.grow(text.data(), 100);
    }
}

TEST(SortedJson, AReplyReadsTheSameThroughEitherPath) {
    const std::string body =
        R"({"route":{"rules":[{"domain":"x/y"}]},"log":{"level":"warn"},"_kavri_meta":{"pull_interval_seconds":900,)"
        R"("device_removed":true,"control_plane_fallbacks":["h1:1"],"detect":{"hb_interval_ms":2500}}})";
    const auto fast = ConfigFetcher::readReply(body);
    const auto tree = ConfigFetcher::readReply(json::parse(body));
    EXPECT_EQ(fast.fetched.config, tree.fetched.config);
    EXPECT_EQ(fast.fetched.pullIntervalSeconds, tree.fetched.pullIntervalSeconds);
    EXPECT_EQ(fast.fetched.detectRaw, tree.fetched.detectRaw);
    EXPECT_EQ(fast.deviceRemoved, tree.deviceRemoved);
    EXPECT_EQ(fast.fallbacks, tree.fallbacks);
}

}  // namespace
