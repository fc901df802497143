// gzip compression of upload bodies: small bodies in one go, large ones in
// pieces on several threads that must still form a single gzip member which
// any reader decompresses whole and which is no larger than gzip -6 makes.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/compress.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

// JSON-like text: repeated keys, varying numbers and item links.
std::string savelike(size_t size) {
    std::mt19937 rng(7);
    std::string out = "{\"characters\":{";
    while (out.size() < size) {
        out += "\"Name" + std::to_string(rng() % 100000) + " - Realm\":{\"level\":" + std::to_string(rng() % 60) +
               ",\"money\":" + std::to_string(rng()) + ",\"bags\":[\"|cff1eff00|Hitem:" + std::to_string(rng() % 220000) +
               "::::|h[Linen Cloth]|h|r\"]},";
    }
    out += "}}";
    return out;
}

std::string noise(size_t size) {
    std::mt19937_64 rng(11);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// The bytes of the first gzip member and how much of the input it spans.
std::string firstMember(const std::string& gz, size_t expected, size_t& used) {
    auto* d = libdeflate_alloc_decompressor();
    std::string out(expected, '\0');
    size_t got = 0;
    used = 0;
    auto rc = libdeflate_gzip_decompress_ex(d, gz.data(), gz.size(), out.data(), out.size(), &used, &got);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
    out.resize(got);
    return out;
}

TEST(Compress, OneMemberThatDecompressesToTheInput) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"empty", ""},
        {"small", savelike(10000)},
        {"large text", savelike(9u << 20)},
        {"large noise (stored blocks)", noise(5u << 20)},
        {"text then noise", savelike(3u << 20) + noise(3u << 20)},
    };
    Sandbox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string gz = compress(c.raw);
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name, no flags
        size_t used = 0;
        EXPECT_TRUE(firstMember(gz, c.raw.size(), used) == c.raw);
        EXPECT_EQ(used, gz.size()) << "the first member must span the whole body";
        // The real gzip tool agrees, checksum and length included.
        std::string file = box.write("body.gz", gz);
        auto test = testing::runProcess({"gzip", "-t", file});
        EXPECT_EQ(test.status, 0) << test.err;
    }
}

// A body given in parts (a save's text with a few bytes around it) is
// compressed as the parts joined would be, whatever their sizes.
TEST(Compress, PartsAsIfJoined) {
    const std::string text = savelike(7u << 20), tail = "}]}";
    const std::string head = "{\"format\":1,\"install\":\"a\",\"saves\":[{\"data\":";
    struct Case {
        const char* name;
        std::vector<std::string_view> parts;
    };
    const std::string_view whole(text);
    const Case cases[] = {
        {"small body around a small text", {head, whole.substr(0, 5000), tail}},
        {"large text framed", {head, whole, tail}},
        {"empty parts among them", {"", head, "", whole, "", tail, ""}},
        {"two large halves", {whole.substr(0, 3u << 20), whole.substr(3u << 20)}},
        {"a large part and a part just under a piece", {whole.substr(0, 5u << 20), whole.substr(5u << 20, 1u << 20)}},
        {"nothing at all", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        for (auto part : c.parts) joined += part;
        std::string gz = compress(c.parts);
        size_t used = 0;
        EXPECT_TRUE(firstMember(gz, joined.size(), used) == joined);
        EXPECT_EQ(used, gz.size());
        // No larger than the joined body's own compression, but for the few
        // bytes each extra piece costs.
        EXPECT_LE(gz.size(), compress(joined).size() + 64 * c.parts.size());
    }
}

TEST(Compress, LargeBodyNoLargerThanGzip6) {
    Sandbox box;
    std::string raw = savelike(12u << 20);
    std::string file = box.write("body.json", raw);
    auto gzip = testing::runProcess({"gzip", "-6", "-c", file});
    ASSERT_EQ(gzip.status, 0) << gzip.err;
    EXPECT_LE(compress(raw).size(), gzip.out.size());
}

}  // namespace
}  // namespace vellik
