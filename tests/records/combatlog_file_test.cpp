// Reading log files incrementally, the pass over every client's logs, and
// the stored "combatlog.json".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "state/state.h"
#include "records/combatlog.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::readText;
using testing::writeText;

const std::string queen = "Creature-0-3133-2657-21010-214502-00006E0A1B,\"Queen Ansurek\",0xa48,0x0";
const std::string player = "Player-1305-0C5A3F71,\"Hallvar-Kazzak-EU\",0x514,0x0";
const std::string nobody = "0000000000000000,nil,0x80000000,0x80000000";

// A successful cast by the queen (counts her spell once).
std::string cast(const std::string& spell = "439814") {
    return "9/14/2025 20:41:07.123-4  SPELL_CAST_SUCCESS," + queen + "," + player + "," + spell +
           ",\"Silken Tomb\",0x8\n";
}

// The player's cast with a 17-field block: teaches the block length.
std::string learn() {
    return "9/14/2025 20:41:06.001-4  SPELL_CAST_SUCCESS," + player + "," + nobody +
           ",1459,\"Arcane Intellect\",0x40,Player-1305-0C5A3F71,0000000000000000,412000,412000,18741,0,37248,"
           "3080,0,3090650,3090650,0,-1957.27,1284.17,2232,0.8964,619\n";
}

// A hit on the queen whose 17-field block gives her health and level.
std::string hitQueen(const std::string& maximum, const std::string& level) {
    return "9/14/2025 20:41:09.000-4  SWING_DAMAGE_LANDED," + player + "," + queen +
           ",Creature-0-3133-2657-21010-214502-00006E0A1B,0000000000000000," + maximum + "," + maximum +
           ",0,0,42857,0,1,0,0,0,1955.19,-4559.70,2232,3.8048," + level + ",23252,31635,-1,1,0,0,0,nil,nil,nil\n";
}

int64_t casts(const BuildFacts& facts, const std::string& spell = "439814") {
    auto it = facts.creatures.find("214502");
    if (it == facts.creatures.end()) return -1;
    auto s = it->second.spells.find(spell);
    return s == it->second.spells.end() ? -1 : s->second;
}

void append(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A file remembers the units, spells and levels it met; whatever the order
// of lines, the facts must be those of reading every line on its own. The
// units outnumber the reader's memory so that they displace each other,
// some come back with other flags, encounters start and end between them.
TEST(ReadLogFile, SameFactsAsLineByLine) {
    std::string log = learn();
    uint64_t seed = 12345;
    auto next = [&seed](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int i = 0; i < 6000; ++i) {
        const std::string n = std::to_string(next(700));
        const std::string flags = next(10) == 0 ? "0x514" : (next(2) ? "0xa48" : "0x10a48");
        const std::string unit = "Creature-0-3133-" + std::to_string(2600 + next(3)) + "-21010-" +
                                 std::to_string(214000 + std::stoi(n) % 300) + "-00006E" + n + "," + "\"Add " + n +
                                 "\"," + flags + ",0x0";
        const std::string stamp = "9/14/2025 20:41:07.123-4  ";
        switch (next(6)) {
            case 0:
                log += stamp + "ENCOUNTER_START," + std::to_string(2917 + next(3)) + ",\"Boss\",16,20,2657\n";
                break;
            case 1:
                log += stamp + "ENCOUNTER_END," + std::to_string(2917 + next(3)) + ",\"Boss\",16,20," +
                       std::to_string(next(2)) + ",4000\n";
                break;
            case 2:
                log += stamp + (next(2) ? "SPELL_CAST_SUCCESS," : "SPELL_AURA_APPLIED,") + unit + "," + player + "," +
                       std::to_string(430000 + next(40)) + ",\"Venom, Nova\",0x8\n";
                break;
            default: {
                // Damage with the block describing the target, at one of a few levels.
                const std::string id = unit.substr(0, unit.find(','));
                const std::string health = std::to_string(1000 + next(5000));
                log += stamp + "SPELL_DAMAGE," + player + "," + unit + ",1459,\"Arcane\",0x40," + id +
                       ",0000000000000000," + health + "," + health + ",0,0,42857,0,1,0,0,0,1955.19,-4559.70,2232,3.8048," +
                       std::to_string(80 + next(3)) + ",1,2,3\n";
            }
        }
    }
    Sandbox box;
    std::string path = box.write("WoWCombatLog.txt", log);
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts, 4096));

    LogFile byLine;
    BuildFacts factsByLine;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        readLine(std::string_view(log).substr(at, end - at), byLine, factsByLine);
    }
    byLine.offset = static_cast<int64_t>(log.size());
    EXPECT_GT(facts.creatures.size(), 250u);
    EXPECT_FALSE(facts.encounters.empty());
    EXPECT_TRUE(facts == factsByLine);
    EXPECT_EQ(file, byLine);
}

TEST(ReadLogFile, LineCutInTheMiddleIsReadOnceWhenComplete) {
    Sandbox box;
    std::string line = cast();
    std::string path = box.write("WoWCombatLog.txt", cast() + line.substr(0, 40));
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.offset, static_cast<int64_t>(line.size()));
    EXPECT_EQ(casts(facts), 1);

    // Nothing new: nothing changes.
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(casts(facts), 1);

    append(path, line.substr(40));
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.offset, static_cast<int64_t>(2 * line.size()));
    EXPECT_EQ(casts(facts), 2);
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(casts(facts), 2);
}

TEST(ReadLogFile, CarriageReturnsAreStrippedAndCounted) {
    Sandbox box;
    // The success flag "1" is the last field: it reads only without "\r".
    std::string text = "9/14/2025 20:40:00.000-4  ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657\r\n"
                       "9/14/2025 20:47:12.000-4  ENCOUNTER_END,2922,\"Queen Ansurek\",16,20,1\r\r\n";
    std::string path = box.write("WoWCombatLog.txt", text);
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.offset, static_cast<int64_t>(text.size()));
    EXPECT_EQ(facts.encounters["2922"].starts, 1);
    EXPECT_EQ(facts.encounters["2922"].kills, 1);
}

TEST(ReadLogFile, FileReplacedByShorterOneIsReadFromTheStart) {
    Sandbox box;
    std::string path = box.write("WoWCombatLog.txt", learn() + "9/14/2025 20:40:00.000-4  ENCOUNTER_START,2922,"
                                                               "\"Queen Ansurek\",16,20,2657\n" +
                                                         cast() + cast());
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.advanced, 17);
    EXPECT_EQ(file.encounter, "2922");
    EXPECT_EQ(casts(facts), 2);

    // A new log under the same name: no block length known yet, no encounter.
    writeText(path, cast() + hitQueen("500", "80"));
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.offset, static_cast<int64_t>(cast().size() + hitQueen("500", "80").size()));
    EXPECT_EQ(file.advanced, 0);
    EXPECT_EQ(file.encounter, "");
    EXPECT_EQ(casts(facts), 3);
    EXPECT_TRUE(facts.creatures["214502"].levels.empty());
    EXPECT_EQ(facts.encounters["2922"].creatures, TextSet{"214502"});
}

TEST(ReadLogFile, MissingFileIsNoErrorAndOtherFailuresAre) {
    Sandbox box;
    LogFile file{120, 17, "2922"};
    BuildFacts facts;
    EXPECT_TRUE(readLogFile(box / "WoWCombatLog-gone.txt", file, facts));
    EXPECT_EQ(file, (LogFile{120, 17, "2922"}));

    ::mkdir((box / "WoWCombatLog-folder.txt").c_str(), 0755);
    auto folder = readLogFile(box / "WoWCombatLog-folder.txt", file, facts);
    ASSERT_FALSE(folder);
    EXPECT_EQ(pathless(folder.error()).message, "read: is a directory");
    EXPECT_EQ(file, (LogFile{120, 17, "2922"}));

    // A pipe under a log's name must not hold the reader.
    ASSERT_EQ(::mkfifo((box / "WoWCombatLog-pipe.txt").c_str(), 0644), 0);
    EXPECT_FALSE(readLogFile(box / "WoWCombatLog-pipe.txt", file, facts));
}

TEST(ReadLogFile, NegativeOffsetStartsOver) {
    Sandbox box;
    std::string path = box.write("WoWCombatLog.txt", cast());
    LogFile file{-5, 0, ""};
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(casts(facts), 1);
    EXPECT_EQ(file.offset, static_cast<int64_t>(cast().size()));
}

// Lines longer than the buffer: read as a whole while the fields that the
// rules look at lie within the buffer, only counted otherwise; the lines
// after them are read either way.
TEST(ReadLogFile, LinesLongerThanTheBuffer) {
    // A hit on the queen (17-field block) with a long trailing field full of
    // quoted commas: its block lies near the start.
    std::string trailing(7000, 'y');
    for (size_t i = 0; i < trailing.size(); i += 7) trailing[i] = ',';
    std::string longHit = hitQueen("700", "81");
    longHit.insert(longHit.size() - 1, ",\"" + trailing + "\"");
    // A cast whose source name is long: the fields the rules need are not
    // all within a small buffer.
    std::string longFirst = "9/14/2025 20:41:07.123-4  SPELL_CAST_SUCCESS," +
                            queen.substr(0, queen.find(',')) + ",\"" + std::string(9000, 'z') + "\",0xa48,0x0," +
                            player + ",1,\"Spell\",0x8\n";
    // An 11.2 cast by the queen (30 arguments) whose last field is long.
    std::string longCast = "8/28/2025 14:32:42.64410  SPELL_CAST_SUCCESS," + queen + "," + player +
                           ",439814,\"Silken Tomb\",0x8,Creature-0-3133-2657-21010-214502-00006E0A1B,"
                           "0000000000000000,16867020,16867020,162189,0,45994,0,0,0,1,0,0,0,-1947.42,1277.39,0,"
                           "4.5332,\"" + std::string(5000, 'x') + "\"\n";
    std::string content = learn() + longHit + cast() + longFirst + cast("1") + longCast;

    // Line by line in memory.
    LogFile whole;
    BuildFacts wholeFacts;
    for (size_t from = 0; from < content.size();) {
        size_t feed = content.find('\n', from);
        readLine(std::string_view(content).substr(from, feed - from), whole, wholeFacts);
        from = feed + 1;
    }
    EXPECT_EQ(whole.advanced, 19);
    EXPECT_EQ(casts(wholeFacts, "1"), 2);

    struct Case {
        size_t buffer;
        int advanced;
        int64_t queenCasts;
        int64_t spellOne;
    } cases[] = {
        {1024, 17, 1, 1},
        {4096, 17, 1, 1},
        {logBufferSize, 19, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        Sandbox box;
        std::string path = box.write("WoWCombatLog.txt", content);
        LogFile file;
        BuildFacts facts;
        ASSERT_TRUE(readLogFile(path, file, facts, c.buffer));
        EXPECT_EQ(file.offset, static_cast<int64_t>(content.size()));
        EXPECT_EQ(file.advanced, c.advanced);
        EXPECT_EQ(casts(facts, "439814"), c.queenCasts);
        EXPECT_EQ(casts(facts, "1"), c.spellOne);
        EXPECT_EQ(facts.creatures["214502"].levels, (TextMap<int64_t>{{"81", 700}}));
    }
    // With the real buffer every one of these lines fits.
    Sandbox box;
    std::string path = box.write("WoWCombatLog.txt", content);
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(facts, wholeFacts);
    EXPECT_EQ(file, (LogFile{static_cast<int64_t>(content.size()), 19, ""}));
}

// A line of several megabytes passes through the real buffer, and the line
// after it is still read.
TEST(ReadLogFile, LineOfMegabytes) {
    std::string longHit = hitQueen("900", "82");
    longHit.insert(longHit.size() - 1, ",\"" + std::string(3 * logBufferSize + 17, 'q') + "\"");
    std::string content = learn() + longHit + cast();
    Sandbox box;
    std::string path = box.write("WoWCombatLog.txt", content);
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts));
    EXPECT_EQ(file.offset, static_cast<int64_t>(content.size()));
    EXPECT_EQ(facts.creatures["214502"].levels, (TextMap<int64_t>{{"82", 900}}));
    EXPECT_EQ(casts(facts), 1);
}

TEST(ReadLogFile, LongLineWithoutLineFeedWaits) {
    Sandbox box;
    std::string partial = "9/14/2025 20:41:07.123-4  SPELL_CAST_SUCCESS," + queen + "," + player + ",1,\"" +
                          std::string(3000, 'w');
    std::string path = box.write("WoWCombatLog.txt", cast() + partial);
    LogFile file;
    BuildFacts facts;
    ASSERT_TRUE(readLogFile(path, file, facts, 512));
    EXPECT_EQ(file.offset, static_cast<int64_t>(cast().size()));
    append(path, "\",0x8\n" + cast());
    ASSERT_TRUE(readLogFile(path, file, facts, 512));
    EXPECT_EQ(file.offset, static_cast<int64_t>(2 * cast().size() + partial.size() + 6));
    EXPECT_EQ(casts(facts), 2);
}

}  // namespace
}  // namespace vellik
