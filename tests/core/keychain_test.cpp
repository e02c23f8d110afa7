/*
 * Tests the Keychain static calls (read, write, deleteItem, rawValue, itemFromRawValue) against a
 * keychain file in a fresh temporary directory that the fixture names through KAVRI_KEYCHAIN_DIR.
 * Reads here give std::nullopt for an absent item, for bytes that are not UTF-8, and for a
 * damaged, too deep or oversized file. The next write then moves that file to a
 * keychain.json.corrupt- name and writes a new one. A failed write throws KeychainError and leaves
 * the stored value as it was, and PrivateFile::read refuses a file that outgrows its cap while
 * being read.
 */
#include "core/keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>

#include "platform/keychain/keychain_file.h"
#include "platform/userdata/private_file.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type bits; a failed stat
// is only recorded as a test failure, and the zeroed struct then yields 0.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class KeychainTest : public ::testing::Test {
protected:
    // The directory does not exist yet: each test either creates it or relies on Keychain::write
    // to create it.
    void SetUp() override { ::setenv("KAVRI_KEYCHAIN_DIR", dir().c_str(), 1); }
    // Removed so that no later test reaches the directory of this fixture's temporary tree.
    void TearDown() override { ::unsetenv("KAVRI_KEYCHAIN_DIR"); }
    std::filesystem::path dir() const { return temp_ / "data" / "kavri"; }
    std::filesystem::path file() const { return dir() / "keychain.json"; }

    test::TempDir temp_;
};

TEST_F(KeychainTest, WritesReadsReplacesAndDeletesEachItemApart) {
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), std::nullopt);

    Keychain::write("токен-1 ✓", Keychain::Item::subToken);
    Keychain::write("DEVICE-1", Keychain::Item::deviceID);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "токен-1 ✓");

    Keychain::write("tok-2", Keychain::Item::subToken);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "tok-2");
    EXPECT_EQ(Keychain::read(Keychain::Item::deviceID), "DEVICE-1");

    Keychain::deleteItem(Keychain::Item::subToken);
    Keychain::deleteItem(Keychain::Item::subToken);  // a missing item is no error
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), std::nullopt);
    EXPECT_EQ(Keychain::read(Keychain::Item::deviceID), "DEVICE-1");

    // Only the user may read the secrets.
    EXPECT_EQ(modeOf(file()), 0600u);
    // SetUp never creates this directory, so the 0700 mode comes from the write that created it.
    EXPECT_EQ(modeOf(dir()), 0700u);
}

TEST_F(KeychainTest, FailedWriteThrowsAndKeepsTheOldToken) {
    Keychain::write("old-token", Keychain::Item::subToken);
    // The replacement file cannot be created: something else sits at every
    // name it may take.
    const auto blocker = file().string() + ".tmp-" + std::to_string(::getpid());
    // For a pid of 4242 the names are keychain.json.tmp-4242, then keychain.json.tmp-4242-1 and so
    // on up to temporaryNames - 1; each is made a directory, so no file can be opened under it.
    for (int n = 0; n < PrivateFile::temporaryNames; ++n)
        std::filesystem::create_directory(n == 0 ? blocker : blocker + "-" + std::to_string(n));

    try {
        Keychain::write("new-token", Keychain::Item::subToken);
        FAIL() << "write did not throw";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), KeychainStatus::ioError);
    }
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "old-token");

    // Freeing the first name is enough for the next write to succeed, even though the other
    // blocking directories remain.
    std::filesystem::remove(blocker);
    Keychain::write("new-token", Keychain::Item::subToken);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "new-token");
}

TEST_F(KeychainTest, BytesThatAreNotUtf8ReadAsNoValue) {
    // Goes through KeychainFile directly to store bytes that Keychain::write is never given here:
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
    ASSERT_EQ(KeychainFile(dir()).set(Keychain::rawValue(Keychain::Item::deviceID), "\xC3\x28",
                                      KeychainAccessibility::afterFirstUnlock),
              KeychainStatus::success);
    EXPECT_EQ(Keychain::read(Keychain::Item::deviceID), std::nullopt);
}

TEST_F(KeychainTest, DamagedFileReadsAsEmptyAndIsKeptAsideOnTheNextWrite) {
    std::filesystem::create_directories(dir());
    std::ofstream(file()) << "{ not json";

    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), std::nullopt);
    Keychain::write("fresh", Keychain::Item::subToken);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "fresh");

    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        if (entry.path().filename().string().starts_with("keychain.json.corrupt-")) {
            std::ifstream in(entry.path());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
            ++kept;
        }
    }
    // Exactly one file is set aside, and it holds the damaged text unchanged.
    EXPECT_EQ(kept, 1);
}

// Everything set aside, by content.
std::multiset<std::string> keptAside(const std::filesystem::path& dir) {
    std::multiset<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("keychain.json.corrupt-")) {
            std::ifstream in(entry.path());
            kept.insert(std::string(std::istreambuf_iterator<char>(in), {}));
        }
    return kept;
}

TEST_F(KeychainTest, FilesSetAsideInTheSameSecondAreAllKept) {
    std::filesystem::create_directories(dir());
    // Files already set aside under this second's name and the next one's.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The names for the next second are taken too, since the clock may pass a second boundary
    // before the writes run.
    for (auto second : {now, now + 1})
        std::ofstream(file().string() + ".corrupt-" + std::to_string(second)) << "earlier " << second;

    for (const char* damaged : {"{ first", "{ second"}) {
        std::ofstream(file()) << damaged;
        Keychain::write("fresh", Keychain::Item::subToken);
        EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "fresh");
    }
    // Contents are compared as a multiset, whatever the file names, so this shows that neither
    // earlier file was overwritten and both damaged files were kept.
    EXPECT_EQ(keptAside(dir()), (std::multiset<std::string>{"earlier " + std::to_string(now),
                                                            "earlier " + std::to_string(now + 1), "{ first",
                                                            "{ second"}));
}

TEST_F(KeychainTest, DeeplyNestedFileReadsAsEmptyWithoutBuildingIt) {
    std::filesystem::create_directories(dir());
    // Holds 200,000 nested arrays; the read is expected to refuse it and the next write to set the
    // whole text aside.
    const std::string deep = R"({"items":{"a":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}";
    std::ofstream(file()) << deep;

    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), std::nullopt);
    Keychain::write("fresh", Keychain::Item::subToken);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "fresh");
    EXPECT_EQ(keptAside(dir()), (std::multiset<std::string>{deep}));
}

TEST_F(KeychainTest, AFileBeyondTheCapIsRefusedWithoutReadingIt) {
    std::filesystem::create_directories(dir());
    std::ofstream(file()) << R"({"items":{}})";
    // 256 << 20 is 268,435,456 bytes (256 MiB), so a whole-file read would need about that much
    // memory.
    std::filesystem::resize_file(file(), 256 << 20);  // sparse: read whole it would fill as much memory

    // Measured in a child of its own, whose peak memory starts where this
    // process stands.
    const pid_t child = ::fork();
    // _exit ends the child without running the test framework's exit handlers; the exit code alone
    // reports whether the read was refused and peak memory grew by less than 32 MiB.
    if (child == 0) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const bool refused = !Keychain::read(Keychain::Item::subToken);
        ::getrusage(RUSAGE_SELF, &after);
        ::_exit(refused && after.ru_maxrss - before.ru_maxrss < 32 * 1024 ? 0 : 1);  // in KiB
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Keychain::write("fresh", Keychain::Item::subToken);
    EXPECT_EQ(Keychain::read(Keychain::Item::subToken), "fresh");
    std::uintmax_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
        if (entry.path().filename().string().starts_with("keychain.json.corrupt-")) kept += entry.file_size();
    // The entire 256 MiB file was set aside rather than truncated or dropped.
    EXPECT_EQ(kept, std::uintmax_t{256} << 20);
}

TEST(PrivateFileRead, AFileThatGrowsPastTheCapWhileReadIsRefused) {
    // The kernel's files report no size and then yield their text: a file
    // that grew between the size check and the read.
    int error = 0;
    // The 16-byte cap is passed during the read itself, and error, an out parameter, is set to
    // EFBIG; with a 1 MiB cap the same file reads.
    EXPECT_EQ(PrivateFile::read("/proc/self/maps", error, 16), std::nullopt);
    EXPECT_EQ(error, EFBIG);
    EXPECT_TRUE(PrivateFile::read("/proc/self/maps", error, 1 << 20));
}

TEST(KeychainItem, RawValuesAreTheAccountNames) {
    EXPECT_EQ(Keychain::rawValue(Keychain::Item::subToken), "com.kavri-app.app.subToken");
    EXPECT_EQ(Keychain::rawValue(Keychain::Item::deviceID), "com.kavri-app.app.deviceID");
    EXPECT_EQ(Keychain::itemFromRawValue("com.kavri-app.app.deviceID"), Keychain::Item::deviceID);
    // These near misses (empty, the bare suffix, a lowercase letter, a leading space) show that
    // only an exact match maps to an item.
    for (const char* other : {"", "subToken", "com.kavri-app.app.subtoken", " com.kavri-app.app.subToken"}) {
        EXPECT_EQ(Keychain::itemFromRawValue(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace kavri
