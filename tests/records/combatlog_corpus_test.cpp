// Real combat logs from players' clients, from Legion to retail 11.2.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "records/combatlog.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

std::string corpusFile(const std::string& name) { return testing::corpusDir() + "/combatlog/" + name; }

#define REQUIRE_CORPUS()                                                              \
    if (testing::corpusDir().empty()) GTEST_SKIP() << "the corpus folder is absent"

struct Expected {
    const char* file;
    int advanced;        // the block length learned from its SPELL_CAST_SUCCESS lines
    int64_t unread;      // bytes of a last line without line feed
    size_t creatures;
    TextMap<TextMap<int64_t>> levels;  // creature -> level -> highest maximum health
};

const Expected corpus[] = {
    // Legion, advanced logging off: 24 arguments teach nothing.
    {"crowlogs_legion-7.x_advanced-off_head.txt", 0, 0, 1, {}},
    // Legion encounters: ENCOUNTER_START has no instance id there, so no encounter is counted.
    {"mutemule_legion-7.3_mplus_encounters_head.txt", 0, 0, 0, {}},
    {"wal_tbc_single_match.txt", 16, 0, 12, {{"19922", {{"70", 100}}}}},
    {"wal_skirmish_with_advanced_logging.txt", 17, 42, 3, {}},
    {"wal_no_advanced.txt", 17, 55, 4, {}},
    {"wal_beta.txt", 17, 0, 17, {{"153285", {{"80", 123941100}}}, {"31146", {{"83", 1735175400}}}}},
    // Retail 11.2: 30 arguments, a block of 19 fields.
    {"wal_double_start.txt", 19, 0, 1, {}},
    {"wal_3v3_tww_1120_reduced.txt", 19, 0, 2, {}},
};

TEST(CombatLogCorpus, BlockLengthsAndFacts) {
    REQUIRE_CORPUS();
    for (const auto& c : corpus) {
        SCOPED_TRACE(c.file);
        std::string text = testing::readText(corpusFile(c.file));
        ASSERT_FALSE(text.empty());
        LogFile file;
        BuildFacts facts;
        ASSERT_TRUE(readLogFile(corpusFile(c.file), file, facts));
        EXPECT_EQ(file.advanced, c.advanced);
        EXPECT_EQ(file.offset, static_cast<int64_t>(text.size()) - c.unread);
        EXPECT_EQ(file.encounter, "");
        EXPECT_TRUE(facts.encounters.empty());
        EXPECT_EQ(facts.creatures.size(), c.creatures);
        TextMap<TextMap<int64_t>> levels;
        for (const auto& [id, creature] : facts.creatures) {
            if (!creature.levels.empty()) levels[id] = creature.levels;
        }
        EXPECT_EQ(levels, c.levels);
    }
}

// The 11.2 block's layout in a real line: a pet's cast, with the flags of a
// hostile creature put in place of the pet's, gives the level (last of 19
// fields) and the maximum health (fourth) of that unit.
TEST(CombatLogCorpus, ElevenTwoBlockGivesLevelAndHealth) {
    REQUIRE_CORPUS();
    std::string text = testing::readText(corpusFile("wal_double_start.txt"));
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(corpusFile("wal_double_start.txt"), file, facts));
    ASSERT_EQ(file.advanced, 19);

    const std::string pet = "SPELL_CAST_SUCCESS,Creature-0-3133-1911-19200-63508-00002FDBD9,\"Xuen\",0x1111,";
    size_t at = text.find(pet);
    ASSERT_NE(at, std::string::npos);
    size_t start = text.rfind('\n', at) + 1;
    std::string line = text.substr(start, text.find('\n', at) - start);
    EXPECT_TRUE(line.ends_with(",16867020,16867020,162189,0,45994,0,0,0,1,0,0,0,-1947.42,1277.39,0,4.5332,719"));
    EXPECT_EQ(logFields(line.substr(line.find("  ") + 2)).size(), 31u);
    readLine(line, file, facts);
    EXPECT_FALSE(facts.creatures.contains("63508"));

    line.replace(line.find(",0x1111,"), 8, ",0xa48,");
    readLine(line, file, facts);
    ASSERT_TRUE(facts.creatures.contains("63508"));
    EXPECT_EQ(facts.creatures["63508"].levels, (TextMap<int64_t>{{"719", 16867020}}));
    EXPECT_EQ(facts.creatures["63508"].maps, TextSet{"1911"});
}

// Reading while the game writes: the file grows in pieces cut anywhere, and
// a pass runs after each piece. The facts match one read of the whole file
// and the line-by-line rules, with the real buffer and with one smaller
// than the longest lines.
TEST(CombatLogCorpus, GrowingFileGivesTheSameFacts) {
    REQUIRE_CORPUS();
    std::mt19937 random(7);
    for (const auto& c : corpus) {
        SCOPED_TRACE(c.file);
        std::string text = testing::readText(corpusFile(c.file));

        LogFile byLine;
        BuildFacts byLineFacts;
        size_t complete = text.rfind('\n') + 1;
        for (size_t from = 0; from < complete;) {
            size_t feed = text.find('\n', from);
            std::string_view line = std::string_view(text).substr(from, feed - from);
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            readLine(line, byLine, byLineFacts);
            from = feed + 1;
        }
        byLine.offset = static_cast<int64_t>(complete);

        for (size_t buffer : {logBufferSize, size_t(1024)}) {
            SCOPED_TRACE(buffer);
            Sandbox box;
            std::string path = box / "WoWCombatLog.txt";
            testing::writeText(path, "");
            LogFile file;
            BuildFacts facts;
            std::uniform_int_distribution<size_t> piece(1, text.size() / 5 + 1);
            for (size_t written = 0; written < text.size();) {
                size_t next = std::min(text.size(), written + piece(random));
                testing::writeText(path, text.substr(0, next));
                ASSERT_TRUE(readLogFile(path, file, facts, buffer));
                written = next;
            }
            EXPECT_EQ(file, byLine);
            EXPECT_EQ(facts, byLineFacts);
        }
    }
}

}  // namespace
}  // namespace vellik
