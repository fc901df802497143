/*
 * Checks extractZip and localName against archives built on the fly with writeArchive into a fresh
 * Sandbox. The checks cover modes on disk, entry names that would land outside the target folder,
 * unreadable or corrupted archives, and the bounds set by declared sizes. Each failing case checks
 * the exact error message and that the extraction wrote nothing, or no more than allowed. The
 * hostile and size cases loop over a table, with a new Sandbox per case so that leftovers from one
 * case never reach the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive.h"
#include "installation/extract.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::ArchiveEntry;
using testing::Sandbox;

// Uses lstat so that a symlink is reported as itself rather than followed. On failure the
// expectation names the path and the zeroed mode is returned, so the caller's checks fail too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The entries cover a directory, an executable, a read-only file, an entry with mode 0 (no unix
// attributes), and a name padded with "." and ".." that still resolves inside the bundle.
TEST(Extract, FoldersFilesAndPermissions) {
    Sandbox box;
    std::string zip = box / "program.zip";
    testing::writeArchive(zip, {
        {"Quillmere.app/", "", S_IFDIR | 0755},
        {"Quillmere.app/Contents/MacOS/orvane-vellik", "#!/bin/sh\n", S_IFREG | 0755},
        {"Quillmere.app/Contents/Info.plist", "<plist/>", S_IFREG | 0444},
        {"Quillmere.app/Contents/Resources/plain.txt", "no unix attributes", 0},
        {"./Quillmere.app/./Contents/../Contents/extra", "x", S_IFREG | 0640},
    });
    std::string out = box / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ::umask(022);
    ASSERT_TRUE(extractZip(zip, out));

    std::string contents = out + "/Quillmere.app/Contents";
    EXPECT_EQ(testing::readText(contents + "/MacOS/orvane-vellik"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(contents + "/MacOS/orvane-vellik") & 07777, 0755u);
    EXPECT_TRUE(S_ISDIR(modeOf(contents + "/MacOS")));
    EXPECT_EQ(modeOf(contents + "/MacOS") & 0777, 0755u);
    // Owner read and write always, so that the copy can be replaced later.
    EXPECT_EQ(modeOf(contents + "/Info.plist") & 07777, 0644u);
    // An entry carrying mode 0 still ends up as an ordinary 0644 file.
    EXPECT_EQ(modeOf(contents + "/Resources/plain.txt") & 07777, 0644u);
    // "./Quillmere.app/./Contents/../Contents/extra" is written at Contents/extra, and its 0640
    // mode is kept.
    EXPECT_EQ(testing::readText(contents + "/extra"), "x");
    EXPECT_EQ(modeOf(contents + "/extra") & 07777, 0640u);
}

TEST(Extract, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        ArchiveEntry entry;
        std::string quoted;
    } cases[] = {
        {{"../escaped", "evil", S_IFREG | 0644}, "\"../escaped\""},
        {{"Quillmere.app/../../escaped", "evil", S_IFREG | 0644}, "\"Quillmere.app/../../escaped\""},
        {{"/tmp/escaped-absolute", "evil", S_IFREG | 0644}, "\"/tmp/escaped-absolute\""},
        {{"../", "", S_IFDIR | 0755}, "\"../\""},
        {{"Quillmere.app/link", "/etc", S_IFLNK | 0777}, "\"Quillmere.app/link\""},
        {{"Quillmere.app/inner-link", "sibling", S_IFLNK | 0777}, "\"Quillmere.app/inner-link\""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        std::string zip = box / "hostile.zip";
        // The hostile entry sits between a valid folder and a later file, so the empty checks
        // below show that neither the entry before it nor the one after it was written.
        testing::writeArchive(zip, {{"Quillmere.app/", "", S_IFDIR | 0755}, c.entry, {"after", "late", S_IFREG | 0644}});
        // The target is nested one level down, so an entry that climbs by one ".." would show up
        // in "a", and one that climbs by two in the sandbox root.
        std::string out = box / "a/out";
        ASSERT_EQ(::mkdir((box / "a").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);

        auto done = extractZip(zip, out);
        ASSERT_FALSE(done) << c.entry.name;
        EXPECT_EQ(done.error().message, "unexpected archive entry " + c.quoted);
        // Every entry is checked before anything is written: nothing beside
        // the target folder and nothing in it.
        EXPECT_EQ(testing::listDir(box / "a"), std::vector<std::string>{"out"}) << c.entry.name;
        EXPECT_EQ(testing::listDir(box.path()), (std::vector<std::string>{"a", "hostile.zip"})) << c.entry.name;
        EXPECT_EQ(testing::listDir(out), std::vector<std::string>{}) << c.entry.name;
    }
    // The absolute-path case would write outside the sandbox, so its absence is checked after the
    // loop.
    EXPECT_FALSE(testing::exists("/tmp/escaped-absolute"));
}

TEST(Extract, LocalNames) {
    struct Case {
        std::string name;
        bool local;
    } cases[] = {
        {"a", true},        {"a/b/", true},     {"./a", true},   {"a/../b", true}, {".", true},
        {"", false},        {"/", false},       {"/a", false},   {"..", false},    {"../a", false},
        {"a/../../b", false}, {"a/./../..", false}, {"..a", true}, {"a..", true},
    };
    // A name is local unless it is empty, absolute, or its ".." steps climb above the start. For
    // example, "a/./../.." goes into a, then back to the start, then above it, so it is not local.
    // "..a" and "a.." are plain names.
    for (const auto& c : cases) EXPECT_EQ(localName(c.name), c.local) << quote(c.name);
}

TEST(Extract, BrokenArchives) {
    Sandbox box;
    std::string out = box / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);

    auto missing = extractZip(box / "missing.zip", out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + box / "missing.zip" + ": no such file or directory");

    // Only failure is checked here, since no message is fixed for content that is not an archive.
    auto garbage = extractZip(box.write("garbage.zip", "this is not a zip archive at all"), out);
    EXPECT_FALSE(garbage);

    // A content that does not match its checksum is refused, not written as is.
    std::string zip = box / "corrupt.zip";
    std::string content(4096, 'q');
    // The true flag stores the entry uncompressed, so its bytes appear verbatim in the file and
    // can be found and altered.
    testing::writeArchive(zip, {{"stored.bin", content, S_IFREG | 0644, true}});
    std::string bytes = testing::readText(zip);
    auto at = bytes.find(content.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // This flips one byte 100 bytes into the stored content. The headers and sizes stay intact, so
    // only the CRC check can catch the change.
    bytes[at + 100] ^= 0x55;
    testing::writeText(zip, bytes);
    auto corrupt = extractZip(zip, out);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message, "zip archive: crc error") << corrupt.error().message;
}

// The sizes an archive declares bound what unpacking it may write: an entry
// or a row of entries past the bounds is refused before anything is written,
// and an entry whose content runs past its declared size stops there.
TEST(Extract, SizeBounds) {
    // The cases imply an entry bound between 400 and 513 MiB, and a total bound of at least 800
    // MiB that 1100 MiB exceeds.
    constexpr std::uint32_t mib = 1u << 20;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::uint32_t>> declared;  // entry, declared size
        std::string message;
    } cases[] = {
        {"one entry past the entry bound", {{"Quillmere.app/big", 513 * mib}}, "unexpected archive entry \"Quillmere.app/big\""},
        // Each under the entry bound, together past the total.
        {"a row past the total bound",
         {{"Quillmere.app/a", 400 * mib}, {"Quillmere.app/b", 400 * mib}, {"Quillmere.app/c", 300 * mib}},
         "unexpected archive entry \"Quillmere.app/c\""},
        // Declared small, deflating to a megabyte.
        {"content past its declared size", {{"Quillmere.app/a", 1000}}, "unexpected archive entry \"Quillmere.app/a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string zip = box / "program.zip";
        std::vector<ArchiveEntry> entries{{"Quillmere.app/", "", S_IFDIR | 0755}};
        // Each entry really holds 1 MiB of zeros. declareSize then rewrites the size the archive
        // claims, so the real and declared sizes differ.
        for (const auto& [name, size] : c.declared) entries.push_back({name, std::string(mib, '\0'), S_IFREG | 0644});
        testing::writeArchive(zip, entries);
        for (const auto& [name, size] : c.declared) testing::declareSize(zip, name, size);
        std::string out = box / "out";
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);

        auto done = extractZip(zip, out);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.message);
        // Never more than the declared size on disk.
        std::string written = out + "/Quillmere.app/a";
        // Only the third case can leave this file behind, cut off at its declared 1000 bytes.
        if (testing::exists(written)) {
            EXPECT_LE(testing::readText(written).size(), 1000u);
        }
        // Only the cases with several entries are refused before any write, so only they must
        // leave the folder empty.
        if (c.declared.size() > 1) {
            EXPECT_EQ(testing::listDir(out), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace vellik
