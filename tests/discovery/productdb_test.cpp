/*
 * Tests the reader of the Battle.net product database, a protobuf message read straight from its
 * bytes. Each test writes a schema and a text-format message into a Sandbox and runs protoc
 * --encode, so the input bytes are exactly what protoc produces. productInstalls keeps the entries
 * whose product code the contract's clients name and returns their normalized install paths.
 * fields returns views of one field number's length-delimited values. battleNetInstalls reads a
 * file and uses the contract set through ScopedContract.
 */
#include <gtest/gtest.h>

#include "discovery/productdb.h"
#include "game_folder.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedContract;
using Paths = std::vector<std::string>;

// A schema of the launcher's database, reduced to the fields read plus a few
// others of every wire type that the walk must step over.
constexpr const char* schema = R"(syntax = "proto3";
message Settings {
  repeated string install_path = 1;
  string play_region = 2;
  int32 shortcut = 3;
}
message ProductState {
  bool installed = 1;
  string current_version_str = 7;
}
message ProductInstall {
  string uid = 1;
  repeated string product_code = 2;
  repeated Settings settings = 3;
  ProductState cached_product_state = 4;
  fixed64 stamp = 6;
  fixed32 flags = 7;
  sint64 priority = 8;
  double progress = 9;
}
message Database {
  repeated ProductInstall product_installs = 1;
  repeated string active_processes = 3;
}
)";

// Encodes a message given in the protobuf text format with protoc.
std::string encode(const Sandbox& box, const std::string& type, const std::string& text,
                   const std::string& schemaText = schema) {
    // The schema goes in its own folder, which is named as --proto_path so protoc resolves
    // db.proto there. The message text is fed on stdin from input.txt.
    box.write("schema/db.proto", schemaText);
    std::string input = box.write("input.txt", text);
    auto result = testing::runProcess({"protoc", "--proto_path=" + box / "schema", "--encode=" + type, "db.proto"},
                                      {.stdinPath = input});
    // EXPECT_EQ does not stop the test, so after a protoc failure the caller still receives
    // whatever protoc wrote to stdout.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Eight product_installs entries, each probing one rule: path shapes, a code of another product, a
// repeated code, upper case, no code, no settings and a relative path. The first entry's extra
// fields of every wire type must be stepped over.
constexpr const char* database = R"(
product_installs {
  uid: "wow" product_code: "wow"
  settings { install_path: "/Applications/World of Warcraft/" play_region: "eu" shortcut: -1 }
  cached_product_state { installed: true current_version_str: "11.2.0.62213" }
  stamp: 1700000000000 flags: 7 priority: -300 progress: 0.5
}
product_installs { uid: "pro" product_code: "pro" settings { install_path: "/Applications/Other Game" } }
product_installs {
  uid: "wow_classic_era" product_code: "wow_classic_era"
  settings { install_path: "/Games//Classic/./World of Warcraft" install_path: "" install_path: "/Second/Path" }
  settings { install_path: "/Volumes/Big/World of Warcraft/_classic_era_/.." }
}
product_installs { uid: "twice" product_code: "wow" product_code: "wow" settings { install_path: "/Twice" } }
product_installs { uid: "case" product_code: "WOW" settings { install_path: "/Upper" } }
product_installs { uid: "none" settings { install_path: "/No Code" } }
product_installs { uid: "bare" product_code: "wow" }
product_installs { uid: "relative" product_code: "wow" settings { install_path: "Games/./wow/" } }
active_processes: "Battle.net"
)";

// These paths come from the wow and wow_classic_era entries in order. A trailing slash, a doubled
// slash and a . segment are removed, and _classic_era_/.. folds back to its parent. The empty path
// is dropped and the relative path stays relative. The pro, WOW, no-code and twice entries
// contribute none.
const Paths allPaths = {"/Applications/World of Warcraft", "/Games/Classic/World of Warcraft", "/Second/Path",
                        "/Volumes/Big/World of Warcraft", "Games/wow"};

TEST(ProductDB, EncodedDatabase) {
    Sandbox box;
    std::string db = encode(box, "Database", database);
    ASSERT_FALSE(db.empty());
    EXPECT_EQ(productInstalls(db, testing::usualContract()), allPaths);
    // A contract naming only wow_classic_era keeps just the third entry's three paths. An empty
    // contract or empty bytes give nothing.
    EXPECT_EQ(productInstalls(db, {testing::contractClient("wow_classic_era", "_classic_era_", {"1.15."})}),
              (Paths{"/Games/Classic/World of Warcraft", "/Second/Path", "/Volumes/Big/World of Warcraft"}));
    EXPECT_TRUE(productInstalls(db, {}).empty());
    EXPECT_TRUE(productInstalls("", testing::usualContract()).empty());

    std::string file = box.write("product.db", db);
    {
        // Inside this block battleNetInstalls takes its clients from the scoped contract. A
        // missing file or a directory in place of a file gives an empty list.
        ScopedContract contract(testing::usualContract());
        EXPECT_EQ(battleNetInstalls(file), allPaths);
        EXPECT_TRUE(battleNetInstalls(box / "missing.db").empty());
        EXPECT_TRUE(battleNetInstalls(box.path()).empty());
    }
    // No contract read yet: nothing, whatever the file holds.
    EXPECT_TRUE(battleNetInstalls(file).empty());
}

// Cut anywhere, the file yields exactly the entries that end before the cut.
TEST(ProductDB, TruncatedDatabase) {
    Sandbox box;
    std::string db = encode(box, "Database", database);
    auto contract = testing::usualContract();
    // fields returns views into db, so each entry's end offset is its pointer difference from
    // db.data() plus its size.
    auto entries = fields(db, 1);
    ASSERT_EQ(entries.size(), 8u);
    std::vector<std::pair<size_t, Paths>> ends;  // where each entry ends, and its paths
    size_t start = 0;
    for (auto entry : entries) {
        size_t end = static_cast<size_t>(entry.data() - db.data()) + entry.size();
        // Each slice starts at the previous entry's end, so it includes this entry's key and
        // length bytes and parses as a one-entry database.
        ends.push_back({end, productInstalls(std::string_view(db).substr(start, end - start), contract)});
        start = end;
    }
    // Every cut from 0 to the full size is tried, including cuts inside keys, lengths and the
    // trailing active_processes field. ASSERT stops at the first cut that gives a wrong result.
    for (size_t cut = 0; cut <= db.size(); ++cut) {
        Paths want;
        for (const auto& [end, paths] : ends) {
            if (end <= cut) want.insert(want.end(), paths.begin(), paths.end());
        }
        ASSERT_EQ(productInstalls(std::string_view(db).substr(0, cut), contract), want) << "cut at " << cut;
    }
}

TEST(ProductDB, DamageEndsTheWalk) {
    Sandbox box;
    std::string first = encode(box, "Database",
                               R"(product_installs { product_code: "wow" settings { install_path: "/First" } })");
    std::string second = encode(box, "Database",
                                R"(product_installs { product_code: "wow" settings { install_path: "/Second" } })");
    auto contract = testing::usualContract();
    // Two encoded databases put one after the other form one message holding both entries. Bytes
    // inserted between them therefore show whether the walk goes on past damage.
    ASSERT_EQ(productInstalls(first + second, contract), (Paths{"/First", "/Second"}));

    struct Case {
        const char* name;
        std::string between;
        bool secondRead;
    } cases[] = {
        {"start group", "\x0b", false},
        {"end group", "\x0c", false},
        {"wire type 6", "\x0e", false},
        {"wire type 7", "\x0f", false},
        {"field number 0", std::string("\x02\x00", 2), false},
        {"key of eleven bytes", std::string(10, '\xff') + "\x01", false},
        {"varint overflowing in its tenth byte", "\x48" + std::string(9, '\xff') + "\x02", false},
        {"varint of ten bytes", "\x48" + std::string(9, '\xff') + "\x01", true},
        {"unknown fields of every wire type", std::string("\x48\x05\x51", 3) + std::string(8, '\0') +
                                                  std::string("\x5d\x01\x02\x03\x04\x62\x02hi", 9), true},
    };
    // A ten-byte varint holds 9 × 7 = 63 bits from its first nine bytes, plus the last byte's
    // bits. A last byte of 0x01 fits within 64 bits, while 0x02 overflows. Well-formed unknown
    // fields of any wire type are skipped and reading resumes.
    for (const auto& c : cases) {
        Paths want = c.secondRead ? Paths{"/First", "/Second"} : Paths{"/First"};
        EXPECT_EQ(productInstalls(first + c.between + second, contract), want) << c.name;
    }

    // Damage inside an entry's settings keeps what came before it there.
    std::string settings = std::string("\x0a\x06/Setup") + "\x0b" + "\x0a\x04/Not";
    // The settings hold install_path /Setup, then a start-group key, then install_path /Not. A
    // single length byte is enough because both messages are short.
    std::string entry = "\x12\x03wow\x1a" + std::string(1, static_cast<char>(settings.size())) + settings;
    std::string db = "\x0a" + std::string(1, static_cast<char>(entry.size())) + entry;
    // The start-group key stops the walk inside this settings message, but the /Setup read before
    // it is kept and /Not is never reached.
    EXPECT_EQ(productInstalls(db, contract), Paths{"/Setup"});
}

TEST(ProductDB, FieldsReferIntoTheMessage) {
    // Field 1 holds hi, an empty value and abc; field 2 holds the varint 150 and the string x. The
    // literal is split before abc so the hex escape cannot absorb those letters. The explicit
    // length 17 keeps the embedded zero byte.
    std::string message = std::string("\x0a\x02hi\x10\x96\x01\x0a\x00\x12\x01x\x0a\x03" "abc", 17);
    auto ones = fields(message, 1);
    ASSERT_EQ(ones.size(), 3u);
    EXPECT_EQ(ones[0], "hi");
    EXPECT_EQ(ones[1], "");
    EXPECT_EQ(ones[2], "abc");
    // hi starts after its one-byte key and one-byte length, at offset 2, so the views point into
    // message itself.
    EXPECT_EQ(ones[0].data(), message.data() + 2);
    // The varint under field 2 is not returned: fields yields only length-delimited values.
    EXPECT_EQ(fields(message, 2), std::vector<std::string_view>{"x"});
    EXPECT_TRUE(fields(message, 3).empty());
    // A length that runs one byte past the end.
    EXPECT_EQ(fields(message.substr(0, 16), 1).size(), 2u);
}

// The launcher's own schema, where it is at hand.
TEST(ProductDB, LauncherSchema) {
    std::string corpus = testing::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    Sandbox box;
    // The launcher schema names its top message ProductDb. active_installs sits in a field other
    // than product_installs, so its /Ignored path is not read.
    std::string db = encode(box, "ProductDb", R"(
product_installs {
  uid: "wow" product_code: "wow"
  settings { install_path: "/Applications/World of Warcraft" play_region: "us" languages { language: "enUS" option: LANGOPTION_TEXT_AND_SPEECH } }
  cached_product_state { base_product_state { installed: true playable: true current_version_str: "11.2.0.62213" } backfill_progress { progress: 1 } }
  product_operations { active_operation: OP_NONE priority: 700 }
}
product_installs { uid: "agent" product_code: "agent" settings { install_path: "/Users/Shared/Battle.net/Agent" } }
active_installs { product: "wow" uid: "wow" settings { install_path: "/Ignored" } }
product_configs { product_code: "wow" metadata_hash: "abc" }
download_settings { download_limit: -1 }
)", testing::readText(corpus + "/battlenet/product-db/product_db.proto"));
    // The agent entry gives nothing under the usual contract, leaving only the wow path.
    EXPECT_EQ(productInstalls(db, testing::usualContract()), Paths{"/Applications/World of Warcraft"});
}

}  // namespace
}  // namespace vellik
