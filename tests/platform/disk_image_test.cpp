/*
 * Tests DiskImage, which packs app bundles into an image file, attaches it read-only at a mount
 * folder and detaches it. Helpers write gzip tar archives by hand: arbitrary entries, one long run
 * of zeros, or sparse files. These let the tests feed attach images that climb out of the mount
 * point, link out, hold hard links or special files, are cut short, break Limits or make links too
 * costly to follow. Each refusal must throw DiskImage::Error and leave the mount folder empty with
 * nothing beside it. One test runs the built hdiutil tool on such images, and one checks that
 * detach refuses an ordinary folder.
 */
#include "platform/diskimage/disk_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime/process_runner.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// One entry of a hand-made archive.
struct Item {
    std::string name;
    // Only file entries carry bytes; folder and fifo ignore text, and link and hardLink use it as
    // their target.
    enum Type { file, folder, link, hardLink, fifo } type = file;
    std::string text = {};  // a file's bytes, a link's target
};

// Writes a gzip-compressed tar archive holding exactly these entries, names
// as given.
void writeArchive(const fs::path& path, const std::vector<Item>& items) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const auto& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        // Every entry gets mode 0755, so a refusal never comes from missing permissions.
        archive_entry_set_perm(e, 0755);
        switch (item.type) {
            case Item::file:
                archive_entry_set_filetype(e, AE_IFREG);
                // The header size must match the bytes written below, which only file entries get.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.text.size()));
                break;
            case Item::folder: archive_entry_set_filetype(e, AE_IFDIR); break;
            case Item::link:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.text.c_str());
                break;
            case Item::hardLink:
                // A hard link is a regular-file entry naming an earlier entry as its target, with
                // no data of its own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.text.c_str());
                break;
            case Item::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        archive_write_header(out, e);
        if (item.type == Item::file) archive_write_data(out, item.text.data(), item.text.size());
        archive_entry_free(e);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// An image of one file of `size` zero bytes, written without holding it.
void writeZeros(const fs::path& path, const std::string& name, std::int64_t size) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, size);
    archive_write_header(out, e);
    // One 1 MiB buffer is written repeatedly: 400,000,000 bytes take 381 full chunks and a last
    // one of 492,544.
    const std::string zeros(1 << 20, '\0');
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(zeros.size()))
        archive_write_data(out, zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, zeros.size())));
    archive_entry_free(e);
    archive_write_close(out);
    archive_write_free(out);
}

// An image of sparse files: each `size` bytes long, of which the image holds
// only `data`; the rest is a hole.
void writeSparse(const fs::path& path, const std::vector<std::pair<std::string, std::int64_t>>& files,
                 const std::string& data) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, size] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_perm(e, 0644);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, size);
        // The single data region sits at the file's end: a 60-byte file with "xy" holds bytes 58
        // and 59, and 0 to 57 are a hole.
        archive_entry_sparse_add_entry(e, size - static_cast<std::int64_t>(data.size()),
                                       static_cast<std::int64_t>(data.size()));
        ASSERT_EQ(archive_write_header(out, e), ARCHIVE_OK);
        // Only the held bytes are written, not the file's full length.
        archive_write_data(out, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// Lists every path below root, relative and sorted so the order on disk does not matter; symlinked
// folders are not entered, so Programs shows up but nothing under it.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DiskImageTest, AnImageAttachesReadOnlyAsItWasMadeAndDetachesToNothing) {
    test::TempDir temp;
    const fs::path app = temp / "src" / "Kavri.app";
    fs::create_directories(app / "Contents" / "MacOS");
    std::ofstream(app / "Contents" / "MacOS" / "kavri") << "program";
    fs::permissions(app / "Contents" / "MacOS" / "kavri", fs::perms(0755));
    fs::create_directory_symlink("MacOS", app / "Contents" / "Programs");
    // Contents/kavri reaches the program through two links, the second being the Programs folder
    // link.
    fs::create_symlink("../Contents/Programs/kavri", app / "Contents" / "kavri");  // by way of another link
    DiskImage::create({app}, temp / "Kavri.dmg");

    const fs::path mount = temp / "mount";
    DiskImage::attach(temp / "Kavri.dmg", mount);
    // attach adds a .kavri-image marker at the mount's top level beside the bundle.
    EXPECT_EQ(tree(mount), (std::vector<std::string>{".kavri-image", "Kavri.app", "Kavri.app/Contents",
                                                     "Kavri.app/Contents/MacOS", "Kavri.app/Contents/MacOS/kavri",
                                                     "Kavri.app/Contents/Programs", "Kavri.app/Contents/kavri"}));
    EXPECT_EQ(test::readFile(mount / "Kavri.app/Contents/Programs/kavri"), "program");
    EXPECT_EQ(test::readFile(mount / "Kavri.app/Contents/kavri"), "program");
    // The 0755 program and its folders come back as 0555, with every write bit gone.
    EXPECT_EQ(fs::status(mount / "Kavri.app/Contents/MacOS/kavri").permissions(), fs::perms(0555));
    EXPECT_EQ(fs::status(mount / "Kavri.app/Contents").permissions(), fs::perms(0555));

    DiskImage::detach(mount);
    // Detaching removes the mount folder itself, not just its contents.
    EXPECT_FALSE(fs::exists(mount));
}

TEST(DiskImageTest, AnImageThatLeadsOutOfTheMountPointOrIsCutShortUnpacksNothing) {
    test::TempDir temp;
    // A real image to cut short.
    fs::create_directories(temp / "src" / "Kavri.app");
    std::string big;
    // A long string of varied digits, so the compressed image is big enough to cut in half.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 10007);
    std::ofstream(temp / "src" / "Kavri.app" / "big") << big;
    DiskImage::create({temp / "src" / "Kavri.app"}, temp / "whole.dmg");
    const std::string whole = test::readFile(temp / "whole.dmg");

    struct Case {
        const char* name;
        std::vector<Item> items;  // empty: `bytes`
        std::string bytes = {};
    } cases[] = {
        {"a path that climbs", {{"Kavri.app", Item::folder}, {"../escaped", Item::file, "x"}}},
        {"a path that climbs inside", {{"Kavri.app/../../escaped", Item::file, "x"}}},
        {"an absolute path", {{(temp / "escaped").string(), Item::file, "x"}}},
        {"a link out of the mount point", {{"Kavri.app", Item::folder}, {"Kavri.app/out", Item::link, "../../escaped"}}},
        {"an absolute link", {{"out", Item::link, (temp / "escaped").string()}}},
        // Each target stays inside as text; b leads out by way of a.
        {"a link out by way of another link",
         {{"Kavri.app", Item::folder},
          {"Kavri.app/d2", Item::folder},
          {"Kavri.app/d2/a", Item::link, "../.."},
          {"Kavri.app/d2/b", Item::link, "a/.."}}},
        {"a link out by way of a link that comes later",
         {{"Kavri.app", Item::folder},
          {"Kavri.app/d2", Item::folder},
          {"Kavri.app/d2/b", Item::link, "a/../escaped"},
          {"Kavri.app/d2/a", Item::link, "../.."}}},
        {"links that lead to each other", {{"a", Item::link, "b"}, {"b", Item::link, "a"}}},
        {"a file written through a link",
         {{"Kavri.app", Item::folder}, {"Kavri.app/in", Item::link, "."}, {"Kavri.app/in/x", Item::file, "x"}}},
        {"a hard link", {{"a", Item::file, "x"}, {"b", Item::hardLink, "a"}}},
        {"a special file", {{"pipe", Item::fifo}}},
        {"the mount point's marker", {{".kavri-image", Item::file, "x"}}},
        {"cut in half", {}, whole.substr(0, whole.size() / 2)},
        {"without its last byte", {}, whole.substr(0, whole.size() - 1)},
        {"not an image", {}, "just some text"},
    };
    // The mount is temp/mnt/point, so a climb of one step lands in temp/mnt and one of two in
    // temp. For example, d2/a leads from Kavri.app/d2 up to the mount, and d2/b then goes a/.. to
    // temp/mnt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = temp / "bad.dmg";
        // Cases with no items are written as raw bytes rather than as an archive.
        if (c.items.empty()) {
            std::ofstream(image, std::ios::binary) << c.bytes;
        } else {
            writeArchive(image, c.items);
        }
        const fs::path mount = temp / "mnt" / "point";
        EXPECT_THROW(DiskImage::attach(image, mount), DiskImage::Error);
        // The mount folder is left in place but empty; is_empty would throw if it were missing.
        EXPECT_TRUE(fs::is_empty(mount));
        EXPECT_FALSE(fs::exists(temp / "escaped"));
        EXPECT_FALSE(fs::exists(temp / "mnt" / "escaped"));
        // Removing mnt lets the next case start with no mount folder.
        fs::remove_all(temp / "mnt");
    }
}

TEST(DiskImageTest, AnImageBeyondItsLimitsUnpacksNothing) {
    test::TempDir temp;
    // This image stays within every limit: four entries, 60 plus 40 is 100 bytes, and a/b/c is
    // three levels deep.
    const DiskImage::Limits limits{.maxBytes = 100, .maxEntries = 4, .maxDepth = 3};
    const fs::path image = temp / "image.dmg", mount = temp / "mnt" / "point";

    // Up to each limit, an image attaches.
    writeArchive(image, {{"a", Item::folder}, {"a/b", Item::folder}, {"a/b/c", Item::file, std::string(60, 'x')},
                         {"a/d", Item::file, std::string(40, 'x')}});
    EXPECT_NO_THROW(DiskImage::attach(image, mount, limits));
    DiskImage::detach(mount);

    struct Case {
        const char* name;
        std::vector<Item> items;
    } cases[] = {
        {"one file too large", {{"a", Item::file, std::string(101, 'x')}}},
        {"files too large together", {{"a", Item::file, std::string(60, 'x')}, {"b", Item::file, std::string(41, 'x')}}},
        {"too many entries",
         {{"a", Item::folder}, {"b", Item::folder}, {"c", Item::folder}, {"d", Item::folder}, {"e", Item::folder}}},
        {"too deep", {{"a/b/c/d", Item::folder}}},
    };
    // Each case goes one past a single limit: 101 bytes in one file or two, a fifth entry, or a
    // fourth level from a single entry a/b/c/d.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeArchive(image, c.items);
        EXPECT_THROW(DiskImage::attach(image, mount, limits), DiskImage::Error);
        EXPECT_TRUE(fs::is_empty(mount));
        fs::remove_all(temp / "mnt");
    }

    // Holes count as what they unpack to, not as the bytes the image holds.
    writeSparse(image, {{"a", 60}, {"b", 40}}, "xy");
    DiskImage::attach(image, mount, limits);
    // The hole is unpacked to the file's full length.
    EXPECT_EQ(fs::file_size(mount / "b"), 40u);
    DiskImage::detach(mount);
    writeSparse(image, {{"a", 60}, {"b", 41}}, "xy");
    EXPECT_THROW(DiskImage::attach(image, mount, limits), DiskImage::Error);
    EXPECT_TRUE(fs::is_empty(mount));
}

TEST(DiskImageTest, TheToolRefusesAnEscapeByWayOfALinkAndAnImageThatUnpacksFarBeyondItsSize) {
    test::TempDir temp;
    writeArchive(temp / "escape.dmg", {{"Kavri.app", Item::folder},
                                       {"Kavri.app/d2", Item::folder},
                                       {"Kavri.app/d2/a", Item::link, "../.."},
                                       {"Kavri.app/d2/b", Item::link, "a/.."}});
    writeZeros(temp / "bomb.dmg", "Kavri.app", 400'000'000);
    // Checks that the 400 MB of zeros come from an image under 1 MB, so only the unpacked size can
    // exceed a limit.
    ASSERT_LT(fs::file_size(temp / "bomb.dmg"), 1'000'000u);
    const std::string hdiutil = std::string(KAVRI_BINARY_DIR) + "/platform/tools/hdiutil";
    for (const char* name : {"escape.dmg", "bomb.dmg"}) {
        SCOPED_TRACE(name);
        const fs::path beside = temp / "mnt", mount = beside / "point";
        const auto result = ProcessRunner::run(
            hdiutil, {"attach", (temp / name).string(), "-nobrowse", "-readonly", "-mountpoint", mount.string()});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_TRUE(fs::is_empty(mount));
        // Nothing but the empty mount point may appear beside it, so the escape's target temp/mnt
        // stays clean.
        EXPECT_EQ(tree(beside), std::vector<std::string>{"point"});
        fs::remove_all(beside);
    }
}

TEST(DiskImageTest, AnImageWhoseLinksTakeTooMuchWorkToFollowIsRefusedAsAWhole) {
    // Small, and within every count: a folder chain, 38 links that lead each
    // to the next by way of a 4 KB target climbing in and out of it, and
    // links to the first of them: more than can be followed at all, or few
    // enough, each of whose ways is long.
    for (const std::size_t entries : {DiskImage::Limits{}.maxEntries, std::size_t{1000}}) {
        SCOPED_TRACE(entries);
        std::vector<Item> items;
        std::string chain = "c";
        // A chain of 60 nested c folders: c, c/c, c/c/c and so on.
        for (int i = 0; i < 60; ++i, chain += "/c") items.push_back({chain, Item::folder});
        std::string inAndOut;
        for (int i = 0; i < 800; ++i) inAndOut += "c/";
        // Each target is 4000 bytes: 800 c/ steps down, far past the 60 real folders, then 800 ../
        // back to the top.
        for (int i = 0; i < 800; ++i) inAndOut += "../";
        for (int i = 1; i <= 38; ++i)
            items.push_back({"l" + std::to_string(i), Item::link, inAndOut + (i < 38 ? "l" + std::to_string(i + 1) : "c")});
        while (items.size() < entries) items.push_back({"x" + std::to_string(items.size()), Item::link, "l1"});
        test::TempDir temp;
        const fs::path image = temp / "links.dmg", mount = temp / "mnt" / "point";
        writeArchive(image, items);
        // The archive stays under 1 MB, so the refusal rests on link work, not on size.
        ASSERT_LT(fs::file_size(image), 1'000'000u);
        try {
            DiskImage::attach(image, mount);
            ADD_FAILURE() << "attached";
        } catch (const DiskImage::Error& e) {
            EXPECT_STREQ(e.what(), "the image's links take too much work to follow");
        }
        EXPECT_TRUE(fs::is_empty(mount));
    }
}

// A folder with files that attach never filled is refused, and its files stay untouched.
TEST(DiskImageTest, DetachRefusesAFolderNoImageFilled) {
    test::TempDir temp;
    fs::create_directories(temp / "home");
    std::ofstream(temp / "home" / "notes") << "keep";
    EXPECT_THROW(DiskImage::detach(temp / "home"), DiskImage::Error);
    EXPECT_EQ(test::readFile(temp / "home" / "notes"), "keep");
}

}  // namespace
}  // namespace kavri
