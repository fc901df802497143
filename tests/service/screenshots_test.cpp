/*
 * Tests finding lookup packets in screenshots and the scan that opens them. Each picture is
 * painted with paint.h's strip, encoded as PNG or JPEG at several sizes and forms, and handed to
 * readPacket. Its result holds an error when the picture cannot be read completely; otherwise it
 * holds an optional packet, empty when no strip with a valid checksum is found. The Scan fixture
 * runs LookupRequests::open over real folders with a fake xdg-open first on a hermetic PATH, then
 * checks the arguments the browser received, which files remain, the read and unread lists, and
 * the log in the state folder.
 */
#include "service/screenshots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "state/state.h"
#include "paint.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Canvas;
using testing::encodeJPEG;
using testing::encodePNG;
using testing::packetBytes;
using testing::paintStrip;
using testing::PngForm;
using testing::Sandbox;

// libjpeg's default quality, which game screenshots are usually saved near.
constexpr int usualQuality = 75;

enum class Kind { png, jpeg };

// top is the strip's top edge in pixels and may be fractional; form is used only by the PNG
// encoder.
struct PictureCase {
    const char* name;
    Kind kind;
    int width;
    int height;
    double top;
    PngForm form = {};
};

// flip is the bit index paintStrip inverts, -1 for none; JPEGs always use usualQuality and ignore
// c.form.
std::string picture(const PictureCase& c, const std::string& bytes, long flip = -1) {
    Canvas canvas(c.width, c.height);
    paintStrip(canvas, bytes, c.top, flip);
    return c.kind == Kind::png ? encodePNG(canvas, c.form) : encodeJPEG(canvas, usualQuality);
}

// Odd widths put the centred strip's edges mid-pixel, and 1080 rows give 11.25-pixel cells (1080 *
// 8 / 768). Together with fractional tops, this means cell edges fall between pixels.
const PictureCase pictureCases[] = {
    {"png768", Kind::png, 1366, 768, 0},
    {"png1536OddWidth", Kind::png, 2047, 1536, 40},
    {"png1080FractionalCellsLower", Kind::png, 1921, 1080, 517.5},
    {"pngAlpha", Kind::png, 1024, 768, 100, {.alpha = true}},
    {"png16Bit", Kind::png, 1366, 768, 300, {.alpha = true, .depth = 16}},
    {"pngGray", Kind::png, 1367, 768, 5, {.gray = true}},
    {"pngInterlacedNearBottom", Kind::png, 1366, 768, 740, {.interlaced = true}},
    {"jpeg1080", Kind::jpeg, 1920, 1080, 0},
    {"jpeg768OddWidthLower", Kind::jpeg, 1365, 768, 700},
    {"jpeg1536", Kind::jpeg, 2049, 1536, 900.25},
};

// Each case runs under its own name through the lambda passed to INSTANTIATE_TEST_SUITE_P, so
// names must be valid test identifiers.
class Pictures : public ::testing::TestWithParam<PictureCase> {};

// The path carries the case name and a two-byte UTF-8 character, so each case has a different
// length and the decoded path must keep the raw bytes.
TEST_P(Pictures, PacketIsFound) {
    const PictureCase& c = GetParam();
    Sandbox box;
    std::string path = std::string("/quest=") + c.name + "/caf\xc3\xa9?x=1";
    std::string file = box.write(c.kind == Kind::png ? "shot.png" : "shot.jpg", picture(c, packetBytes(0xdeadbeef, 42, path)));
    auto packet = readPacket(file);
    ASSERT_TRUE(packet) << packet.error().message;
    ASSERT_TRUE(*packet);
    EXPECT_EQ(**packet, (LookupPacket{0xdeadbeef, 42, path}));
}

// Bit 163 is in byte 20, which is path byte 6 after the 14 header bytes; in the strip it lies in
// row 1, column 43 (163 = 120 + 43). The file has no extension, so the reader must tell the format
// from the content.
TEST_P(Pictures, FlippedCellFailsTheChecksum) {
    const PictureCase& c = GetParam();
    Sandbox box;
    // A bit in the path, far from the magic.
    std::string file = box.write("shot", picture(c, packetBytes(1, 2, "/npc=448/hogger"), 8 * 20 + 3));
    auto packet = readPacket(file);
    ASSERT_TRUE(packet) << packet.error().message;
    // The picture decodes without error, but the Adler-32 no longer matches, so no packet is
    // returned.
    EXPECT_FALSE(*packet);
}

INSTANTIATE_TEST_SUITE_P(Screenshots, Pictures, ::testing::ValuesIn(pictureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Premultiplied alpha: cells painted white but fully transparent read as 0,
// so only the opaque ones form the packet.
TEST(ReadPacket, TransparentWhiteReadsDark) {
    Sandbox box;
    Canvas canvas(1366, 768);
    testing::Ink ink;
    // The zero cells get full white colour with alpha 0; a reader that did not weight colour by
    // alpha would see them exactly like the one cells.
    ink.zero[0] = ink.zero[1] = ink.zero[2] = 0xffff;
    ink.zero[3] = 0;
    std::string bytes = packetBytes(5, 6, "/alpha");
    paintStrip(canvas, bytes, 64, -1, ink);
    auto packet = readPacket(box.write("a.png", encodePNG(canvas, {.alpha = true})));
    ASSERT_TRUE(packet) << packet.error().message;
    ASSERT_TRUE(*packet);
    EXPECT_EQ((*packet)->path, "/alpha");
}

// The busy background alone is read without error and yields no packet.
TEST(ReadPacket, PictureWithoutPacket) {
    Sandbox box;
    auto packet = readPacket(box.write("plain.jpg", encodeJPEG(Canvas(800, 600), usualQuality)));
    ASSERT_TRUE(packet) << packet.error().message;
    EXPECT_FALSE(*packet);
}

// Pictures cut short, as while the game still writes them, fail even when
// the strip itself was complete; data after the end is no fault.
TEST(ReadPacket, IncompletePicturesAreErrors) {
    Sandbox box;
    std::string bytes = packetBytes(1, 1, "/npc=1");
    // The top strip lies in the first rows the decoder reaches; the bottom one starts at row 740,
    // near the end of the pixel data.
    PictureCase top{"top", Kind::png, 1366, 768, 0};
    PictureCase bottom{"bottom", Kind::png, 1366, 768, 740};
    std::string pngTop = picture(top, bytes);
    std::string pngBottom = picture(bottom, bytes);
    top.kind = bottom.kind = Kind::jpeg;
    std::string jpegTop = picture(top, bytes);
    std::string jpegBottom = picture(bottom, bytes);

    struct Case {
        const char* name;
        std::string content;
        bool complete;
    };
    // A PNG's last 12 bytes are the IEND chunk (length, type, CRC), and a JPEG's last 2 are its
    // end-of-image marker. Cutting them away leaves the strip intact, yet the picture must still
    // be an error.
    const Case cases[] = {
        {"png without its end chunk", pngTop.substr(0, pngTop.size() - 12), false},
        {"png without the end chunk's checksum", pngTop.substr(0, pngTop.size() - 2), false},
        {"png cut in its pixel data", pngTop.substr(0, pngTop.size() / 2), false},
        {"png cut before the strip", pngBottom.substr(0, pngBottom.size() * 3 / 4), false},
        {"png signature only", pngTop.substr(0, 8), false},
        {"png with data after the end", pngTop + "trailing", true},
        {"jpeg without its end marker", jpegTop.substr(0, jpegTop.size() - 2), false},
        {"jpeg cut in its pixel data", jpegTop.substr(0, jpegTop.size() / 2), false},
        {"jpeg cut before the strip", jpegBottom.substr(0, jpegBottom.size() * 3 / 4), false},
        {"jpeg with data after the end", jpegTop + "trailing", true},
        {"empty file", "", false},
        {"no picture", "Quillmere screenshot notes\n", false},
    };
    for (const Case& c : cases) {
        auto packet = readPacket(box.write("shot", c.content));
        if (c.complete) {
            ASSERT_TRUE(packet) << c.name << ": " << packet.error().message;
            EXPECT_TRUE(*packet) << c.name;
        } else {
            EXPECT_FALSE(packet) << c.name;
        }
    }
    // A missing file is an error, not an empty result.
    EXPECT_FALSE(readPacket(box / "missing.png"));
}

// Only the header of a huge picture: it is judged by its size and never decoded.
std::string pngHeaderOnly(png_uint_32 width, png_uint_32 height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encoding failed");
    // This raises libpng's per-side limit, whose default of 1,000,000 would stop the writer from
    // accepting the 1000001-wide header.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Only the signature and the header chunk are written; no pixel data or end chunk follows.
    png_write_info(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// 12000x9000 is 108,000,000 pixels and 1000001x2 is one column past a million, so both are judged
// by size alone and yield no packet. 10000x8000, at 80,000,000 pixels, is decoded and fails as
// truncated.
TEST(ReadPacket, HugePicturesAreNotDecoded) {
    Sandbox box;
    for (auto [width, height] : {std::pair<png_uint_32, png_uint_32>{12000, 9000}, {1000001, 2}}) {
        auto packet = readPacket(box.write("huge.png", pngHeaderOnly(width, height)));
        ASSERT_TRUE(packet) << width << "x" << height << ": " << packet.error().message;
        EXPECT_FALSE(*packet);
    }
    // Within the limit, the same header is read as the incomplete picture it is.
    EXPECT_FALSE(readPacket(box.write("big.png", pngHeaderOnly(10000, 8000))));
}

// _retail_ has no folder on disk and gets "Screenshots"; _classic_era_ exists as "screenshots" and
// keeps that spelling.
TEST(ScreenshotFolders, OnePerClientAsSpelledOnDisk) {
    Sandbox box;
    std::filesystem::create_directories(box / "wow/_classic_era_/screenshots");
    std::vector<Install> installs = {{box / "wow", "_retail_", "11.2.5", "110205"},
                                     {box / "wow", "_classic_era_", "1.15.7", "11507"}};
    EXPECT_EQ(screenshotFolders(installs),
              (std::vector<std::string>{box / "wow/_retail_/Screenshots", box / "wow/_classic_era_/screenshots"}));
}

// The scan against real folders, with a stand-in xdg-open first on PATH
// that records its arguments.
class Scan : public ::testing::Test {
protected:
    // The fake xdg-open appends "argument count|first argument" to browser.log and exits with the
    // number in browser.status, or 0 when that file is absent.
    void SetUp() override {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(box / "state");
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = *opened;
        std::filesystem::create_directories(box / "bin");
        testing::fakeProgram(box / "bin", "xdg-open",
                             "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + box / "browser.log" + "'\n"
                             "exit \"$(cat '" + box / "browser.status" + "' 2>/dev/null || echo 0)\"\n");
        // Pictures older than this moment are skipped; setAge(old, 3600) places a file well before
        // it.
        lookups.since = std::chrono::system_clock::now() - std::chrono::seconds(2);
    }

    std::string shot(const std::string& name, std::uint32_t session, std::uint32_t sequence, const std::string& path) {
        // Names ending in "png" or "PNG" get PNG bytes and all others JPEG, whatever the
        // extension, so notes.txt holds a real JPEG.
        PictureCase c{"", name.ends_with("png") || name.ends_with("PNG") ? Kind::png : Kind::jpeg, 1366, 768, 200};
        return box.write("_retail_/Screenshots/" + name, picture(c, packetBytes(session, sequence, path)));
    }
    // The addresses the browser was asked to open.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        if (!testing::exists(box / "browser.log")) return lines;
        std::istringstream in(testing::readText(box / "browser.log"));
        for (std::string line; std::getline(in, line);) {
            // Each recorded line must show exactly one argument; the "1|" prefix is then cut off.
            EXPECT_TRUE(line.starts_with("1|")) << "xdg-open takes one argument: " << line;
            lines.push_back(line.substr(2));
        }
        return lines;
    }
    // The missing folder comes first, so a scan must go on past a folder that does not exist.
    void scan() { lookups.open(state, origin, {box / "missing/Screenshots", folder}); }

    Sandbox box;
    std::string folder = box / "_retail_/Screenshots";
    std::string origin = "http://127.0.0.1:9";
    testing::ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    State state;
    LookupRequests lookups;
};

TEST_F(Scan, OpensEachRequestOnceAndRemovesThePictures) {
    // first and again share session 7 and sequence 1 as well as the path, so only one browser call
    // is expected.
    std::string first = shot("WoWScrnShot_1.jpg", 7, 1, "/npc=448");
    std::string again = shot("WoWScrnShot_2.png", 7, 1, "/npc=448");
    std::string second = shot("WoWScrnShot_3.PNG", 7, 2, "/item=19019");
    scan();
    EXPECT_EQ(opened(), (std::vector<std::string>{origin + "/npc=448", origin + "/item=19019"}));
    // Every picture that held a packet is removed, including the duplicate that opened nothing.
    for (const auto& file : {first, again, second}) EXPECT_FALSE(testing::exists(file)) << file;
    EXPECT_TRUE(lookups.unread.empty());
    std::string log = testing::readText(box / "state/uploader.log");
    EXPECT_NE(log.find(" lookup result=opened path=/npc=448\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" lookup result=opened path=/item=19019\n"), std::string::npos) << log;

    // The same request in a later picture still opens nothing.
    std::string later = shot("WoWScrnShot_4.jpg", 7, 2, "/item=19019");
    scan();
    EXPECT_EQ(opened().size(), 2u);
    EXPECT_FALSE(testing::exists(later));
}

// An old picture, a non-picture file, a folder named like a picture and a symlink to a picture are
// all passed over. They are neither read nor listed as unread, and nothing they point to is
// removed.
TEST_F(Scan, SkipsOldPicturesAndOtherFiles) {
    std::string old = shot("old.jpg", 1, 1, "/old");
    testing::setAge(old, 3600);
    std::string text = shot("notes.txt", 1, 2, "/text");
    std::filesystem::create_directories(folder + "/folder.png");
    std::string outside = box.write("elsewhere.png", picture({"", Kind::png, 1366, 768, 0}, packetBytes(1, 3, "/link")));
    std::filesystem::create_symlink(outside, folder + "/link.png");
    scan();
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(testing::exists(old));
    EXPECT_TRUE(testing::exists(text));
    EXPECT_TRUE(testing::exists(outside));
    EXPECT_TRUE(lookups.read.empty());
    EXPECT_TRUE(lookups.unread.empty());
}

// Each path is one that publicPath refuses. The pictures stay on disk but join lookups.read, so a
// later scan does not decode them again.
TEST_F(Scan, UnsafePathsAreNotOpened) {
    const std::string paths[] = {"//evil.example/x", "/a\\b", "/a\nb", "/\xff\xfe"};
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(paths); ++i) files.push_back(shot("bad" + std::to_string(i) + ".png", 3, i, paths[i]));
    // A flipped cell looks the same from outside: no packet.
    Canvas canvas(1366, 768);
    // Bit 130 lies in strip row 1, column 10; its picture decodes but fails the checksum.
    paintStrip(canvas, packetBytes(3, 9, "/npc=1"), 10, 130);
    files.push_back(box.write("_retail_/Screenshots/flipped.png", encodePNG(canvas)));
    scan();
    EXPECT_TRUE(opened().empty());
    for (const auto& file : files) {
        EXPECT_TRUE(testing::exists(file)) << file;
        EXPECT_TRUE(lookups.read.contains(file)) << file;
    }
    // Read once: a later scan does not decode them again.
    std::filesystem::remove(files[0]);
    // files[0] now holds text that would be an error if read; unread stays empty because the name
    // is already in lookups.read.
    testing::writeText(files[0], "no longer a picture");
    scan();
    EXPECT_TRUE(lookups.unread.empty());
}

TEST_F(Scan, PictureStillBeingWrittenIsRetried) {
    Canvas canvas(1366, 768);
    paintStrip(canvas, packetBytes(4, 1, "/quest=783"), 700);
    std::string whole = encodePNG(canvas);
    // A third of the PNG is a read error; the file is kept and listed as unread so a later scan
    // tries it again.
    std::string file = box.write("_retail_/Screenshots/WoWScrnShot_5.png", whole.substr(0, whole.size() / 3));
    // A JPEG start marker followed by garbage never decodes, so it stays in unread after every
    // scan.
    std::string broken = box.write("_retail_/Screenshots/broken.jpg", "\xff\xd8\xff garbage");
    scan();
    EXPECT_EQ(lookups.unread, (std::vector<std::string>{file, broken}));
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(testing::exists(file));

    testing::writeText(file, whole);
    scan();
    EXPECT_EQ(opened(), (std::vector<std::string>{origin + "/quest=783"}));
    EXPECT_FALSE(testing::exists(file));
    // The damaged one stays listed at every scan.
    EXPECT_EQ(lookups.unread, (std::vector<std::string>{broken}));
    scan();
    EXPECT_EQ(lookups.unread, (std::vector<std::string>{broken}));
    EXPECT_EQ(opened().size(), 1u);
}

TEST_F(Scan, BrowserFailureIsLoggedAndNotRetried) {
    // The fake browser now exits with status 3, which the scan logs as a failure.
    testing::writeText(box / "browser.status", "3");
    std::string file = shot("a.jpg", 8, 1, "/npc=9");
    scan();
    EXPECT_EQ(opened().size(), 1u);
    // The picture is removed even though opening failed.
    EXPECT_FALSE(testing::exists(file));
    std::string log = testing::readText(box / "state/uploader.log");
    EXPECT_NE(log.find(" lookup result=failed path=/npc=9: "), std::string::npos) << log;
    EXPECT_EQ(log.find("result=opened"), std::string::npos) << log;

    // The same session and sequence in a new picture does not call the browser again.
    shot("b.jpg", 8, 1, "/npc=9");
    scan();
    EXPECT_EQ(opened().size(), 1u);
}

TEST_F(Scan, BadEscapeIsLoggedWithoutOpening) {
    // The path passes publicPath, but its trailing "%" is an incomplete escape, so lookupAddress
    // refuses it and only a failure is logged.
    shot("a.png", 9, 1, "/search?q=100%");
    scan();
    EXPECT_TRUE(opened().empty());
    std::string log = testing::readText(box / "state/uploader.log");
    EXPECT_NE(log.find(" lookup result=failed path=/search?q=100%: invalid URL escape"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellik
