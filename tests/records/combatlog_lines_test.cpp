// The rules for single combat-log lines: fields, numbers, creatures,
// encounters and the advanced parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/combatlog.h"

namespace vellik {
namespace {

// Shapes of real retail lines: a time stamp, two spaces, the event and its
// arguments; units as id, name, flags, raid flags.
const std::string at = "9/14/2025 20:41:07.1234-4  ";
// Split on '-', this id gives the fields that creature() returns: map 2657 from the fourth field
// and creature id 214502 from the sixth, as the Creature test below expects.
const std::string queenId = "Creature-0-3133-2657-21010-214502-00006E0A1B";
// Flags 0xa48 carry every bit that creature() requires, so lines with the queen as source or
// destination are recorded.
const std::string queen = queenId + ",\"Queen Ansurek\",0xa48,0x0";
const std::string expellerId = "Creature-0-3133-2657-21010-219887-00006E0A2C";
// The extra 0x10000 flag bit and the nonzero raid flags do not stop the unit being recorded: the
// scenarios below enter 219887 like the queen.
const std::string expeller = expellerId + ",\"Chamber Expeller\",0x10a48,0x80";
const std::string playerId = "Player-1305-0C5A3F71";
const std::string player = playerId + ",\"Hallvar-Kazzak-EU\",0x514,0x0";
const std::string pet = "Pet-0-3133-2657-21010-165189-0102D4E1A9,\"Vexkin\",0x1114,0x0";
const std::string nobody = "0000000000000000,nil,0x80000000,0x80000000";

// An advanced-parameter block of length fields describing unit: owner,
// current and maximum health, filler values, the level last.
std::string block(const std::string& unit, const std::string& current, const std::string& maximum,
                  const std::string& level, int length) {
    // Unit, a zero owner, current and maximum health make four fields, the filler adds length - 5
    // and the level one more. For example, length 17 takes 12 fillers, 4 + 12 + 1 = 17. The 18
    // fillers allow lengths up to 23.
    std::string out = unit + ",0000000000000000," + current + "," + maximum;
    const char* filler[] = {"18741", "0", "37248", "3080", "0", "0", "0", "3090650", "3090650",
                            "0", "-1957.27", "1284.17", "2232", "0.8964", "0", "0", "0", "0"};
    // Fillers are taken from the front of the array, so blocks of different lengths share the same
    // leading values.
    for (int i = 0; i < length - 5; ++i) out += std::string(",") + filler[i];
    return out + "," + level;
}

// Source and destination are four fields each, then spell id, name and school, so rest starts at
// argument 12 (the event itself is not counted). A block of n fields passed in rest gives 11 + n
// arguments, as the Advanced tests count.
std::string spell(const std::string& event, const std::string& source, const std::string& dest,
                  const std::string& id, const std::string& name, const std::string& rest = "") {
    // The name is quoted so that commas in it, as in "Venom, Nova", stay one field for logFields.
    return at + event + "," + source + "," + dest + "," + id + ",\"" + name + "\",0x20" + rest;
}

// Swing events have no spell fields, so whatever rest holds starts right after the destination, at
// argument 9.
std::string swing(const std::string& event, const std::string& source, const std::string& dest,
                  const std::string& rest = "") {
    return at + event + "," + source + "," + dest + rest;
}

// Facts are compared through their JSON text, so one string checks creatures, maps, spells, levels
// and encounters at once.
std::string factsText(const BuildFacts& facts) { return buildFactsJSON(facts).dump(); }

struct Outcome {
    BuildFacts facts;
    LogFile file;
};

// Each call starts from an empty LogFile and BuildFacts, so no block length or encounter is known
// before the first line. Lines are fed in order, so a length learned from one line applies to the
// lines after it.
Outcome readAll(const std::vector<std::string>& lines) {
    Outcome out;
    for (const auto& line : lines) readLine(line, out.file, out.facts);
    return out;
}

// A quote toggles quoting and is dropped, and commas inside quotes do not split. For example,
// a"b,c"d,e gives "ab,cd" and "e". A doubled quote only toggles twice, and an unclosed quote runs
// to the end. Empty input and a trailing comma each yield an empty field.
TEST(LogFields, QuotesToggleAndAreDropped) {
    struct Case {
        std::string text;
        std::vector<std::string> fields;
    } cases[] = {
        {"SPELL_DAMAGE,a,b", {"SPELL_DAMAGE", "a", "b"}},
        {"137639,\"Storm, Earth, and Fire\",0x8", {"137639", "Storm, Earth, and Fire", "0x8"}},
        {"a\"b,c\"d,e", {"ab,cd", "e"}},
        {"\"\",x", {"", "x"}},
        {"\"Kel'Thuzad\"", {"Kel'Thuzad"}},
        {"x,\"open, never closed", {"x", "open, never closed"}},
        {"\"a\"\"b\",c", {"ab", "c"}},
        {"a,,b,", {"a", "", "b", ""}},
        {"", {""}},
        {",", {"", ""}},
    };
    // The input text is streamed with any failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(logFields(c.text), c.fields) << c.text;
}

// Besides decimal with an optional sign, 0x/0X is hexadecimal, 0o and a bare leading 0 are octal
// (010 is 8, 08 fails) and 0b is binary. The full int64 range parses, one past INT64_MAX fails. A
// prefix without digits, spaces, underscores, fractions or trailing letters all give nullopt.
TEST(LogInteger, DecimalAndBasePrefixes) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"214502", 214502},
        {"0xa48", 0xa48},
        {"0X10A48", 0x10a48},
        {"0x80000000", 0x80000000LL},
        {"-1", -1},
        {"+7", 7},
        {"0", 0},
        {"010", 8},
        {"0o17", 15},
        {"0b101", 5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"08", std::nullopt},
        {"0x", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"nil", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"1_000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(logInteger(c.text), c.value) << c.text;
}

// Only the Creature and Vehicle prefixes, spelled with a capital, are accepted, with exactly seven
// dash-separated parts and a numeric id. Flags are read like logInteger, so decimal 2632 equals
// 0xa48. Each of the three rejected flag values is 0xa48 with one of 0x8, 0x200 or 0x800 cleared,
// and 0xa28 keeps all three.
TEST(Creature, UnitIdAndFlags) {
    struct Case {
        std::string unit;
        std::string flags;
        std::optional<CreatureUnit> want;
    } cases[] = {
        {queenId, "0xa48", CreatureUnit{"214502", "2657"}},
        {"Vehicle-0-3133-2657-21010-209090-00006E0B01", "0x10a48", CreatureUnit{"209090", "2657"}},
        // Flags as the classic client writes a training dummy, and in decimal.
        {"Creature-0-2085-1-18869-31146-0000A36A04", "0xa28", CreatureUnit{"31146", "1"}},
        {queenId, "2632", CreatureUnit{"214502", "2657"}},
        // Each of the three bits missing: a friendly, a player-controlled, a non-NPC unit.
        {queenId, "0xa40", std::nullopt},
        {queenId, "0x848", std::nullopt},
        {queenId, "0x248", std::nullopt},
        {queenId, "nil", std::nullopt},
        {playerId, "0xa48", std::nullopt},
        {"Pet-0-3133-2657-21010-165189-0102D4E1A9", "0xa48", std::nullopt},
        {"Creature-0-3133-2657-21010-214502", "0xa48", std::nullopt},
        {"Creature-0-3133-2657-21010-214502-00006E0A1B-1", "0xa48", std::nullopt},
        {"Creature-0-3133-2657-21010-Queen-00006E0A1B", "0xa48", std::nullopt},
        {"creature-0-3133-2657-21010-214502-00006E0A1B", "0xa48", std::nullopt},
        {"0000000000000000", "0x80000000", std::nullopt},
    };
    // Unit and flags are printed with a failure because several cases share the same unit.
    for (const auto& c : cases) EXPECT_EQ(creature(c.unit, c.flags), c.want) << c.unit << " " << c.flags;
}

struct Scenario {
    const char* name;
    std::vector<std::string> lines;
    // This is the expected JSON of the facts after all lines, compared as text.
    std::string facts;      // the build's facts as JSON
    std::string encounter;  // the encounter in progress afterwards
};

TEST(ReadLine, CreaturesSpellsAndEncounters) {
    // This is the JSON text of facts with nothing recorded.
    const std::string none = R"({"creatures":{},"encounters":{}})";
    // Creatures are recorded with their map whether source or destination. A spell id is entered
    // only for a source creature and only if numeric: any spell or range event enters it at 0, and
    // SPELL_CAST_SUCCESS adds one per line. ENCOUNTER_START needs the instance id as a fifth
    // argument, counts a start, sets the map (the last start wins, 2658) and makes the encounter
    // current. Creatures seen while one is current join its set. ENCOUNTER_END with a final 1
    // counts a kill, and any end clears the current encounter.
    Scenario cases[] = {
        {"a melee swing at a creature records it with its map",
         {swing("SWING_DAMAGE", player, queen, ",Player-1305-0C5A3F71,0000000000000000,100,100,1,2,3,4,5")},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},"encounters":{}})",
         ""},
        {"a melee swing by a creature records no spell",
         {swing("SWING_DAMAGE_LANDED", queen, player, ",1,2,3")},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},"encounters":{}})",
         ""},
        {"a spell event by a creature enters its spell with 0",
         {spell("SPELL_DAMAGE", queen, player, "437417", "Venom Nova", ",0000000000000000,412345,0,1")},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{"437417":0}}},"encounters":{}})",
         ""},
        {"two successful casts count two and other events keep the count",
         {spell("SPELL_CAST_SUCCESS", queen, nobody, "439814", "Silken Tomb"),
          spell("SPELL_CAST_SUCCESS", queen, player, "439814", "Silken Tomb"),
          spell("SPELL_AURA_APPLIED", queen, player, "439814", "Silken Tomb", ",DEBUFF")},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{"439814":2}}},"encounters":{}})",
         ""},
        {"a creature as destination of a spell gets no spell",
         {spell("SPELL_DAMAGE", player, expeller, "1459", "Arcane Blast", ",0000000000000000,1,2,3")},
         R"({"creatures":{"219887":{"levels":{},"maps":{"2657":true},"spells":{}}},"encounters":{}})",
         ""},
        {"a range event by a creature enters its spell",
         {spell("RANGE_DAMAGE", expeller, player, "75", "Auto Shot", ",0000000000000000,1,2,3")},
         R"({"creatures":{"219887":{"levels":{},"maps":{"2657":true},"spells":{"75":0}}},"encounters":{}})",
         ""},
        {"a spell id that is not a number is not entered",
         {spell("SPELL_DAMAGE", queen, player, "nil", "Unknown", ",1,2")},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},"encounters":{}})",
         ""},
        {"players, pets and creatures without one of the flag bits are not recorded",
         {spell("SPELL_CAST_SUCCESS", player, pet, "1459", "Arcane Intellect"),
          spell("SPELL_CAST_SUCCESS", pet, player, "17253", "Bite"),
          spell("SPELL_DAMAGE", "Creature-0-3133-2657-21010-221998-00006E0A33,\"Ally\",0xa12,0x0", player, "1", "A"),
          spell("SPELL_DAMAGE", "Creature-0-3133-2657-21010-221999-00006E0A34,\"Charmed\",0x848,0x0", player, "1", "A"),
          swing("SWING_DAMAGE", "Creature-0-3133-2657-21010-222000-00006E0A35,\"Totem\",0x248,0x0", player)},
         none, ""},
        {"lines of other events, too few arguments or without two spaces are ignored",
         {at + "UNIT_DIED," + nobody + "," + queen + ",0",
          at + "SPELL_DAMAGE," + queen + "," + player + ",437417",
          at + "SWING_DAMAGE," + queen + ",Player-1305-0C5A3F71,\"Hallvar\",0x514",
          "9/14/2025 20:41:07.123-4 SWING_DAMAGE," + queen + "," + player,
          at + "MAP_CHANGE,2295,\"Isle of Dorn\",3212.5,-1122.1,2300.3,-330.2"},
         none, ""},
        {"an encounter started and won counts the creatures seen in it",
         {at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657",
          spell("SPELL_CAST_SUCCESS", queen, player, "439814", "Silken Tomb"),
          swing("SWING_DAMAGE", player, expeller),
          at + "ENCOUNTER_END,2922,\"Queen Ansurek\",16,20,1,412345",
          swing("SWING_DAMAGE", "Creature-0-3133-2657-21010-219888-00006E0A2D,\"Trash\",0xa48,0x0", player)},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{"439814":1}},)"
         R"("219887":{"levels":{},"maps":{"2657":true},"spells":{}},)"
         R"("219888":{"levels":{},"maps":{"2657":true},"spells":{}}},)"
         R"("encounters":{"2922":{"map":2657,"starts":1,"kills":1,"creatures":{"214502":true,"219887":true}}}})",
         ""},
        {"a wipe counts a start and no kill; the next start counts again",
         {at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657",
          at + "ENCOUNTER_END,2922,\"Queen Ansurek\",16,20,0,398001",
          at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2658"},
         R"({"creatures":{},"encounters":{"2922":{"map":2658,"starts":2,"kills":0,"creatures":{}}}})",
         "2922"},
        {"an end never started in this build changes nothing but ends the current encounter",
         {at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657",
          at + "ENCOUNTER_END,2917,\"The Bloodbound Horror\",16,20,1,301220",
          swing("SWING_DAMAGE", player, queen)},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},)"
         R"("encounters":{"2922":{"map":2657,"starts":1,"kills":0,"creatures":{}}}})",
         ""},
        {"a start whose id is not a number leaves the current encounter",
         {at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657",
          at + "ENCOUNTER_START,boss,\"Queen Ansurek\",16,20,2657",
          swing("SWING_DAMAGE", player, queen)},
         R"({"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},)"
         R"("encounters":{"2922":{"map":2657,"starts":1,"kills":0,"creatures":{"214502":true}}}})",
         "2922"},
        {"a start without an instance id (four arguments) is ignored, and so is its end",
         {"2/28 18:56:40.158  ENCOUNTER_START,1832,\"Amalgam of Souls\",8,5",
          "2/28 18:58:12.003  ENCOUNTER_END,1832,\"Amalgam of Souls\",8,5,1"},
         none, ""},
        {"a start whose instance id is not a number keeps the map at 0",
         {at + "ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,nil"},
         R"({"creatures":{},"encounters":{"2922":{"map":0,"starts":1,"kills":0,"creatures":{}}}})",
         "2922"},
    };
    // Each scenario runs on fresh state, so the cases cannot affect each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = readAll(c.lines);
        EXPECT_EQ(factsText(out.facts), c.facts);
        EXPECT_EQ(out.file.encounter, c.encounter);
        // No scenario line is a SPELL_CAST_SUCCESS of 27, 28 or 30 arguments, so no block length
        // is ever learned here.
        EXPECT_EQ(out.file.advanced, 0);
    }
}

// A SPELL_CAST_SUCCESS line by the player that carries the player's block.
std::string playerCast(int length) {
    // A player cast to nobody with a block of length fields gives 11 + length arguments, the shape
    // that teaches the block length.
    return spell("SPELL_CAST_SUCCESS", player, nobody, "1459", "Arcane Intellect",
                 "," + block(playerId, "412000", "412000", "619", length));
}

// A melee hit on the queen whose block describes her (as SWING_DAMAGE_LANDED does).
std::string hitQueen(const std::string& current, const std::string& maximum, const std::string& level, int length) {
    // The queen's block sits right after the destination and ten more fields follow, so the line
    // always has more arguments than a block needs.
    return swing("SWING_DAMAGE_LANDED", player, queen,
                 "," + block(queenId, current, maximum, level, length) + ",23252,31635,-1,1,0,0,0,nil,nil,nil");
}

// Only SPELL_CAST_SUCCESS lines teach the length, as arguments minus 11: 27 → 16, 28 → 17, 30 →
// 19. Other counts, and other events of 28 arguments, leave advanced at 0.
TEST(Advanced, BlockLengthIsLearnedFromCastLines) {
    struct Case {
        const char* name;
        std::string line;
        int advanced;
    } cases[] = {
        {"27 arguments: 16 fields (classic)", playerCast(16), 16},
        {"28 arguments: 17 fields (retail)", playerCast(17), 17},
        {"30 arguments: 19 fields (retail 11.2)", playerCast(19), 19},
        {"29 arguments teach nothing", playerCast(18), 0},
        {"31 arguments teach nothing", playerCast(20), 0},
        {"24 arguments (advanced logging off) teach nothing",
         "6/5 13:41:05.681  SPELL_CAST_SUCCESS,Player-9-001C768E,\"Ivkomdfk-evermoon\",0x511,0x0,"
         "Creature-0-12-1159-0-88314-00000AD917,\"Dungeoneer's Training Dummy\",0x10a28,0x0,100,\"Charge\",0x1,"
         "0000000000000000,0000000000000000,0,0,0,0,-1,0,0,0,0.00,0.00,0",
         0},
        {"another event of 28 arguments teaches nothing",
         spell("SPELL_DAMAGE", player, nobody, "1459", "Arcane Blast", "," + block(playerId, "1", "1", "1", 17)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = readAll({c.line});
        // Each case is one line on fresh state, so advanced shows exactly what that line taught.
        EXPECT_EQ(out.file.advanced, c.advanced);
    }
}

// Per level the highest maximum health is kept: 415000000 stays when 390000000 follows, then
// 420000000 replaces it. The level is read as a number and stored as decimal text, so 0x53 lands
// under "83".
TEST(Advanced, HighestMaximumHealthPerLevel) {
    for (int length : {16, 17, 19}) {
        SCOPED_TRACE(length);
        Outcome out = readAll({
            hitQueen("412000000", "412000000", "83", length),  // before the length is known: not used
            playerCast(length),
            hitQueen("300000000", "415000000", "83", length),
            hitQueen("200000000", "390000000", "83", length),  // lower: kept higher
            hitQueen("415000000", "420000000", "0x53", length),
            hitQueen("1000", "2000", "82", length),
        });
        EXPECT_EQ(out.file.advanced, length);
        ASSERT_TRUE(out.facts.creatures.contains("214502"));
        // Both levels appear because each level has its own maximum.
        EXPECT_EQ(out.facts.creatures.at("214502").levels, (TextMap<int64_t>{{"82", 2000}, {"83", 420000000}}));
    }
}

// A block is used only if its unit is the creature as it appears in the line, its maximum is
// positive and not below current, its level is positive and its numbers are integers. Otherwise
// the creature gets no level.
TEST(Advanced, OnlyUsableBlocksOfCreatures) {
    struct Case {
        const char* name;
        std::string line;
        TextMap<int64_t> levels;
    } cases[] = {
        {"maximum below current", hitQueen("500", "400", "80", 17), {}},
        {"maximum 0", hitQueen("0", "0", "80", 17), {}},
        {"current equal to maximum", hitQueen("400", "400", "80", 17), {{"80", 400}}},
        {"level 0", hitQueen("400", "500", "0", 17), {}},
        {"level -1", hitQueen("400", "500", "-1", 17), {}},
        {"health not a number", hitQueen("400", "5e2", "80", 17), {}},
        {"a block of another unit",
         swing("SWING_DAMAGE_LANDED", player, queen, "," + block("0000000000000000", "1", "500", "80", 17)), {}},
        {"the block describes the source, a player: nothing",
         spell("SPELL_DAMAGE", player, queen, "1459", "Arcane Blast", "," + block(playerId, "400", "500", "80", 17)),
         {}},
        {"the block describes the source: the queen",
         spell("SPELL_DAMAGE", queen, player, "437417", "Venom Nova", "," + block(queenId, "400", "500", "80", 17)),
         {{"80", 500}}},
        {"too few arguments for the block", swing("SWING_DAMAGE_LANDED", player, queen, "," + queenId + ",0,400,500"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The player cast comes first so a length of 17 is known when the tested line is read.
        Outcome out = readAll({playerCast(17), c.line});
        EXPECT_EQ(out.facts.creatures["214502"].levels, c.levels);
    }
}

// One creature cast both teaches the length (30 arguments, 19 fields) and is read with it. Its
// block names the caster, so the queen gets level 82 with 16867020 and the cast counts once.
TEST(Advanced, ElevenTwoCastByCreatureTeachesAndRecords) {
    // The retail 11.2 shape: 30 arguments, a block of 19 fields that starts
    // with the caster and ends with its level.
    std::string line =
        "8/28/2025 14:32:42.64410  SPELL_CAST_SUCCESS," + queen + ",Player-78-0F48267A,\"Xgimp-Magtheridon-US\","
        "0x30548,0x80000000,124007,\"Tiger Leap\",0x8," + queenId +
        ",0000000000000000,16867020,16867020,162189,0,45994,0,0,0,1,0,0,0,-1947.42,1277.39,0,4.5332,82";
    Outcome out = readAll({line});
    EXPECT_EQ(out.file.advanced, 19);
    EXPECT_EQ(factsText(out.facts),
              R"({"creatures":{"214502":{"levels":{"82":16867020},"maps":{"2657":true},"spells":{"124007":1}}},)"
              R"("encounters":{}})");
}

// A stored advanced of -3, 0, 2 or 40 makes the line's 17-field queen block unused, so the stored
// length is checked before any field is read by it.
TEST(Advanced, StrangeStoredLengthsAreNotApplied) {
    for (int length : {-3, 0, 2, 40}) {
        Outcome out;
        out.file.advanced = length;
        // readLine is called directly because readAll would reset advanced to 0.
        readLine(hitQueen("1", "500", "80", 17), out.file, out.facts);
        EXPECT_TRUE(out.facts.creatures["214502"].levels.empty()) << length;
    }
}

}  // namespace
}  // namespace vellik
