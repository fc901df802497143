// Line shapes that the file reader must split exactly as the rules say:
// quoting, short lines, long lines, unusual integers, the three block
// lengths. Each case's facts are written out by hand, and reading the lines
// from a file must give them, as must reading them one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/combatlog.h"
#include "records/combatlog_scan.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

// Every line starts with this stamp and the two spaces after it. The event is taken from after the
// first pair of spaces, as the case with only one space, or with the event after a second pair,
// shows by giving no facts.
const std::string at = "9/14/2025 20:41:07.123-4  ";
// The expected facts key this unit by its sixth dash-separated field, 214502, and record its
// fourth, 2657, as a map.
const std::string queenId = "Creature-0-3133-2657-21010-214502-00006E0A1B";
// Four unit fields: id, quoted name, unit flags and raid flags. 0xa48 is a flag value that counts
// as a creature.
const std::string queen = queenId + ",\"Queen Ansurek\",0xa48,0x0";
const std::string playerId = "Player-1305-0C5A3F71";
const std::string player = playerId + ",\"Hallvar-Kazzak-EU\",0x514,0x0";
const std::string nobody = "0000000000000000,nil,0x80000000,0x80000000";

// An advanced block of length fields for unit, its level last.
std::string block(const std::string& unit, const std::string& current, const std::string& maximum,
                  const std::string& level, int length) {
    // Builds exactly length fields: the unit, a zero id, current and maximum make four, length - 5
    // fillers follow, and the level comes last. For length 19 that is 4 + 14 + 1 = 19 fields, with
    // fillers 100 to 113.
    std::string out = unit + ",0000000000000000," + current + "," + maximum;
    for (int i = 0; i < length - 5; ++i) out += "," + std::to_string(100 + i);
    return out + "," + level;
}

// A cast by the player that carries a block of length fields: it has
// 3 + 8 + length arguments.
std::string learn(int length) {
    // The block names the player, and no level is learned from a player, so these lines only set
    // the block length the file records as advanced. In the case below, learning lengths 18, 20
    // and 15 after 19 leaves it at 19.
    return at + "SPELL_CAST_SUCCESS," + player + "," + nobody + ",1459,\"Arcane Intellect\",0x40," +
           block(playerId, "500", "500", "70", length);
}

// A spell hit on the queen whose block describes her.
std::string hit(const std::string& current, const std::string& maximum, const std::string& level, int length,
                const std::string& rest = ",1,2,3") {
    // The queen is the target and the block names her, so her level and maximum can become facts.
    // The rest argument holds the fields after the block: three by default, and none or a 41-digit
    // number in some cases.
    return at + "SPELL_DAMAGE," + player + "," + queen + ",1459,\"Arcane\",0x40," +
           block(queenId, current, maximum, level, length) + rest;
}

// A creature of the given id and flags, seen as the target of a melee swing.
std::string swingAt(const std::string& creatureId, const std::string& flags) {
    // Puts creatureId in the sixth dash field and 555 in the fourth, which the expected facts list
    // as the map. The flags argument sets the target's unit flags, the field that the base case
    // varies.
    return at + "SWING_DAMAGE," + player + ",Creature-0-1-555-1-" + creatureId + "-1,\"Add\"," + flags + ",0x0,1,2";
}

// The queen with other unit flags.
std::string queenAs(const std::string& flags) { return queenId + ",\"Queen\"," + flags + ",0x0"; }

// A cast of spell by caster (its id, name, flags and raid flags) on the
// player.
std::string cast(const std::string& caster, const std::string& spell) {
    // The caster supplies all four unit fields, so queenAs can vary just the flags. The spell's
    // id, a quoted name and school 0x8 follow the player as target.
    return at + "SPELL_CAST_SUCCESS," + caster + "," + player + "," + spell + ",\"Spell\",0x8";
}

const std::string none = R"({"creatures":{},"encounters":{}})";

// levels and spells are the inner bodies of the queen's objects. They must already be in the key
// order buildFactsJSON writes, since the comparison is by text.
std::string queenFacts(const std::string& levels, const std::string& spells) {
    return R"({"creatures":{"214502":{"levels":{)" + levels + R"(},"maps":{"2657":true},"spells":{)" + spells +
           R"(}}},"encounters":{}})";
}

// Scans with one build of the scanner for as long as it lives.
struct ScannerChoice {
    // A member initializer runs before the constructor body, so the scanner in use is saved before
    // it is replaced. The destructor puts it back even when an assertion ends the loop body early.
    scan::Scanner before = scan::activeScanner;
    explicit ScannerChoice(scan::Scanner use) { scan::activeScanner = use; }
    ~ScannerChoice() { scan::activeScanner = before; }
};

struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string facts;  // as buildFactsJSON writes them
    // The block length the file's state must hold after all lines; it stays 0 where no cast taught
    // one.
    int advanced = 0;
};

std::vector<Case> cases() {
    // 150 bytes with a comma every ninth byte from offset 3 (3, 12, 21, ...). The quoted field
    // therefore crosses at least two 64-byte boundaries with commas inside it.
    std::string longName(150, 'n');
    for (size_t i = 3; i < longName.size(); i += 9) longName[i] = ',';
    // Time stamps of single spaces between digits, long enough that the
    // two spaces after them lie at or across the end of a 64-byte step.
    auto stamp = [](size_t length) {
        // For length 7 this gives "9 9 9 9": digits at even positions, single spaces between them,
        // and always a digit at the end. The only double space is then the one appended after it.
        std::string out(length, '9');
        for (size_t i = 1; i + 1 < length; i += 2) out[i] = ' ';
        return out;
    };
    // In the base case, 0XA48, 0o5110, 0b101001001000, 05110 read as octal, and +2632 all equal
    // 0xa48 and count. 0x848, 2632.0, a bare 0x, 0xffffffffffffffff and id 12a give nothing. Spell
    // ids keep their written text. A damage or aura line lists a spell with 0, and each cast adds
    // 1.
    std::vector<Case> out = {
        {"quoted names with commas before and between the units",
         {at + "SPELL_AURA_APPLIED," + playerId + ",\"Hall, var\",0x514,0x0," + queenId +
          ",\"Queen, Ansurek, the Weaver\",0xa48,0x0,1459,\"Arcane, Intellect\",0x40,BUFF"},
         queenFacts("", "")},
        {"a quoted name longer than the scanner's step, full of commas",
         {at + "SPELL_CAST_SUCCESS," + queenId + ",\"" + longName + "\",0xa48,0x0," + player +
          ",439814,\"Silken Tomb\",0x8"},
         queenFacts("", R"("439814":1)")},
        {"the event, the unit, its flags and the spell in quotes",
         {at + "\"SPELL_CAST_SUCCESS\",\"" + queenId + "\",\"Queen\",\"0xa48\",0x0," + player +
          ",\"439814\",\"Silken Tomb\",0x8"},
         queenFacts("", R"("439814":1)")},
        {"quote characters inside a unit id are dropped",
         {at + "SWING_DAMAGE," + player + ",Creature-0-3133-2657-21010-2145\"02\"-00006E0A1B,\"Queen\",0xa48,0x0"},
         queenFacts("", "")},
        {"quote characters inside the event and inside a later unit id",
         {at + "SPELL_CAST_\"SUCC\"ESS,Creature-0-3133-2657-21010-2145\"02\"-00006E0A1B,\"" + longName +
          "\",0xa48,0x0," + player + ",4398\"14\",\"Silken Tomb\",0x8"},
         queenFacts("", R"("439814":1)")},
        {"a quote that never closes takes the rest of the line",
         {at + "SPELL_CAST_SUCCESS," + queenId + ",\"Queen Ansurek,0xa48,0x0," + player + ",439814,\"Tomb\",0x8"},
         none},
        {"one argument too few",
         {at + "SPELL_CAST_SUCCESS," + queen + "," + player + ",439814,\"Silken Tomb\"",
          at + "SWING_DAMAGE," + player + "," + queenId + ",\"Queen\",0xa48"},
         none},
        {"melee with exactly the units", {at + "SWING_DAMAGE," + player + "," + queen}, queenFacts("", "")},
        {"empty fields count as fields",
         {at + "SPELL_DAMAGE,,,,," + queen + ",,,", at + "SPELL_DAMAGE,,,,," + queen + ",,"},
         queenFacts("", "")},
        {"no two spaces, or an event after more than the first two",
         {"9/14/2025 20:41:07.123-4 SPELL_CAST_SUCCESS," + queen + "," + player + ",439814,\"Tomb\",0x8",
          "9/14/2025  20:41:07.123-4  SPELL_CAST_SUCCESS," + queen + "," + player + ",439814,\"Tomb\",0x8"},
         none},
        {"flags and creature ids in every base",
         {swingAt("100001", "0XA48"), swingAt("100002", "0o5110"), swingAt("100003", "0b101001001000"),
          swingAt("100004", "05110"), swingAt("100005", "+2632"), swingAt("100006", "0x848"),
          swingAt("100007", "2632.0"), swingAt("100008", "0x"), swingAt("0x1F", "0xa48"), swingAt("12a", "0xa48"),
          swingAt("100009", "0xffffffffffffffff"), swingAt("100010", "-0x5b8")},
         R"({"creatures":{"0x1F":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100001":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100002":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100003":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100004":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100005":{"levels":{},"maps":{"555":true},"spells":{}},)"
         R"("100010":{"levels":{},"maps":{"555":true},"spells":{}}},"encounters":{}})"},
        {"spell ids as written, when they read as integers",
         {at + "SPELL_AURA_APPLIED," + queen + "," + player + ",0x10,\"A\",0x8,BUFF",
          at + "SPELL_CAST_SUCCESS," + queen + "," + player + ",0x10,\"A\",0x8",
          at + "SPELL_AURA_APPLIED," + queen + "," + player + ",1_000,\"B\",0x8,BUFF",
          at + "SPELL_AURA_APPLIED," + queen + "," + player + ",-7,\"C\",0x8,BUFF"},
         queenFacts("", R"("-7":0,"0x10":1)")},
        {"each block length learned from casts and applied",
         {learn(16), hit("900", "1000", "80", 16), learn(17), hit("1900", "2000", "81", 17), learn(19),
          hit("2900", "3000", "82", 19), hit("3000", "3000", "82", 19, ""), learn(18), learn(20), learn(15),
          hit("3100", "3500", "82", 19, std::string(",9").append(40, '9'))},
         queenFacts(R"("80":1000,"81":2000,"82":3500)", ""), 19},
        {"block values in other bases, and the ones that do not count",
         {learn(19), hit("0x3e8", "0x7d0", "0x51", 19), hit("5", "4", "83", 19), hit("0", "0", "84", 19),
          hit("1", "1", "0", 19), hit("1", "1", "-1", 19), hit("1", "x1", "85", 19), hit("1", "9", "0b1010110", 19)},
         queenFacts(R"("81":2000,"86":9)", ""), 19},
        {"a block whose owner is in quotes",
         {learn(17), at + "SPELL_DAMAGE," + player + "," + queen + ",1459,\"Arcane\",0x40,\"" + queenId +
                         "\",0000000000000000,10,20,1,2,3,4,5,6,7,8,9,10,11,12,77"},
         queenFacts(R"("77":20)", ""), 17},
        {"a block that names a player, another creature or nobody on the line teaches no level",
         {learn(19), at + "SPELL_DAMAGE," + queen + "," + player + ",1459,\"Venom\",0x8," + block(playerId, "10", "20", "70", 19),
          at + "SPELL_DAMAGE," + player + "," + queen + ",1459,\"Arcane\",0x40," +
              block("Creature-0-3133-2657-21010-999999-00006E0A1C", "10", "20", "71", 19),
          at + "SPELL_HEAL," + player + "," + player + ",1459,\"Heal\",0x2," + block(playerId, "10", "20", "72", 19),
          at + "SWING_DAMAGE," + queen + "," + player + "," + block(queenId, "10", "30", "73", 19)},
         queenFacts(R"("73":30)", R"("1459":0)"), 19},
        {"spells and flags of one unit that differ in a single byte are told apart",
         {cast(queen, "439814"), cast(queen, "439815"), cast(queen, "439815"), cast(queen, "539814"),
          cast(queen, "1458"), cast(queen, "1459"), cast(queen, "123"), cast(queen, "133"), cast(queen, "12"),
          cast(queen, "13"), cast(queen, "12345678901"), cast(queen, "12345678902"),
          // The same first and last eight bytes: one slot of the memo.
          cast(queen, "12345678012345678"), cast(queen, "12345678112345678"),
          // Only the flags with a creature's bits count.
          cast(queenAs("0xa40"), "9"), cast(queenAs("0x10a48"), "8"), cast(queenAs("0x10a40"), "7"),
          cast(queenAs("+2632"), "6"), cast(queenAs("-2632"), "5"), cast(queenAs("+0x00000a48"), "4"),
          cast(queenAs("-0x00000a48"), "3")},
         queenFacts("", R"("12":1,"123":1,"12345678012345678":1,"12345678112345678":1,"12345678901":1,)"
                        R"("12345678902":1,"13":1,"133":1,"1458":1,"1459":1,"4":1,"439814":1,"439815":2,)"
                        R"("539814":1,"6":1,"8":1)")},
        {"carriage returns before the line feed",
         {at + "SPELL_CAST_SUCCESS," + queen + "," + player + ",439814,\"Silken Tomb\",0x8\r\r"},
         queenFacts("", R"("439814":1)")},
        {"an encounter in quotes",
         {at + "ENCOUNTER_START,\"2917\",\"Queen, Ansurek\",16,20,\"2657\"", at + "SWING_DAMAGE," + player + "," + queen,
          at + "ENCOUNTER_END,2917,\"Queen, Ansurek\",16,20,\"1\",4000"},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},)"
         R"("encounters":{"2917":{"map":2657,"starts":1,"kills":1,"creatures":{"214502":true}}}})"},
    };
    // The pair of spaces sits at bytes 61-62, 62-63, 63-64, 64-65 or 127-128. That is just before,
    // ending at, across and just after the boundary at 64, and across the one at 128.
    for (const char* name : {"a time stamp of 61 bytes", "a time stamp of 62 bytes", "a time stamp of 63 bytes",
                             "a time stamp of 64 bytes", "a time stamp of 127 bytes"}) {
        // std::stoul reads the digits after the fixed prefix and stops at the space, so "a time
        // stamp of 127 bytes" gives 127.
        const size_t length = std::stoul(std::string(name).substr(std::strlen("a time stamp of ")));
        out.push_back({name, {stamp(length) + "  SWING_DAMAGE," + player + "," + queen}, queenFacts("", "")});
    }
    return out;
}

TEST(LineShapes, FactsAreThoseOfTheRules) {
    // Each case is read twice: line by line through readLine into one state, then as a file
    // through every scanner and two buffer sizes. Every run must give the same facts and block
    // length.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string text;
        LogFile byLine;
        BuildFacts byLineFacts;
        for (const auto& line : c.lines) {
            text += line + "\n";
            // readLine takes a line without its ending, so trailing carriage returns are cut here.
            // The carriage-return case expects the file reader to give the same facts without this
            // step.
            std::string_view bare(line);
            while (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
            readLine(bare, byLine, byLineFacts);
        }
        EXPECT_EQ(buildFactsJSON(byLineFacts).dump(), c.facts) << "line by line";
        EXPECT_EQ(byLine.advanced, c.advanced) << "line by line";

        // Every build of the scanner that this processor runs.
        const auto scanners = scan::scanners();
        // scan::scanners lists the builds this processor runs. ScannerChoice makes each one active
        // in turn for the file reads inside.
        for (size_t i = 0; i < scanners.size(); ++i) {
            ScannerChoice chosen(scanners[i]);
            // A 4096-byte buffer and the reader's own size place line ends at different spots
            // relative to each refill.
            for (size_t buffer : {size_t{4096}, logBufferSize}) {
                Sandbox box;
                std::string path = box.write("WoWCombatLog.txt", text);
                LogFile file;
                BuildFacts facts;
                ASSERT_TRUE(readLogFile(path, file, facts, buffer));
                EXPECT_EQ(buildFactsJSON(facts).dump(), c.facts)
                    << "from the file through " << buffer << " with scanner " << i;
                EXPECT_EQ(file.advanced, c.advanced);
                // Every line ends in a newline, so a full read leaves the stored offset at the
                // text's length.
                EXPECT_EQ(file.offset, static_cast<int64_t>(text.size()));
            }
        }
    }
}

}  // namespace
}  // namespace vellik
