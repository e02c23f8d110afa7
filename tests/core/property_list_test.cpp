#include "core/property_list.h"

#include "platform/runtime/checked_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace kavri;
using namespace std::string_literals;

namespace {

// One object of a binary property list: its marker and bytes, then the
// objects it refers to (containers only).
struct Object {
    std::string head;
    std::vector<std::uint32_t> refs;
};

// The marker of a container of `count` references: the count in the marker,
// or after it as a four-byte integer.
std::string containerHead(unsigned char type, std::size_t count) {
    if (count < 15) return std::string(1, static_cast<char>(type | count));
    std::string head{static_cast<char>(type | 0x0F), '\x12'};
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((count >> shift) & 0xFF));
    return head;
}

Object array(std::vector<std::uint32_t> refs) { return {containerHead(0xA0, refs.size()), std::move(refs)}; }
Object dict(std::uint32_t key, std::uint32_t value) { return {containerHead(0xD0, 1), {key, value}}; }
Object ascii(const std::string& text) { return {containerHead(0x50, text.size()) + text, {}}; }

std::string bigEndian(std::uint64_t v, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    return out;
}

// A binary property list whose top object is object 0, with offsets and
// references of the given widths.
std::string bplist(const std::vector<Object>& objects, int offsetSize = 4, int refSize = 4) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const Object& o : objects) {
        offsets.push_back(out.size());
        out += o.head;
        for (std::uint32_t r : o.refs) out += bigEndian(r, refSize);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) out += bigEndian(offset, offsetSize);
    out += std::string(6, '\0') + bigEndian(offsetSize, 1) + bigEndian(refSize, 1) + bigEndian(objects.size(), 8) +
           bigEndian(0, 8) + bigEndian(table, 8);
    return out;
}

// The widths a binary property list's trailer gives its offsets and references.
std::pair<int, int> widths(const std::string& bytes) {
    return {static_cast<unsigned char>(bytes[bytes.size() - 26]), static_cast<unsigned char>(bytes[bytes.size() - 25])};
}

// Arrays nested `levels` deep, each holding the next.
std::string deepBinary(std::uint32_t levels) {
    std::vector<Object> objects;
    for (std::uint32_t i = 0; i + 1 < levels; ++i) objects.push_back(array({i + 1}));
    objects.push_back(array({}));
    return bplist(objects);
}

std::string deepXml(std::size_t levels) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    for (std::size_t i = 0; i < levels; ++i) out += "<array>";
    for (std::size_t i = 0; i < levels; ++i) out += "</array>";
    return out + "</plist>";
}

std::string xmlDict(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
}

}  // namespace

TEST(PropertyList, FilesTheParserCannotSurviveOrKeepAreRefused) {
    // Each array holds the next one twice: forty levels stand for 2^40 values.
    std::vector<Object> doubling;
    for (std::uint32_t i = 0; i < 40; ++i) doubling.push_back(array({i + 1, i + 1}));
    doubling.push_back(ascii("x"));
    const std::pair<const char*, std::string> cases[] = {
        {"XML text holding NUL", xmlDict("<key>k</key><string>a<![CDATA[\0]]>b</string>"s)},
        {"XML nested 100,000 levels", deepXml(100'000)},
        {"binary nested 100,000 levels", deepBinary(100'000)},
        {"binary that expands to 2^40 values", bplist(doubling)},
        {"binary array holding itself", bplist({array({0})})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PropertyList::decode(bytes));
    }
}

TEST(PropertyList, NestingUpToTheLimitReads) {
    for (const std::string& bytes : {deepBinary(400), deepXml(400)}) {
        const auto value = PropertyList::decode(bytes);
        ASSERT_TRUE(value);
        int levels = 0;
        for (const PlistValue* v = &*value; v; ++levels) {
            const auto* items = v->get<PlistValue::Array>();
            v = items && !items->empty() ? &items->front() : nullptr;
        }
        EXPECT_EQ(levels, 400);
    }
}

TEST(PropertyList, DatesKeepTheirMicrosecondAcrossRewrites) {
    using std::chrono::microseconds;
    constexpr std::int64_t epoch2001 = 978'307'200'000'000;
    std::vector<std::int64_t> micros = {epoch2001 - 500'000, epoch2001 - 1, epoch2001, epoch2001 + 1, 0, -1,
                                        1'765'432'109'123'456,
                                        -2'208'988'800'000'000,   // 1900-01-01
                                        4'070'908'800'123'456,    // 2099-01-01, beyond 32-bit seconds from 2001
                                        -9'000'000'000'000'000, 9'000'000'000'000'000};  // 1684, 2255: whole seconds
    std::mt19937_64 rng(7);
    // Every moment the format's double holds to the microsecond: 2^32
    // seconds either side of 2001 (1865 to 2137).
    std::uniform_int_distribution<std::int64_t> any(epoch2001 - 4'290'000'000'000'000, epoch2001 + 4'290'000'000'000'000);
    for (int i = 0; i < 20'000; ++i) micros.push_back(any(rng));
    for (std::int64_t m : micros) {
        const PlistValue date{Date(microseconds(m))};
        std::optional<PlistValue> value = date;
        for (int round = 0; round < 3 && value; ++round) {
            const auto bytes = PropertyList::encodeBinary(*value);
            ASSERT_TRUE(bytes) << m;
            value = PropertyList::decode(*bytes);
        }
        ASSERT_TRUE(value) << m;
        ASSERT_EQ(*value, date) << m;
    }
}

// A date past what a Date holds (a lifetime account's expiry, the end value
// an older build wrote) is read as the end of the checked range, beside the
// other keys; only the writer refuses such a date.
TEST(PropertyList, DatesBeyondTheCheckedRangeReadAsItsEndsAndHaveNoFileForm) {
    using namespace std::chrono;
    // Seconds since 2001 as the format's big-endian double.
    const auto since2001 = [](double seconds) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &seconds, sizeof bits);
        return "\x33"s + bigEndian(bits, 8);
    };
    const auto at = [](sys_days day) {
        return static_cast<double>(sys_seconds(day).time_since_epoch().count()) - 978'307'200;
    };
    const Date first = CheckedDate::earliest(), last = CheckedDate::lastSecond();
    const struct {
        const char* name;
        double seconds;
        Date date;
    } cases[] = {
        {"2262-04-11T23:47:16.854775Z, a Date's end", 9'223'372'036.854775 - 978'307'200, last},
        {"2300-01-01", at(year(2300) / 1 / 1), last},
        {"9999-12-31", at(year(9999) / 12 / 31), last},
        {"1e300 s after 2001", 1e300, last},
        {"infinity", std::numeric_limits<double>::infinity(), last},
        {"1e11 s before 2001", -1e11, first},
        {"minus infinity", -std::numeric_limits<double>::infinity(), first},
        {"1677-12-31", at(year(1677) / 12 / 31), first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // {"k": the date, "kept": "text"}
        const std::string bytes = bplist({{containerHead(0xD0, 2), {1, 2, 3, 4}}, ascii("k"), ascii("kept"),
                                          {since2001(c.seconds), {}}, ascii("text")});
        PropertyList::Mended mended;
        const auto value = PropertyList::decode(bytes, &mended);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, PlistValue(PlistValue::Dict{{"k", c.date}, {"kept", "text"}}));
        EXPECT_EQ(mended.heldDates, std::vector<std::string>{"k"});
        EXPECT_TRUE(mended.leftOut.empty());
        // Written back as held: read again, it is a date within the range.
        const auto again = PropertyList::encodeBinary(*value);
        ASSERT_TRUE(again);
        PropertyList::Mended none;
        EXPECT_EQ(PropertyList::decode(*again, &none), value);
        EXPECT_TRUE(none.heldDates.empty());
    }
    // The XML form's dates are held alike.
    const auto xml = PropertyList::decode(
        xmlDict("<key>far</key><date>9999-12-31T23:59:59Z</date><key>near</key><date>2025-01-31T10:00:00Z</date>"));
    ASSERT_TRUE(xml);
    const Date near = sys_days(year(2025) / 1 / 31) + hours(10);
    EXPECT_EQ(*xml, PlistValue(PlistValue::Dict{{"far", last}, {"near", near}}));

    for (const Date far : {Date::max(), Date::min(), CheckedDate::latest() + std::chrono::seconds(1),
                           CheckedDate::earliest() - std::chrono::seconds(1)})
        EXPECT_FALSE(PropertyList::encodeBinary(PlistValue(far)));
    for (const Date end : {first, last}) {
        const auto bytes = PropertyList::encodeBinary(PlistValue(end));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(PropertyList::decode(*bytes), PlistValue(end));
    }
}

// A value with no form here is left out of its dictionary or array alone,
// and named; a key with none goes with its value; the rest of the file reads.
TEST(PropertyList, AValueThatCannotBeHeldIsLeftOutAlone) {
    const Object badKey = ascii("cp_last_goo\xa1_host");
    const struct {
        const char* name;
        Object value, key;
    } cases[] = {
        {"a date that is not a number", {"\x33\x7f\xf8\x00\x00\x00\x00\x00\x00"s, {}}, badKey},
        {"a text that is not UTF-8", ascii("\xff\xfe"), badKey},
        {"a keyed archive's reference", {"\x80\x01"s, {}}, badKey},
        {"a text holding NUL", ascii("a\0b"s), ascii("cp_last_goo\0_host"s)},
        {"a UTF-16 text holding NUL", {"\x62\x00\x61\x00\x00"s, {}}, {"\x62\x00\x00\x00\x63"s, {}}},
        {"a UTF-16 text with a lone high surrogate", {"\x62\xd8\x3d\x00\x61"s, {}}, {"\x61\xdb\xff"s, {}}},
        {"a UTF-16 text with a lone low surrogate", {"\x62\x00\x61\xde\x00"s, {}}, {"\x61\xdc\x00"s, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // {"bad": bad, key: "h", "device_id_ne": "id", "list": ["a", bad, "b"]}
        const std::string bytes = bplist({{containerHead(0xD0, 4), {1, 2, 3, 4, 5, 6, 7, 8}}, ascii("bad"), c.key,
                                          ascii("device_id_ne"), ascii("list"), c.value, ascii("h"), ascii("id"),
                                          array({9, 5, 10}), ascii("a"), ascii("b")});
        PropertyList::Mended mended;
        const auto value = PropertyList::decode(bytes, &mended);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, PlistValue(PlistValue::Dict{{"device_id_ne", "id"}, {"list", PlistValue::Array{"a", "b"}}}));
        EXPECT_EQ(mended.leftOut, (std::vector<std::string>{"bad", "(a key that is no text here)", "list[1]"}));
        EXPECT_TRUE(mended.heldDates.empty());
        // The file's one value, left out: nothing to read.
        EXPECT_FALSE(PropertyList::decode(bplist({c.value})));
    }
    // A pair of surrogates is one character.
    EXPECT_EQ(PropertyList::decode(bplist({{"\x63\x00\x61\xd8\x3d\xde\x00"s, {}}})), PlistValue("a\U0001F600"));
}

TEST(PropertyList, EveryWidthOfOffsetsAndReferencesReads) {
    // {"k": ["v", "w"]} with each width the format allows.
    const std::vector<Object> objects = {dict(1, 2), ascii("k"), array({3, 4}), ascii("v"), ascii("w")};
    const PlistValue expected(PlistValue::Dict{{"k", PlistValue::Array{"v", "w"}}});
    for (int offsetSize = 1; offsetSize <= 8; ++offsetSize)
        for (int refSize = 1; refSize <= 8; ++refSize) {
            SCOPED_TRACE(std::to_string(offsetSize) + "-byte offsets, " + std::to_string(refSize) + "-byte references");
            EXPECT_EQ(PropertyList::decode(bplist(objects, offsetSize, refSize)), expected);
        }
}

TEST(PropertyList, WhatTheLibraryWritesPastSixteenBitsReadsBack) {
    // Past 64 KiB the library writes 3-byte offsets; past 65,536 objects
    // 3-byte references too.
    PlistValue::Dict large, many;
    for (int i = 0; i < 300; ++i)
        large.emplace("location_" + std::to_string(i), std::string(300, 'a' + i % 26) + std::to_string(i));
    for (int i = 0; i < 70'000; ++i) many.emplace(std::to_string(i), i);
    const struct {
        const char* name;
        PlistValue::Dict dict;
        std::pair<int, int> widths;
    } cases[] = {{"past 64 KiB", large, {3, 2}}, {"past 65,536 objects", many, {3, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = PropertyList::encodeBinary(PlistValue(c.dict));
        ASSERT_TRUE(bytes);
        ASSERT_EQ(widths(*bytes), c.widths);
        EXPECT_EQ(PropertyList::decode(*bytes), PlistValue(c.dict));
    }
}

TEST(PropertyList, TextsTheWriterWouldCutHaveNoFileForm) {
    const std::pair<const char*, PlistValue> cases[] = {
        {"text holding NUL", PlistValue("a\0b"s)},
        {"text that is not UTF-8", PlistValue("\xff")},
        {"key holding NUL", PlistValue(PlistValue::Dict{{"a\0b"s, 1}})},
        {"key that is not UTF-8", PlistValue(PlistValue::Dict{{"\xc3", 1}})},
        {"nested deeper", PlistValue(PlistValue::Array{PlistValue::Dict{{"k", "\xed\xa0\x80"}}})},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PropertyList::encodeBinary(value));
    }
    EXPECT_TRUE(PropertyList::encodeBinary(PlistValue(PlistValue::Dict{{"ключ", "текст 😀"}})));
}
