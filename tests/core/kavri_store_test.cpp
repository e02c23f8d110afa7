/*
 * Tests KavriStore, a dictionary of property-list values kept in shared.plist inside a directory,
 * alongside the lock file shared.lock. Reads pick up what other writers have stored. Writes take
 * the lock, combine the changes with the file's current keys, skip the write when nothing changes,
 * and replace the file by renaming a new one over it. A file that cannot be read is moved aside as
 * shared.plist.corrupt-<second>[-n], and values that cannot be encoded are dropped. The helpers
 * read and plant raw bytes, decode the file, list set-aside copies in order, and build binary date
 * objects for patching. Some tests fork writers or kill them mid-write to check concurrency and
 * crash safety; others check modes, symlinks and how the directory is chosen.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>

#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "core/property_list.h"
#include "platform/runtime/checked_date.h"
#include "platform/runtime/log.h"
#include "platform/userdata/private_file.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, for comparing with earlier contents and for patching.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncation makes the planted bytes the file's entire content.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

PlistValue::Dict parseStoreFile(const fs::path& p) {
    auto v = PropertyList::decode(readFile(p));
    // A file that is not a dictionary yields an empty dictionary, so the result alone cannot tell
    // a failed decode from an empty store; storeFileParses makes that distinction.
    if (!v || !v->is<PlistValue::Dict>()) return {};
    return *v->get<PlistValue::Dict>();
}

bool storeFileParses(const fs::path& p) {
    auto v = PropertyList::decode(readFile(p));
    return v && v->is<PlistValue::Dict>();
}

// The contents of every store file set aside in `dir`, oldest first.
std::vector<std::string> asideContents(const fs::path& dir) {
    // Entries are keyed by (second, n). For example, "shared.plist.corrupt-100-3" gives (100, 3),
    // and "shared.plist.corrupt-100" has no second dash and gets n = 1, so it sorts before its -2
    // and -3 siblings from the same second.
    std::vector<std::pair<std::pair<long long, long long>, std::string>> found;
    const std::string mark = "shared.plist.corrupt-";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(mark)) continue;
        const std::string rest = name.substr(mark.size());
        const auto dash = rest.find('-');
        const long long number = dash == std::string::npos ? 1 : std::stoll(rest.substr(dash + 1));
        found.push_back({{std::stoll(rest.substr(0, dash)), number},
                         entry.is_directory() ? "folder" : readFile(entry.path())});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// A binary property list's date object: its marker, then seconds since 2001
// as a big-endian double.
std::string dateObject(double since2001) {
    // memcpy copies the double's bit pattern into an integer, and the loop emits it most
    // significant byte first. The marker plus 8 bytes makes 9, which is the length the far-date
    // test replaces.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &since2001, sizeof bits);
    std::string out = "\x33";
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
    return out;
}

}  // namespace

TEST(KavriStore, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
    test::TempDir dir;
    KavriStore store(dir.path());
    EXPECT_FALSE(store.string("a"));
    EXPECT_FALSE(store.boolValue("a"));
    EXPECT_EQ(store.integer("a"), 0);
    EXPECT_EQ(store.doubleValue("a"), 0.0);
    // Reading alone creates no file.
    EXPECT_FALSE(fs::exists(store.fileURL()));

    store.set("a", "x");
    struct stat st {};
    ASSERT_EQ(stat(store.fileURL().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: the store file and the lock file are each
    // readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(store.lockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto onDisk = parseStoreFile(store.fileURL());
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(*onDisk.at("a").get<std::string>(), "x");
    EXPECT_TRUE(fs::exists(store.lockPath()));
}

// Values the store holds already are not written again, and such a set does
// not wait for another writer's lock; any other change does.
TEST(KavriStore, SettingWhatTheStoreHoldsNeitherWaitsNorWrites) {
    test::TempDir dir;
    KavriStore store(dir.path());
    store.setAll({{"a", PlistValue(std::int64_t{1})}, {"b", PlistValue(std::string("x"))}});
    // Because a write renames a new file over the old one, a changed inode or nanosecond mtime
    // shows that a write happened, and an unchanged pair shows that none did.
    const auto fileNow = [&] {
        struct stat st {};
        EXPECT_EQ(stat(store.fileURL().c_str(), &st), 0);
        return std::make_pair(st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    };
    const auto first = fileNow();
    // Holding the store's own lock from outside stands in for a writer that is busy.
    auto other = std::make_optional<PrivateFile::Lock>(store.lockPath());  // another writer at work
    ASSERT_TRUE(other->held());

    // The same two values in the opposite order must complete while the lock is held, well within
    // 60 s, and must leave the file untouched.
    auto same = std::async(std::launch::async, [&] {
        store.setAll({{"b", PlistValue(std::string("x"))}, {"a", PlistValue(std::int64_t{1})}});
    });
    ASSERT_EQ(same.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(fileNow(), first);
    // A real change waits for the lock; releasing `other` lets it finish, and get() waits for
    // that.
    auto changed = std::async(std::launch::async, [&] { store.set("a", 2); });
    other.reset();
    changed.get();
    const auto second = fileNow();
    EXPECT_NE(second, first);

    KavriStore fresh(dir.path());  // with nothing read yet
    store.set("b", "x");
    // Both sets match what the file already holds, so neither rewrites it, not even from `fresh`,
    // which has no cached copy of its own.
    fresh.set("a", 2);
    EXPECT_EQ(fileNow(), second);
    fresh.set("b", std::nullopt);  // a removal goes the whole way
    EXPECT_NE(fileNow(), second);
    // `store` sees the removal that `fresh` wrote.
    EXPECT_FALSE(store.object("b"));
    EXPECT_EQ(store.integer("a"), 2);
}

TEST(KavriStore, SettingNothingRemovesTheKey) {
    test::TempDir dir;
    KavriStore store(dir.path());
    store.set("a", 1);
    store.set("b", 2);
    // Setting nullopt and calling removeObject both delete a key.
    store.set("a", std::nullopt);
    store.removeObject("b");
    EXPECT_FALSE(store.object("a"));
    EXPECT_FALSE(store.object("b"));
}

TEST(KavriStore, GettersCoerceAsDocumented) {
    test::TempDir dir;
    KavriStore store(dir.path());
    struct Case {
        PlistValue value;
        std::int64_t integer;
        bool boolean;
        double real;
    };
    // Each case lists the stored value and the expected integer, boolValue and doubleValue. A text
    // gives an integer only when it is an optional single sign followed by digits that fit ("007"
    // gives 7; "12.5", " 12" and twenty nines give 0), and a text's doubleValue is 0. A real
    // number truncates toward zero (-2.9 gives -2). Data gives false and 0.
    const std::vector<Case> cases = {
        {"12", 12, true, 0},       {"+7", 7, true, 0},        {"-3", -3, true, 0},  {"12.5", 0, true, 0},
        {" 12", 0, true, 0},       {"", 0, false, 0},         {"abc", 0, false, 0},  {"2.5", 0, true, 0},
        {"yes", 0, true, 0},       {"True", 0, true, 0},      {"1", 1, true, 0},     {"007", 7, true, 0},
        {"no", 0, false, 0},       {"0", 0, false, 0},        {"  -0y", 0, true, 0}, {"99999999999999999999", 0, true, 0},
        {2.9, 2, true, 2.9},       {-2.9, -2, true, -2.9},    {3, 3, true, 3.0},     {0, 0, false, 0.0},
        {true, 1, true, 1.0},      {false, 0, false, 0.0},    {Data{"12"}, 0, false, 0},
        {"+-3", 0, false, 0},      {"-+3", 0, false, 0},      {"--3", 0, false, 0},
        {"\u00A0yes", 0, true, 0}, {"\u3000\u00A07", 0, true, 0},  // Unicode white space before the first character
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        store.set(key, cases[i].value);
        EXPECT_EQ(store.integer(key), cases[i].integer) << "case " << i;
        // A text is true when, after leading white space, an optional sign and any zeros, the next
        // character is Y, y, T, t or 1–9. For example, "  -0y" skips two spaces, '-' and '0' and
        // reaches 'y'. "0", "--3" and "abc" are false.
        EXPECT_EQ(store.boolValue(key), cases[i].boolean) << "case " << i;
        EXPECT_EQ(store.doubleValue(key), cases[i].real) << "case " << i;
    }
    store.set("num", 5);
    // Getters do not convert between types: a number is no string, a text is no data, and data is
    // no string.
    EXPECT_FALSE(store.string("num"));  // numbers are not turned into text
    store.set("text", "abc");
    EXPECT_FALSE(store.data("text"));
    store.set("bytes", Data{"abc"});
    EXPECT_EQ(store.data("bytes").value(), "abc");
    EXPECT_FALSE(store.string("bytes"));
}

TEST(KavriStore, EveryTypeRoundTripsThroughTheFile) {
    test::TempDir dir;
    // The dates carry microseconds and fall on both sides of the 2001 reference of binary property
    // lists, and one lies before 1970 (negative seconds); each must read back exactly.
    const Date when = Date(std::chrono::microseconds(1'765'432'109'123'456));
    const Date before2001 = Date(std::chrono::seconds(946'684'800) + std::chrono::microseconds(250'000));
    const Date in2099 = Date(std::chrono::seconds(4'070'908'800));   // an expiry far ahead
    const Date in1900 = Date(std::chrono::seconds(-2'208'988'800));
    PlistValue::Dict nested{{"n", -5}, {"list", PlistValue::Array{1, "two", 3.5, false}}};
    {
        KavriStore writer(dir.path());
        writer.set("text", "Привет");
        writer.set("data", Data{std::string("\x00\x01\xff", 3)});
        writer.set("neg", std::int64_t{-1234567890123});
        // The most negative int64 checks the widest integer encoding.
        writer.set("min", std::numeric_limits<std::int64_t>::min());
        writer.set("real", 0.1);
        writer.set("flag", true);
        writer.set("when", when);
        writer.set("before2001", before2001);
        writer.set("in2099", in2099);
        writer.set("in1900", in1900);
        writer.set("dict", nested);
    }
    // A separate store on the same directory can only know what the file holds.
    KavriStore reader(dir.path());
    EXPECT_EQ(reader.string("text").value(), "Привет");
    EXPECT_EQ(reader.data("data").value(), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(reader.integer("neg"), -1234567890123);
    EXPECT_EQ(reader.integer("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(reader.doubleValue("real"), 0.1);
    EXPECT_TRUE(reader.boolValue("flag"));
    // A stored boolean reads back as a boolean, not as the integer 1.
    EXPECT_TRUE(reader.object("flag")->is<bool>());
    EXPECT_EQ(*reader.object("when")->get<Date>(), when);
    EXPECT_EQ(*reader.object("before2001")->get<Date>(), before2001);
    EXPECT_EQ(*reader.object("in2099")->get<Date>(), in2099);
    EXPECT_EQ(*reader.object("in1900")->get<Date>(), in1900);
    EXPECT_EQ(*reader.object("dict"), PlistValue(nested));
}

// A date past what this build holds (a lifetime account's expiry, the end
// value an older build wrote) beside the store's other keys: the file reads
// whole, the date as a date at the end of the range, and the next write keeps
// every key, stores the date as read and sets nothing aside.
TEST(KavriStore, AFarDateKeepsEveryKeyThroughALoadAndAWrite) {
    using namespace std::chrono;
    // Converts a calendar day to seconds since 2001 by taking away the 978,307,200 seconds between
    // 1970 and 2001.
    const auto since2001 = [](sys_days day) {
        return static_cast<double>(sys_seconds(day).time_since_epoch().count()) - 978'307'200;
    };
    const struct {
        const char* name;
        double since2001;
        Date read;
    } cases[] = {
        {"2262-04-11, an older build's end value", 9'223'372'036.854775 - 978'307'200, CheckedDate::lastSecond()},
        {"2300", since2001(year(2300) / 1 / 1), CheckedDate::lastSecond()},
        {"9999", since2001(year(9999) / 12 / 31), CheckedDate::lastSecond()},
        {"1e11 s before 2001", -1e11, CheckedDate::earliest()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir / "shared.plist";
        // The store as this build writes it, then its expiry moved far out.
        const PlistValue::Dict others = {{KavriDefaultsKey::deviceIDForNE, "3f1c9a52-device"},
                                         {KavriDefaultsKey::subTokenForNE, "devtoken"},
                                         {KavriDefaultsKey::configEpoch, 3}};
        {
            KavriStore writer(dir.path());
            KavriStore::Changes changes(others.begin(), others.end());
            // An expiry 12,345 seconds after 2001 gives a date object whose bytes the test can
            // find and overwrite in place.
            changes.push_back({KavriDefaultsKey::lastKnownExpiry, Date(seconds(978'307'200 + 12'345))});
            writer.setAll(changes);
        }
        std::string bytes = readFile(file);
        const auto at = bytes.find(dateObject(12'345));
        ASSERT_NE(at, std::string::npos);
        // The 9-byte object is swapped for another 9-byte object, so every offset in the binary
        // file stays valid.
        writeFile(file, bytes.replace(at, 9, dateObject(c.since2001)));

        LogCapture log;
        KavriStore store(dir.path());
        PlistValue::Dict expected = others;
        expected.emplace(KavriDefaultsKey::lastKnownExpiry, c.read);
        // The out-of-range date is clamped on load, and the other keys come through unchanged.
        EXPECT_EQ(store.snapshot(), expected);
        EXPECT_TRUE(log.containsText(std::string("\"") + KavriDefaultsKey::lastKnownExpiry + "\""));

        store.set(KavriDefaultsKey::appState, "foreground");
        expected.emplace(KavriDefaultsKey::appState, "foreground");
        EXPECT_EQ(log.count("read as the end of its range"), 1u);  // the load's, not again for the write
        // No copy is set aside, so the file holding a far date was not treated as corrupt.
        EXPECT_TRUE(asideContents(dir.path()).empty());
        EXPECT_EQ(KavriStore(dir.path()).snapshot(), expected);
        PropertyList::Mended mended;
        // Mended reports what decoding had to repair; an empty heldDates list shows the rewritten
        // date needed no such repair.
        EXPECT_TRUE(PropertyList::decode(readFile(file), &mended));
        EXPECT_TRUE(mended.heldDates.empty());
    }
}

// Texts no file of ours can hold again (a NUL character, half of a UTF-16
// surrogate pair), written by another program into the store: only the key
// and value they are in are left out, named once; the next write keeps every
// other key and sets nothing aside.
TEST(KavriStore, ATextOrKeyHoldingNulKeepsEveryOtherKeyThroughALoadAndAWrite) {
    using namespace std::string_literals;
    test::TempDir dir;
    const fs::path file = dir / "shared.plist";
    const PlistValue::Dict others = {{KavriDefaultsKey::deviceIDForNE, "3f1c9a52-device"},
                                     {KavriDefaultsKey::subTokenForNE, "devtoken"},
                                     {KavriDefaultsKey::cachedSingboxConfig, Data{R"({"outbounds":[]})"}},
                                     {KavriDefaultsKey::lastKnownExpiry, Date(std::chrono::seconds(1'800'000'000))}};
    {
        KavriStore writer(dir.path());
        KavriStore::Changes changes(others.begin(), others.end());
        changes.push_back({KavriDefaultsKey::configEpoch, 3});
        changes.push_back({KavriDefaultsKey::lastKnownState, "paid_autopay"});
        changes.push_back({KavriDefaultsKey::currency, "руб"});  // written as UTF-16
        writer.setAll(changes);
    }
    std::string bytes = readFile(file);
    // Each patch replaces the first occurrence of `from` and stops this lambda's run with a
    // failure when none is found.
    const auto patch = [&](const std::string& from, const std::string& to) {
        const auto at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
    };
    // Each replacement has the same byte length as the text it replaces: 12 for 12 twice, and 6
    // for 6 in the UTF-16 case, so the offsets in the binary file stay valid.
    patch("config_epoch", "config\0epoch"s);             // a key
    patch("paid_autopay", "paid\0autopay"s);             // a text
    patch("\x04\x40\x04\x43\x04\x31", "\x04\x40\xd8\x00\x04\x31"s);  // "руб", its "у" half a pair
    writeFile(file, bytes);

    LogCapture log;
    KavriStore store(dir.path());
    // The three damaged entries (a key and two texts) are left out on load, and the four other
    // keys remain.
    EXPECT_EQ(store.snapshot(), others);
    store.set(KavriDefaultsKey::appState, "foreground");
    PlistValue::Dict expected = others;
    expected.emplace(KavriDefaultsKey::appState, "foreground");
    EXPECT_EQ(KavriStore(dir.path()).snapshot(), expected);
    // After a write, the file holds the surviving keys plus the new one; the damaged entries are
    // not carried over.
    EXPECT_EQ(parseStoreFile(file), expected);
    EXPECT_TRUE(asideContents(dir.path()).empty());
    // All the left-out values are reported together in a single log line, which names each key in
    // quotes.
    EXPECT_EQ(log.count("values that cannot be read left out"), 1u);
    EXPECT_TRUE(log.containsText(std::string("\"") + KavriDefaultsKey::lastKnownState + "\""));
    EXPECT_TRUE(log.containsText(std::string("\"") + KavriDefaultsKey::currency + "\""));
}

TEST(KavriStore, AWriteOfAValueWithoutFileFormIsDroppedWhole) {
    using namespace std::string_literals;
    // None of these keys or values has a form the file can hold, so each set must change neither
    // the file nor the store.
    const std::pair<std::string, PlistValue> cases[] = {
        {"nul", "cut\0here"s},                                // the writer would cut the text
        {"bytes", "\xff\xfe"},                               // text that is not UTF-8
        {"key\0nul"s, 1},
        {"far date", Date::max()},                           // no reader could take it back
    };
    test::TempDir dir;
    KavriStore store(dir.path());
    store.set("keep", "me");
    const std::string before = readFile(store.fileURL());
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        LogCapture log;
        store.set(key, value);
        // The file is byte-for-byte what it was before the failed set.
        EXPECT_EQ(readFile(store.fileURL()), before);
        EXPECT_FALSE(store.object(key));
        EXPECT_EQ(store.string("keep").value(), "me");
        EXPECT_TRUE(log.containsText("cannot be stored"));
    }
}

TEST(KavriStore, SeveralKeysGoInOneReplacementAndAWriteThatChangesNothingKeepsTheFile) {
    test::TempDir dir;
    KavriStore store(dir.path());
    store.set("keep", "me");
    // Two sets and a removal go into a single write.
    store.setAll({{"a", 1}, {"b", Data{"bytes"}}, {"keep", std::nullopt}});
    EXPECT_EQ(store.integer("a"), 1);
    EXPECT_EQ(store.data("b").value(), "bytes");
    EXPECT_FALSE(store.object("keep"));

    // The file of a write is a new one (rename over the old); one that
    // changes nothing leaves it, and its time, as they were.
    struct stat before {};
    ASSERT_EQ(stat(store.fileURL().c_str(), &before), 0);
    // Each list matches what the store already holds: the same value, the removal of a key that is
    // already gone, and both mixed with a removal of an absent key.
    const KavriStore::Changes unchanged[] = {
        {{"a", 1}},
        {{"keep", std::nullopt}},
        {{"a", 1}, {"b", Data{"bytes"}}, {"absent", std::nullopt}},
    };
    for (const auto& changes : unchanged) {
        store.setAll(changes);
        struct stat after {};
        ASSERT_EQ(stat(store.fileURL().c_str(), &after), 0);
        // An unchanged inode and nanosecond mtime show that no new file was renamed into place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // A value of another type is a change: 1 as a text is not 1.
    store.set("a", "1");
    EXPECT_EQ(store.string("a").value(), "1");
    // A second store confirms that the file holds the text "1", not the number.
    KavriStore other(dir.path());
    EXPECT_EQ(other.string("a").value(), "1");
}

TEST(KavriStore, ReaderSeesOtherWritersAndWritersKeepTheirKeys) {
    test::TempDir dir;
    KavriStore a(dir.path()), b(dir.path());
    b.set("from_b", 1);
    EXPECT_EQ(a.integer("from_b"), 1);  // a caches now
    b.set("from_b", 2);
    // `a` reads b's second write instead of keeping the value it read before.
    EXPECT_EQ(a.integer("from_b"), 2);
    a.set("from_a", 3);
    // a's write keeps b's key, because the changes are combined with what the file holds rather
    // than replacing it.
    EXPECT_EQ(b.integer("from_a"), 3);
    EXPECT_EQ(b.integer("from_b"), 2);
}

TEST(KavriStore, TwoProcessesWritingAtOnceKeepEveryKey) {
    test::TempDir dir;
    auto writer = [&](const std::string& prefix) {
        // Each child writes 500 keys under its own prefix and exits; 1000 keys at the end show
        // that neither process's writes lost the other's keys.
        const pid_t pid = fork();
        if (pid == 0) {
            // The forked child's logging is silenced so its output does not mix with the test's.
            Log::setQuiet(true);
            KavriStore store(dir.path());
            for (int i = 0; i < 500; ++i) store.set(prefix + std::to_string(i), i);
            // _exit ends the child without running exit handlers or static destructors, so state
            // copied from the parent is not torn down twice.
            _exit(0);
        }
        return pid;
    };
    const pid_t p1 = writer("a"), p2 = writer("b");
    int s1 = 0, s2 = 0;
    waitpid(p1, &s1, 0);
    waitpid(p2, &s2, 0);
    ASSERT_TRUE(WIFEXITED(s1) && WIFEXITED(s2));
    KavriStore store(dir.path());
    const auto all = store.snapshot();
    EXPECT_EQ(all.size(), 1000u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(store.integer("a" + std::to_string(i)), i);
        EXPECT_EQ(store.integer("b" + std::to_string(i)), i);
    }
}

TEST(KavriStore, AWriterKilledAtAnyMomentNeverLeavesABrokenFile) {
    test::TempDir dir;
    {
        KavriStore seed(dir.path());
        seed.set("seed", std::string(4096, 'x'));
    }
    // A fixed seed makes the kill delays, 0 to 3999 µs, the same on every run.
    std::mt19937 rng(42);
    for (int round = 0; round < 100; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            Log::setQuiet(true);
            KavriStore store(dir.path());
            // The child writes values of 1000 to 3999 bytes across 50 keys in an endless loop
            // until it is killed.
            for (int i = 0;; ++i) store.set("k" + std::to_string(i % 50), std::string(1000 + i % 3000, 'y'));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Whatever moment the kill lands at, the file must still decode as a dictionary.
        ASSERT_TRUE(storeFileParses(dir / "shared.plist")) << "round " << round;
    }
    KavriStore store(dir.path());
    // The seeded key survives all 100 rounds, because each write keeps the keys it did not change.
    EXPECT_EQ(store.string("seed").value(), std::string(4096, 'x'));
}

TEST(KavriStore, CorruptFileIsKeptAsideAndTheStoreGoesOn) {
    test::TempDir dir;
    const std::string garbage = "bplist00 this is not a property list \x01\x02";
    writeFile(dir / "shared.plist", garbage);
    KavriStore store(dir.path());
    // A corrupt file reads as empty.
    EXPECT_FALSE(store.string("a"));
    store.set("a", "fresh");
    // The write moves the corrupt bytes aside before putting a fresh file in place.
    EXPECT_EQ(asideContents(dir.path()), std::vector<std::string>{garbage});
    const auto onDisk = parseStoreFile(dir / "shared.plist");
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(store.string("a").value(), "fresh");

    // Later corruptions are kept too, each under a name of its own; only
    // the newest few stay.
    std::vector<std::string> kept = {garbage};
    // keptAside + 1 further corruptions. `kept` drops its oldest entry whenever it holds more than
    // keptAside, so after each round the set-aside copies must be exactly the newest keptAside
    // corruptions.
    for (int round = 1; round <= KavriStore::keptAside + 1; ++round) {
        const std::string again = "garbage " + std::to_string(round);
        writeFile(dir / "shared.plist", again);
        store.set("b", round);
        EXPECT_EQ(parseStoreFile(dir / "shared.plist"), (PlistValue::Dict{{"b", round}}));
        kept.push_back(again);
        if (kept.size() > static_cast<std::size_t>(KavriStore::keptAside)) kept.erase(kept.begin());
        EXPECT_EQ(asideContents(dir.path()), kept);
    }
}

TEST(KavriStore, AWriteLandsWhateverAsideNamesAreTaken) {
    test::TempDir dir;
    // Names an older version set aside under, and this second's names
    // and the next one's, all taken.
    writeFile(dir / "shared.plist.corrupt", "old");
    // Files under older-style names are planted; the store must leave them alone.
    for (int n = 1; n <= 99; ++n) writeFile(dir / ("shared.plist.corrupt." + std::to_string(n)), "old");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // For this second and the next, the base name and every suffix from -2 through -100 are
    // already taken.
    for (auto second : {now, now + 1}) {
        const std::string base = "shared.plist.corrupt-" + std::to_string(second);
        writeFile(dir / base, "taken");
        for (int n = 2; n <= 100; ++n) writeFile(dir / (base + "-" + std::to_string(n)), "taken");
    }
    KavriStore store(dir.path());
    for (const char* value : {"first", "second"}) {
        SCOPED_TRACE(value);
        writeFile(dir / "shared.plist", "not a store");
        // The write must land, and must be visible to another store, despite every one of those
        // names being in use.
        store.set("a", value);
        EXPECT_EQ(store.string("a").value(), value);
        KavriStore other(dir.path());
        EXPECT_EQ(other.string("a").value(), value);
    }
}

TEST(KavriStore, AStorePast64KiBReadsBackWhole) {
    // A catalog of 300 locations makes the store pass 64 KiB, where the
    // library writes 3-byte offsets.
    test::TempDir dir;
    PlistValue::Dict written;
    {
        KavriStore writer(dir.path());
        KavriStore::Changes changes;
        for (int i = 0; i < 300; ++i)
            changes.push_back({"location_" + std::to_string(i), PlistValue(Data{std::string(250, 'a' + i % 26)})});
        writer.setAll(changes);
        written = writer.snapshot();
    }
    ASSERT_GT(fs::file_size(dir / "shared.plist"), 64u * 1024);
    KavriStore reader(dir.path());
    EXPECT_EQ(reader.snapshot(), written);
    reader.set("after", 1);
    // A write after the load keeps all 300 keys and adds one.
    EXPECT_EQ(reader.snapshot().size(), written.size() + 1);
    EXPECT_TRUE(asideContents(dir.path()).empty());
}

TEST(KavriStore, ACorruptFileStaysInPlaceWhenTheWriteCannotBeStored) {
    using namespace std::string_literals;
    test::TempDir dir;
    const std::string garbage = "bplist00 this is not a property list \x01\x02";
    writeFile(dir / "shared.plist", garbage);
    KavriStore store(dir.path());
    LogCapture log;
    // The value cannot be encoded, so nothing is written, and the corrupt file is neither replaced
    // nor moved aside.
    store.set("a", "cut\0here"s);
    EXPECT_TRUE(log.containsText("cannot be stored"));
    EXPECT_EQ(readFile(dir / "shared.plist"), garbage);
    EXPECT_TRUE(asideContents(dir.path()).empty());
}

TEST(KavriStore, EmptyTruncatedAndHostileFilesReadEmptyAndAreKeptAside) {
    std::string whole;
    {
        test::TempDir seed;
        KavriStore store(seed.path());
        store.set("cached_singbox_config", Data{R"({"outbounds":[{"type":"direct"}]})"});
        store.set("config_epoch", 3);
        whole = readFile(store.fileURL());
    }
    std::string deep = R"(<?xml version="1.0"?><plist version="1.0">)";
    // 200,000 unclosed arrays make a deeply nested document that the loader must reject without
    // failing.
    for (int i = 0; i < 200'000; ++i) deep += "<array>";
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"cut after 1 byte", whole.substr(0, 1)},
        {"cut after the header", whole.substr(0, 8)},
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"last byte missing", whole.substr(0, whole.size() - 1)},
        {"nested 200,000 levels", deep},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        writeFile(dir / "shared.plist", bytes);
        KavriStore store(dir.path());
        LogCapture log;
        // Each damaged file reads as an empty store.
        EXPECT_TRUE(store.snapshot().empty());
        EXPECT_FALSE(store.integer("config_epoch"));

        store.set("a", "fresh");

        EXPECT_EQ(parseStoreFile(dir / "shared.plist"), (PlistValue::Dict{{"a", "fresh"}}));
        // An empty file has no content to keep, so nothing is set aside for it.
        if (bytes.empty()) {
            EXPECT_TRUE(asideContents(dir.path()).empty());  // nothing to keep
        } else {
            EXPECT_EQ(asideContents(dir.path()), std::vector<std::string>{bytes});
            EXPECT_TRUE(log.containsText("unreadable contents moved to"));
        }
    }
}

TEST(KavriStore, AFileThatCannotBeReadIsKeptAsideAndReplacedByTheNextWrite) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) {
             fs::create_directory(p);
             writeFile(p / "inside", "x");
         }},
        {"a file beyond the size cap", [](const fs::path& p) {
             writeFile(p, "bplist00");
             // resize_file extends the file to one byte past maxFileBytes.
             fs::resize_file(p, KavriStore::maxFileBytes + 1);
         }},
    };
    if (::geteuid() != 0)  // the owner of every file reads it anyway
        cases.push_back({"a file nobody may read", [](const fs::path& p) {
                             writeFile(p, "secret");
                             ::chmod(p.c_str(), 0);
                         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.plant(dir / "shared.plist");
        KavriStore store(dir.path());
        LogCapture log;
        EXPECT_TRUE(store.snapshot().empty());
        store.set("a", "x");
        EXPECT_EQ(parseStoreFile(dir / "shared.plist"), (PlistValue::Dict{{"a", "x"}}));
        EXPECT_EQ(store.string("a").value(), "x");
        // Exactly one entry is set aside; a folder is listed too, as "folder".
        EXPECT_EQ(asideContents(dir.path()).size(), 1u);
        EXPECT_TRUE(log.containsText("unreadable contents moved to"));
    }
}

TEST(KavriStore, WritesWithoutTheLockFileStillHappen) {
    test::TempDir dir;
    // A folder at the lock path cannot be opened as the lock file.
    fs::create_directory(dir / "shared.lock");  // cannot be opened for writing
    KavriStore store(dir.path());
    store.set("a", "x");
    KavriStore other(dir.path());
    EXPECT_EQ(other.string("a").value(), "x");
}

namespace {

// Sets (or, with nullptr, unsets) an environment variable for its life.
class ScopedEnv {
public:
    // The old value is saved before it is changed, and restored (or the variable unset again) on
    // destruction. `name` is kept as a pointer, so it must outlive this object; the string
    // literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // lstat reports a link's own mode rather than its target's; 07777 keeps the permission,
    // setuid, setgid and sticky bits, and 0 stands for a failed lstat.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(KavriStore, TheOwnDirectoryIsPrivateToTheUser) {
    test::TempDir home;
    // With KAVRI_DATA_DIR unset, the directory comes from XDG_DATA_HOME when it is set, and
    // otherwise from HOME.
    ScopedEnv noDataDir("KAVRI_DATA_DIR", nullptr);
    ScopedEnv homeDir("HOME", home.path().c_str());
    {
        ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
        const fs::path dir = KavriStore::ownDirectory();
        // Every folder created along the path, from .local down, must be mode 0700.
        EXPECT_EQ(dir, home / ".local" / "share" / "kavri" / "shared");
        for (const fs::path& p : {home / ".local", home / ".local" / "share", home / ".local" / "share" / "kavri", dir})
            EXPECT_EQ(modeOf(p), 0700u) << p;

        // A folder an older version left open to everyone is closed.
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        EXPECT_EQ(KavriStore::ownDirectory(), dir);
        EXPECT_EQ(modeOf(dir), 0700u);
    }
    const fs::path xdg = home / "xdg";
    ScopedEnv xdgHome("XDG_DATA_HOME", xdg.c_str());
    // With XDG_DATA_HOME set, the directory lies under it instead of under HOME.
    EXPECT_EQ(KavriStore::ownDirectory(), xdg / "kavri" / "shared");
    EXPECT_EQ(modeOf(xdg / "kavri" / "shared"), 0700u);
}

TEST(KavriStore, PlantedLinksAreNeverFollowed) {
    test::TempDir dir, elsewhere;
    const fs::path lockTarget = elsewhere / "lock-target", tempTarget = elsewhere / "temp-target";
    writeFile(lockTarget, "precious lock target");
    writeFile(tempTarget, "precious temp target");
    ASSERT_EQ(::chmod(lockTarget.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(tempTarget.c_str(), 0644), 0);
    // Symlinks are planted at the lock path and at the temporary name this process would write to,
    // shared.plist.tmp-<pid>, each pointing at a file elsewhere.
    fs::create_symlink(lockTarget, dir / "shared.lock");
    fs::create_symlink(tempTarget, dir / ("shared.plist.tmp-" + std::to_string(::getpid())));

    KavriStore store(dir.path());
    store.set("a", "x");
    store.set("b", "y");

    // Neither target's content nor its mode has changed.
    EXPECT_EQ(readFile(lockTarget), "precious lock target");
    EXPECT_EQ(readFile(tempTarget), "precious temp target");
    EXPECT_EQ(modeOf(lockTarget), 0644u);
    EXPECT_EQ(modeOf(tempTarget), 0644u);
    // The writes themselves still happened.
    KavriStore other(dir.path());
    EXPECT_EQ(other.string("a").value(), "x");
    EXPECT_EQ(other.string("b").value(), "y");
    // The planted lock link is still in place; it was neither followed nor replaced.
    EXPECT_TRUE(fs::is_symlink(dir / "shared.lock"));
}

TEST(KavriStore, SharedStoreUsesTheConfiguredDirectory) {
    const char* env = std::getenv("KAVRI_SHARED_DIR");
    // The test environment must set KAVRI_SHARED_DIR, and the shared store must use it.
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(KavriStore::directory(), fs::path(env));
    EXPECT_EQ(KavriStore::shared().fileURL(), fs::path(env) / "shared.plist");
}
