/*
 * Checks the error helpers and the digest. A wrapped error keeps the tag or HTTP status of its
 * cause while taking a new message. pathless strips the path from an open failure's text, also
 * inside a wrapped message. quote escapes text into a quoted literal, and a digest built from
 * pieces equals the one-shot digest of the whole.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/digest.h"
#include "common/error.h"
#include "common/files.h"

namespace vellik {
namespace {

// Its text equals that of a plain error below, which still does not match this tag: is() goes by
// the tag, not by the words.
const ErrorTag errExample{"example happened"};

TEST(Error, IdentitySurvivesWrapping) {
    Error named = wrap("The thing failed: example happened", makeError(errExample));
    EXPECT_TRUE(is(named, errExample));
    EXPECT_EQ(named.message, "The thing failed: example happened");
    EXPECT_FALSE(is(makeError("example happened"), errExample));

    Error status = wrap("upload: status 401", statusError(401));
    EXPECT_TRUE(hasStatus(status, 401));
    EXPECT_FALSE(hasStatus(status, 403));
    EXPECT_EQ(statusError(403).message, "status 403");
}

TEST(Error, PathlessDropsThePathAndKeepsTheCause) {
    auto missing = readFile("/nonexistent/folder/file", 1024);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open /nonexistent/folder/file: no such file or directory");
    Error bare = pathless(missing.error());
    EXPECT_EQ(bare.message, "open: no such file or directory");
    EXPECT_TRUE(notExist(bare));

    Error wrapped = wrap("The selected game folder is unavailable: " + missing.error().message, missing.error());
    EXPECT_EQ(pathless(wrapped).message, "The selected game folder is unavailable: open: no such file or directory");

    Error plain = makeError("status 500");
    EXPECT_EQ(pathless(plain).message, "status 500");
}

TEST(Error, Quote) {
    EXPECT_EQ(quote("x"), "\"x\"");
    EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Digest, KnownValues) {
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, InPiecesIsTheDigestOfTheWhole) {
    std::string text;
    // Multiplying by 7, an odd number, and wrapping to a byte makes each byte value appear once in
    // every run of 256; for example, i = 37 gives 259, stored as 3.
    for (int i = 0; i < 3000; ++i) text += static_cast<char>(i * 7);
    // Where the text is cut: nowhere, into empty pieces, across SHA-256's 64-byte blocks.
    const std::vector<std::vector<size_t>> cuts = {{}, {0, 0}, {1}, {63, 64, 65}, {100, 1000, 2999}, {3000}};
    for (const auto& at : cuts) {
        PieceDigest sum;
        size_t from = 0;
        for (size_t cut : at) {
            // Cuts must not decrease, or cut - from wraps around. With {63, 64, 65} the pieces are
            // bytes 0–62, 63, 64, and then 65 onward in the add after the loop.
            sum.add(std::string_view(text).substr(from, cut - from));
            from = cut;
        }
        sum.add(std::string_view(text).substr(from));
        EXPECT_EQ(sum.finish(), digest(text)) << at.size() << " cuts";
    }
    // A digest given no piece at all must still finish to the empty text's value.
    EXPECT_EQ(PieceDigest().finish(), digest(""));
}

}  // namespace
}  // namespace vellik
