// The pass over every client's logs and the stored "combatlog.json".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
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

// A successful cast by a creature of the given id on map 2657.
std::string cast(const std::string& creatureId, const std::string& spell) {
    // One whole line with its newline. The creature id goes in the sixth dash field and 2657 in
    // the fourth, so every cast lands on map 2657.
    return "9/14/2025 20:41:07.123-4  SPELL_CAST_SUCCESS,Creature-0-3133-2657-21010-" + creatureId +
           "-00006E0A1B,\"Queen Ansurek\",0xa48,0x0,Player-1305-0C5A3F71,\"Hallvar-Kazzak-EU\",0x514,0x0," + spell +
           ",\"Silken Tomb\",0x8\n";
}

// Returns the count of casts of spell by creatureId in build, or -1 when the build, creature or
// spell is missing. This tells absence apart from a stored 0.
int64_t casts(const CombatLog& log, const std::string& build, const std::string& creatureId, const std::string& spell) {
    auto b = log.builds.find(build);
    if (b == log.builds.end()) return -1;
    auto c = b->second.creatures.find(creatureId);
    if (c == b->second.creatures.end()) return -1;
    auto s = c->second.spells.find(spell);
    return s == c->second.spells.end() ? -1 : s->second;
}

struct Fixture {
    Sandbox box;
    State state;

    Fixture() {
        auto opened = openStateAt(box / "state");
        EXPECT_TRUE(opened) << opened.error().message;
        state = *opened;
    }
    std::string root() const { return box / "World of Warcraft [EU]"; }
    // Writes text to a log under the client's Logs folder in the game root. It returns the full
    // path, which is also the file's key in log.files.
    std::string log(const std::string& client, const std::string& name, const std::string& text) const {
        return box.write("World of Warcraft [EU]/" + client + "/Logs/" + name, text);
    }
    // A pass that succeeds adds no combat log entry here; failures and recoveries do, as the
    // checks below show.
    std::string uploaderLog() const { return readText(state.path("uploader.log")); }
};

// Keeps the old text first, so bytes already read keep their offsets and only the new tail is
// unread.
void append(const std::string& path, const std::string& text) {
    writeText(path, readText(path) + text);
}

TEST(ReadCombatLogs, EachClientsLogsGoToItsBuildAndAreStored) {
    Fixture f;
    // Both dated .txt logs are read. The .log file, other names and a folder named like a log are
    // not, so 439814 counts 2 and spells 1 and 2 are absent.
    std::string retail = f.log("_retail_", "WoWCombatLog-091425_204107.txt", cast("214502", "439814"));
    f.log("_retail_", "WoWCombatLog-091325_190000.txt", cast("214502", "439814"));
    f.log("_retail_", "WoWCombatLog.log", cast("214502", "1"));
    f.log("_retail_", "Other.txt", cast("214502", "2"));
    ::mkdir((f.root() + "/_retail_/Logs/WoWCombatLog-folder.txt").c_str(), 0755);
    f.log("_classic_era_", "WoWCombatLog-091425_210000.txt", cast("11502", "19451"));

    // Builds are keyed by the version's last dotted part, so 11.2.0.62213 gives 62213.
    std::vector<LogClient> clients{{f.root(), "_retail_", "11.2.0.62213"},
                                   {f.root(), "_classic_era_", "1.15.7.61582"},
                                   {f.root(), "_ptr_", "11.2.5.62300"}};
    CombatLog log = readCombatLogs(f.state, clients);

    EXPECT_EQ(casts(log, "62213", "214502", "439814"), 2);
    EXPECT_EQ(casts(log, "62213", "214502", "1"), -1);
    EXPECT_EQ(casts(log, "62213", "214502", "2"), -1);
    EXPECT_EQ(casts(log, "61582", "11502", "19451"), 1);
    // A client without logs adds no build.
    EXPECT_FALSE(log.builds.contains("62300"));
    // Three files were read: the two retail logs and the classic one. The _ptr_ client has none.
    ASSERT_EQ(log.files.size(), 3u);
    // offset is the byte count consumed, here the one line with its newline.
    EXPECT_EQ(log.files.at(retail).offset, static_cast<int64_t>(cast("214502", "439814").size()));

    // Stored compact, owner-only, nothing left beside it.
    EXPECT_EQ(readText(f.state.path("combatlog.json")), encodeCombatLog(log));
    EXPECT_EQ(readCombatLog(f.state), log);
    struct stat st {};
    ASSERT_EQ(::stat(f.state.path("combatlog.json").c_str(), &st), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(testing::exists(f.state.path("combatlog.json.next")));
    EXPECT_EQ(f.uploaderLog().find("combat log"), std::string::npos);
}

TEST(ReadCombatLogs, LaterPassesReadOnlyNewLines) {
    Fixture f;
    std::string path = f.log("_retail_", "WoWCombatLog.txt", cast("214502", "439814"));
    std::vector<LogClient> clients{{f.root(), "_retail_", "11.2.0.62213"}};
    (void)readCombatLogs(f.state, clients);
    // Appends a whole line plus the first 30 bytes of another, with no newline. Only the whole
    // line counts, so the total becomes 2.
    append(path, cast("214502", "439814") + cast("214502", "439814").substr(0, 30));
    CombatLog second = readCombatLogs(f.state, clients);
    EXPECT_EQ(casts(second, "62213", "214502", "439814"), 2);
    // Stored facts are the base of the next pass even without new lines.
    CombatLog third = readCombatLogs(f.state, clients);
    // The partial line is still not counted. The stored facts carry the earlier counts forward, so
    // the third pass adds nothing.
    EXPECT_EQ(third, second);
}

TEST(ReadCombatLogs, ClientsSharingARootAndALogNameKeepTheirOwnPositions) {
    Fixture f;
    // Both clients use the same file name under one root. Entries are keyed by full path, so each
    // file's offset advances on its own.
    std::string retail = f.log("_retail_", "WoWCombatLog.txt", cast("214502", "439814") + cast("214502", "439814"));
    std::string ptr = f.log("_ptr_", "WoWCombatLog.txt", cast("229953", "460600"));
    std::vector<LogClient> clients{{f.root(), "_retail_", "11.2.0.62213"}, {f.root(), "_ptr_", "11.2.5.62300"}};

    (void)readCombatLogs(f.state, clients);
    append(retail, cast("214502", "439814"));
    append(ptr, cast("229953", "460600"));
    (void)readCombatLogs(f.state, clients);
    // After three passes, retail holds 2 + 1 = 3 casts and ptr holds 1 + 1 = 2, and neither
    // creature leaks into the other build.
    CombatLog log = readCombatLogs(f.state, clients);

    // Every line counted exactly once, in its own client's build.
    EXPECT_EQ(casts(log, "62213", "214502", "439814"), 3);
    EXPECT_EQ(casts(log, "62300", "229953", "460600"), 2);
    EXPECT_EQ(casts(log, "62213", "229953", "460600"), -1);
    EXPECT_EQ(log.files.size(), 2u);
}

TEST(ReadCombatLogs, VersionWithoutDotIsTheBuild) {
    Fixture f;
    f.log("_retail_", "WoWCombatLog.txt", cast("214502", "439814"));
    // A version with no dot is used whole as the build.
    CombatLog log = readCombatLogs(f.state, {{f.root(), "_retail_", "62213"}});
    EXPECT_EQ(casts(log, "62213", "214502", "439814"), 1);
}

TEST(ReadCombatLogs, StoreIsWrittenOnEveryCallEvenWithoutLogs) {
    Fixture f;
    // With no logs, both maps stay empty and the compact store is still written.
    CombatLog log = readCombatLogs(f.state, {{f.root(), "_retail_", "11.2.0.62213"}});
    EXPECT_TRUE(log.files.empty());
    EXPECT_TRUE(log.builds.empty());
    EXPECT_EQ(readText(f.state.path("combatlog.json")), R"({"files":{},"builds":{}})");
}

#ifdef __linux__
TEST(ReadCombatLogs, UnreadableLogIsLoggedWithoutPathAndTheOthersAreRead) {
    Fixture f;
    std::string good = f.log("_retail_", "WoWCombatLog-b.txt", cast("214502", "439814"));
    // A file that opens but cannot be read.
    std::string bad = f.root() + "/_retail_/Logs/WoWCombatLog-a.txt";
    // Opening /proc/self/mem succeeds, but the checks below expect reading it to fail with an
    // input/output error.
    ASSERT_EQ(::symlink("/proc/self/mem", bad.c_str()), 0);
    CombatLog log = readCombatLogs(f.state, {{f.root(), "_retail_", "11.2.0.62213"}});
    EXPECT_EQ(casts(log, "62213", "214502", "439814"), 1);
    std::string written = f.uploaderLog();
    // The failure is logged with its step and error text, while the game root's path is kept out
    // of the line.
    EXPECT_NE(written.find(" combat log result=failed: read: input/output error\n"), std::string::npos) << written;
    EXPECT_EQ(written.find(f.root()), std::string::npos);
}
#endif

TEST(ReadCombatLogs, AFolderInTheStoresPlaceIsKeptAsideAndTheFactsStored) {
    Fixture f;
    f.log("_retail_", "WoWCombatLog.txt", cast("214502", "439814"));
    std::vector<LogClient> clients{{f.root(), "_retail_", "11.2.0.62213"}};
    // A folder sits where the store file should be, so storing must first move it aside.
    ASSERT_EQ(::mkdir(f.state.path("combatlog.json").c_str(), 0700), 0);
    CombatLog read = readCombatLogs(f.state, clients);
    EXPECT_EQ(casts(read, "62213", "214502", "439814"), 1);
    // The folder is renamed with the combatlog.json.broken- prefix, and the new facts are stored
    // in its place.
    EXPECT_NE(f.uploaderLog().find(" recover file=combatlog.json kept=combatlog.json.broken-"), std::string::npos)
        << f.uploaderLog();
    EXPECT_FALSE(testing::exists(f.state.path("combatlog.json.next")));
    EXPECT_EQ(readCombatLog(f.state), read);
}

TEST(ReadCombatLogs, BrokenStoreStartsOver) {
    Fixture f;
    f.log("_retail_", "WoWCombatLog.txt", cast("214502", "439814"));
    std::vector<LogClient> clients{{f.root(), "_retail_", "11.2.0.62213"}};
    CombatLog first = readCombatLogs(f.state, clients);
    writeText(f.state.path("combatlog.json"), R"({"files":{"x":{"offset":)");
    // A store that does not decode reads as an empty record.
    EXPECT_EQ(readCombatLog(f.state), CombatLog{});
    // With the store empty, the log starts again at offset 0 and is read once, giving the first
    // pass's counts rather than double.
    EXPECT_EQ(readCombatLogs(f.state, clients), first);
}

// Two uploader processes storing at the same moment: the file always holds
// one whole record, never a mix of the two.
TEST(CombatLogStore, ConcurrentStoresNeverMix) {
    Fixture f;
    CombatLog big, small;
    // 3000 creatures make big's text far longer than small's, so an overlapped or cut-short write
    // would match neither text.
    for (int i = 0; i < 3000; ++i) big.builds["62213"].creatures[std::to_string(200000 + i)].maps.insert("2657");
    // LogFile's fields are offset, advanced and encounter, the order encodeCombatLog writes them
    // in.
    small.files["/g/_retail_/Logs/WoWCombatLog.txt"] = LogFile{10, 17, ""};
    const std::string bigText = encodeCombatLog(big), smallText = encodeCombatLog(small);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        // The child stores small and big in turn, the opposite order to the parent, and reports
        // success through its exit status. _exit skips atexit handlers in the child.
        for (int i = 0; i < 200; ++i) ok = ok && bool(writeCombatLog(f.state, i % 2 ? big : small));
        ::_exit(ok ? 0 : 1);
    }
    int mixed = 0;
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(writeCombatLog(f.state, i % 2 ? small : big));
        // Read right after each store, while the child may be writing.
        std::string now = readText(f.state.path("combatlog.json"));
        if (now != bigText && now != smallText) ++mixed;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(mixed, 0);
    std::string last = readText(f.state.path("combatlog.json"));
    EXPECT_TRUE(last == bigText || last == smallText);
    EXPECT_FALSE(testing::exists(f.state.path("combatlog.json.next")));
}

TEST(CombatLogStore, EncodesCompactInByteOrder) {
    CombatLog log;
    log.files["/g/_retail_/Logs/WoWCombatLog.txt"] = LogFile{1234, 17, "2922"};
    BuildFacts& facts = log.builds["62213"];
    // CreatureFacts holds levels, maps and spells in that order. maps is a set, so "10" is written
    // before "2657".
    facts.creatures["214502"] = CreatureFacts{{{"80", 1735175400}, {"9", 5}}, {"2657", "10"}, {{"439814", 2}, {"1", 0}}};
    facts.creatures["Z"] = {};
    facts.creatures["a"] = {};
    // Keys sort by byte: digits first, then "Z", then "a", then this key, whose first byte, 0xc3,
    // is above every ASCII byte.
    facts.creatures["\xc3\xa9"] = {};
    // EncounterFacts holds the map, starts, kills and the creatures seen.
    facts.encounters["2922"] = EncounterFacts{2657, 3, 1, {"214502"}};
    log.builds["61582"] = {};
    std::string text = encodeCombatLog(log);
    // Levels also sort by bytes, so "80" comes before "9", and build 61582 comes before 62213.
    EXPECT_EQ(text,
              R"({"files":{"/g/_retail_/Logs/WoWCombatLog.txt":{"offset":1234,"advanced":17,"encounter":"2922"}},)"
              R"("builds":{"61582":{"creatures":{},"encounters":{}},"62213":{"creatures":{)"
              R"("214502":{"levels":{"80":1735175400,"9":5},"maps":{"10":true,"2657":true},"spells":{"1":0,"439814":2}},)"
              R"("Z":{"levels":{},"maps":{},"spells":{}},"a":{"levels":{},"maps":{},"spells":{}},)"
              "\"\xc3\xa9\":{\"levels\":{},\"maps\":{},\"spells\":{}}},"
              R"("encounters":{"2922":{"map":2657,"starts":3,"kills":1,"creatures":{"214502":true}}}}}})");
    EXPECT_EQ(decodeCombatLog(text), log);
}

TEST(CombatLogStore, DecodingKeepsWhatFitsAndDropsImpossiblePositions) {
    struct Case {
        const char* name;
        std::string text;
        CombatLog want;
    } cases[] = {
        {"not JSON", "{\"files\":", {}},
        {"not an object", "[1,2]", {}},
        {"wrong types are skipped",
         R"({"files":{"a":{"offset":"12","advanced":17,"encounter":5},"b":3},)"
         R"("builds":{"1":{"creatures":{"7":{"levels":{"80":1.5,"81":9},"maps":{"2657":true,"1":false,"2":1},)"
         R"("spells":[]}},"encounters":{"9":{"map":"x","starts":2,"kills":-1,"creatures":null}}},"2":[]}})",
         CombatLog{{{"a", LogFile{0, 17, ""}}},
                   {{"1", BuildFacts{{{"7", CreatureFacts{{{"81", 9}}, {"2657"}, {}}}},
                                     {{"9", EncounterFacts{0, 2, -1, {}}}}}}}}},
        {"negative offset starts the file over",
         R"({"files":{"a":{"offset":-4,"advanced":17,"encounter":"2922"}}})", CombatLog{{{"a", LogFile{}}}, {}}},
        {"block lengths the reader never stores are forgotten",
         R"({"files":{"a":{"offset":10,"advanced":18},"b":{"offset":10,"advanced":19},"c":{"offset":10,"advanced":-17}}})",
         CombatLog{{{"a", LogFile{10, 0, ""}}, {"b", LogFile{10, 19, ""}}, {"c", LogFile{10, 0, ""}}}, {}}},
        {"numbers beyond 64 bits are skipped",
         R"({"files":{"a":{"offset":18446744073709551615}}})", CombatLog{{{"a", LogFile{}}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value of the wrong type is dropped by itself: a string offset reads 0, kills of -1 is
        // kept, null creatures are empty, and an array build vanishes. A negative offset resets
        // the whole file entry, and advanced keeps 19 but turns 18 and -17 into 0.
        CombatLog got = decodeCombatLog(c.text);
        // Compared through encodeCombatLog, so the check is against the stored text form.
        EXPECT_EQ(encodeCombatLog(got), encodeCombatLog(c.want));
    }
}

TEST(CombatLogStore, MissingFileIsEmpty) {
    Fixture f;
    // A store file that does not exist reads as an empty record.
    EXPECT_EQ(readCombatLog(f.state), CombatLog{});
}

TEST(CombatLogFacts, OnlyBuildsWithCreaturesOrEncounters) {
    CombatLog log;
    EXPECT_EQ(combatLogFacts(log), std::nullopt);
    log.builds["61582"] = {};
    log.files["x"] = LogFile{10, 0, ""};
    // Builds with neither creatures nor encounters, and the files map, do not make facts.
    EXPECT_EQ(combatLogFacts(log), std::nullopt);

    log.builds["62213"].creatures["214502"].maps.insert("2657");
    log.builds["62300"].encounters["2922"] = EncounterFacts{2657, 1, 0, {}};
    auto facts = combatLogFacts(log);
    ASSERT_TRUE(facts);
    // The facts hold builds only, keyed by build, without the files map.
    EXPECT_EQ(facts->dump(),
              R"({"62213":{"creatures":{"214502":{"levels":{},"maps":{"2657":true},"spells":{}}},"encounters":{}},)"
              R"("62300":{"creatures":{},"encounters":{"2922":{"map":2657,"starts":1,"kills":0,"creatures":{}}}}})");
}

}  // namespace
}  // namespace vellik
