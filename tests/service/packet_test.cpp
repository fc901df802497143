#include "service/packet.h"

#include <gtest/gtest.h>

#include "paint.h"
#include "service/screenshots.h"

namespace vellik {
namespace {

using testing::packetBytes;

TEST(PublicPath, Table) {
    struct Case {
        std::string path;
        bool public_;
    };
    const Case cases[] = {
        {"/", true},
        {"/npc=1234/quest?x=1#top", true},
        {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", true},   // é, €, an emoji
        {"", false},
        {"npc=1", false},
        {"//evil.example/x", false},
        {"/a\\b", false},
        {"/a\nb", false},
        {"/a\tb", false},
        {std::string("/a\0b", 4), false},
        {"/a\x7f", false},
        {"/a\xc2\x85", false},          // U+0085, a C1 control
        {"/a\xc2\xa0", true},           // U+00A0 is no control
        {"/a\xff", false},              // not UTF-8
        {"/a\xc3", false},              // cut short
        {"/a\xc0\xaf", false},          // overlong "/"
        {"/a\xed\xa0\x80", false},      // a surrogate
        {"/a\xf4\x90\x80\x80", false},  // past U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(publicPath(c.path), c.public_) << ::testing::PrintToString(c.path);
}

TEST(DecodePacket, FieldsAreBigEndian) {
    auto packet = decodePacket(packetBytes(0x01020304, 0xfffffffe, "/item=19019"));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->session, 0x01020304u);
    EXPECT_EQ(packet->sequence, 0xfffffffeu);
    EXPECT_EQ(packet->path, "/item=19019");
}

TEST(DecodePacket, RefusesBadChecksumsAndPaths) {
    std::string good = packetBytes(7, 8, "/x");
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x10);
        // The magic is checked while reading the strip; everything else by the sum.
        if (i >= 4) {
            EXPECT_FALSE(decodePacket(bad)) << "byte " << i;
        }
    }
    EXPECT_FALSE(decodePacket(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(decodePacket(""));
    EXPECT_FALSE(decodePacket(packetBytes(7, 8, "//x")));
    EXPECT_FALSE(decodePacket(packetBytes(7, 8, "")));
}

// Hand-computed positions: 8-pixel cells at 768 rows, 16 at 1536, 11.25 at
// 1080; the 122-cell strip centred and its first column skipped.
TEST(StripGeometry, CellsAndColumns) {
    struct Case {
        int width, height;
        double cell;
        int first, last;   // x of data columns 0 and 119
    };
    const Case cases[] = {
        {1366, 768, 8, 207, 1159},     // left 203
        {2048, 1536, 16, 72, 1976},    // left 64
        {1921, 1080, 11.25, 291, 1629},   // left 285.5
        {100, 768, 8, -1, -1},         // a narrow picture: the strip's ends fall outside
    };
    for (const Case& c : cases) {
        StripGeometry strip = stripGeometry(c.width, c.height);
        EXPECT_DOUBLE_EQ(strip.cell, c.cell);
        EXPECT_EQ(strip.columns[0], c.first) << c.width << "x" << c.height;
        EXPECT_EQ(strip.columns[119], c.last) << c.width << "x" << c.height;
    }
    // Sample rows run from the cell's middle, truncated.
    StripGeometry strip = stripGeometry(1921, 1080);
    EXPECT_EQ(sampleRow(strip, 10, 0), 15);   // 10 + 5.625
    EXPECT_EQ(sampleRow(strip, 10, 2), 38);   // 10 + 28.125
}

TEST(LookupAddress, Table) {
    struct Case {
        std::string path;
        std::string address;   // empty: refused
    };
    const Case cases[] = {
        {"/npc=1234", "https://ambrel.example/npc=1234"},
        {"/search?q=a b", "https://ambrel.example/search?q=a%20b"},
        {"/caf\xc3\xa9", "https://ambrel.example/caf%C3%A9"},
        {"/a%2Fb", "https://ambrel.example/a%2Fb"},
        {"/a#b#c", "https://ambrel.example/a#b%23c"},
        {"/x/../y", "https://ambrel.example/x/../y"},
        {"/a%zz", ""},
        {"/a%4", ""},
    };
    for (const Case& c : cases) {
        auto address = lookupAddress("https://ambrel.example", c.path);
        if (c.address.empty()) {
            EXPECT_FALSE(address) << c.path;
        } else {
            ASSERT_TRUE(address) << c.path << ": " << address.error().message;
            EXPECT_EQ(*address, c.address);
        }
    }
}

}  // namespace
}  // namespace vellik
