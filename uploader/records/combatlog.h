// Combat-log facts: which creatures each game build showed on which maps, at
// which level with how much health, which spells they cast, and which
// encounters were started and won. The game's combat logs are read
// incrementally, each complete line exactly once, and the facts are kept in
// the state folder's "combatlog.json".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "state/state.h"

namespace vellik {

template <class V>
using TextMap = std::map<std::string, V, std::less<>>;
using TextSet = std::set<std::string, std::less<>>;

struct CreatureFacts {
    TextMap<int64_t> levels;  // level in decimal -> highest maximum health seen at it
    TextSet maps;             // map (instance) ids where the creature was seen
    TextMap<int64_t> spells;  // spell id -> successful casts (0: only seen in other spell events)

    bool operator==(const CreatureFacts&) const = default;
};

struct EncounterFacts {
    int64_t map = 0;     // the instance id given when the encounter last started
    int64_t starts = 0;
    int64_t kills = 0;
    TextSet creatures;   // creatures seen while the encounter was in progress

    bool operator==(const EncounterFacts&) const = default;
};

struct BuildFacts {
    TextMap<CreatureFacts> creatures;    // by creature id as written in its unit id
    TextMap<EncounterFacts> encounters;  // by encounter id as written in the log

    bool operator==(const BuildFacts&) const = default;
};

// Where reading of one log file stands.
struct LogFile {
    int64_t offset = 0;     // bytes already read; always at the end of a complete line
    int advanced = 0;       // length of the advanced-parameter block: 0 (not known yet), 16, 17 or 19
    std::string encounter;  // the encounter in progress, empty when none

    bool operator==(const LogFile&) const = default;
};

// The record kept in "combatlog.json".
struct CombatLog {
    TextMap<LogFile> files;      // by the log file's path
    TextMap<BuildFacts> builds;  // by game build number

    bool operator==(const CombatLog&) const = default;
};

// One game client whose "Logs" folder is read.
struct LogClient {
    std::string root;     // the game folder
    std::string folder;   // the client folder's name in it
    std::string version;  // the client's version; its last dot-separated part is the build
};

// Reads the new lines of every client's logs into the stored facts, stores
// them again (also when nothing changed) and returns them. Failures are
// logged, never returned: a file that cannot be read is skipped, a store
// that fails makes the next pass read the same lines again.
CombatLog readCombatLogs(const State& state, const std::vector<LogClient>& clients);

// The stored facts; a missing or broken file gives empty maps.
CombatLog readCombatLog(const State& state);

// Stores log as "combatlog.json" (through "combatlog.json.next" and a rename).
Status writeCombatLog(const State& state, const CombatLog& log);

// The record as stored, and back. decodeCombatLog keeps whatever part of the
// text decodes and drops read positions that cannot be right.
std::string encodeCombatLog(const CombatLog& log);
CombatLog decodeCombatLog(std::string_view text);

// The facts of one build as JSON.
Json buildFactsJSON(const BuildFacts& facts);

// The value sent with every save as "QuillmereCombatLog": build -> facts, for
// every build with at least one creature or encounter; none when no build has
// any.
std::optional<Json> combatLogFacts(const CombatLog& log);

// The buffer that log files are read through.
inline constexpr size_t logBufferSize = 1 << 20;

// Reads the complete lines of path after file.offset into facts. A missing
// file is no error. A file shorter than the offset was replaced and is read
// from the start; a last line without line feed is left for the next call.
// Memory stays at the buffer whatever the length of the file or of a line; a
// line longer than the buffer is still read, unless its first 31 fields
// alone do not fit the buffer, and then it is only counted.
Status readLogFile(const std::string& path, LogFile& file, BuildFacts& facts, size_t bufferSize = logBufferSize);

// Reads one line, without its line feed, into facts: the rules as they
// are stated, every field split and every lookup made afresh. The file
// reader takes shortcuts and must come to the same facts.
void readLine(std::string_view line, LogFile& file, BuildFacts& facts);

// The comma-separated fields of text. A double quote toggles quoting: commas
// inside quotes belong to the field, and the quote characters are dropped.
std::vector<std::string> logFields(std::string_view text);

// The arguments of one event (the fields after the event name): the leading
// ones as read, and how many the line had. The file reader keeps the first
// 31 and counts one past them: no rule looks further.
struct LogArgs {
    std::span<const std::string_view> kept;
    size_t count = 0;

    // Argument i, or an empty text when it was not kept.
    std::string_view operator[](size_t i) const { return i < kept.size() ? kept[i] : std::string_view(); }
};

// A unit as an event names it.
struct LogUnit {
    std::string_view id;
    std::string_view flags;
};

// A unit that counts as a creature: its creature id and map id as written.
struct CreatureUnit {
    std::string_view id;
    std::string_view map;

    bool operator==(const CreatureUnit&) const = default;
};

// The creature behind a unit: a "Creature" or "Vehicle" unit id of seven
// parts whose creature id reads as an integer, with the flags of a
// non-player character outside the player's group that the game controls.
std::optional<CreatureUnit> creature(std::string_view unit, std::string_view flags);

// ENCOUNTER_START: counts the start and makes the encounter the current one.
void encounterStart(const LogArgs& args, LogFile& file, BuildFacts& facts);

// The advanced parameters of a line: learns the block length from
// SPELL_CAST_SUCCESS lines and keeps the highest maximum health per level of
// the creature that the block describes.
void advanced(std::string_view event, const LogArgs& args, size_t size, const std::array<LogUnit, 2>& units,
              LogFile& file, BuildFacts& facts);

// An integer as the log writes it: decimal, or with a base prefix ("0x",
// "0o", "0b", or a leading 0 for octal), optionally signed.
std::optional<int64_t> logInteger(std::string_view text);

}  // namespace vellik
