// The stored combat-log facts: "combatlog.json", its encoding, and the pass
// over every client's logs.
#include "records/combatlog.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/lettercase.h"
#include "common/files.h"
#include "common/own_writes.h"

namespace vellik {

namespace {

constexpr const char* storeName = "combatlog.json";
constexpr const char* nextName = "combatlog.json.next";

// Appends to a JSON object whose keys arrive unique and in order, without
// the search that an ordered object does on every insertion.
void append(Json& object, const std::string& key, Json value) {
    static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).emplace_back(key, std::move(value));
}

Json countsJSON(const TextMap<int64_t>& counts) {
    Json out = Json::object();
    for (const auto& [key, value] : counts) append(out, key, value);
    return out;
}

Json setJSON(const TextSet& set) {
    Json out = Json::object();
    for (const auto& key : set) append(out, key, true);
    return out;
}

Json creatureJSON(const CreatureFacts& facts) {
    Json out = Json::object();
    append(out, "levels", countsJSON(facts.levels));
    append(out, "maps", setJSON(facts.maps));
    append(out, "spells", countsJSON(facts.spells));
    return out;
}

Json encounterJSON(const EncounterFacts& facts) {
    Json out = Json::object();
    append(out, "map", facts.map);
    append(out, "starts", facts.starts);
    append(out, "kills", facts.kills);
    append(out, "creatures", setJSON(facts.creatures));
    return out;
}

Json logFileJSON(const LogFile& file) {
    Json out = Json::object();
    append(out, "offset", file.offset);
    append(out, "advanced", file.advanced);
    append(out, "encounter", file.encounter);
    return out;
}

std::optional<int64_t> jsonInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Calls each(key, value) for every member when value is an object.
template <class Each>
void members(const Json& object, const char* name, Each&& each) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_object()) return;
    for (const auto& [key, value] : it->items()) each(key, value);
}

void readInteger(const Json& object, const char* name, int64_t& into) {
    if (auto it = object.find(name); it != object.end()) {
        if (auto number = jsonInteger(*it)) into = *number;
    }
}

void decodeCounts(const Json& object, const char* name, TextMap<int64_t>& into) {
    members(object, name, [&into](const std::string& key, const Json& value) {
        if (auto number = jsonInteger(value)) into[key] = *number;
    });
}

void decodeSet(const Json& object, const char* name, TextSet& into) {
    members(object, name, [&into](const std::string& key, const Json& value) {
        if (value.is_boolean() && value.get<bool>()) into.insert(key);
    });
}

LogFile decodeLogFile(const Json& object) {
    LogFile file;
    readInteger(object, "offset", file.offset);
    int64_t block = 0;
    readInteger(object, "advanced", block);
    if (block == 16 || block == 17 || block == 19) file.advanced = static_cast<int>(block);
    if (auto it = object.find("encounter"); it != object.end() && it->is_string()) file.encounter = it->get<std::string>();
    // A position that no read could have left: start that file over.
    if (file.offset < 0) file = LogFile{};
    return file;
}

BuildFacts decodeBuild(const Json& object) {
    BuildFacts facts;
    members(object, "creatures", [&facts](const std::string& id, const Json& value) {
        if (!value.is_object()) return;
        CreatureFacts& creature = facts.creatures[id];
        decodeCounts(value, "levels", creature.levels);
        decodeSet(value, "maps", creature.maps);
        decodeCounts(value, "spells", creature.spells);
    });
    members(object, "encounters", [&facts](const std::string& id, const Json& value) {
        if (!value.is_object()) return;
        EncounterFacts& encounter = facts.encounters[id];
        readInteger(value, "map", encounter.map);
        readInteger(value, "starts", encounter.starts);
        readInteger(value, "kills", encounter.kills);
        decodeSet(value, "creatures", encounter.creatures);
    });
    return facts;
}

// The build number of a client version: its last dot-separated part.
std::string buildOf(const std::string& version) {
    auto dot = version.rfind('.');
    return dot == std::string::npos ? version : version.substr(dot + 1);
}

bool isLogName(std::string_view name) {
    constexpr std::string_view prefix = "WoWCombatLog";
    constexpr std::string_view suffix = ".txt";
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// The names of the combat logs in folder (regular files, links followed),
// in name order; none when the folder cannot be listed. The names are
// matched here rather than by a file-name pattern over the whole path, so
// that pattern characters in the game folder's name stay plain characters.
std::vector<std::string> logNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!isLogName(name)) continue;
        struct stat st {};
        if (::stat(join(folder, std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Writes data to next and renames it over path. Another uploader process of
// the same user may store at the same moment; the lock on next keeps the two
// writes from mixing in one file, and a writer that waited while the other
// renamed the file away starts again on a fresh one.
Status replaceThrough(const std::string& next, const std::string& path, std::string_view data) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto opened = openPlain(next, O_WRONLY | O_CREAT, 0600);
        if (!opened) return opened.error();
        int fd = *opened;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) return pathError("lock", next, errno);
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0) return pathError("stat", next, errno);
        if (::stat(next.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;

        Status result;
        if (::ftruncate(fd, 0) != 0) result = pathError("truncate", next, errno);
        if (result) result = writeAll(fd, data, next);
        if (result && ::fchmod(fd, 0600) != 0) result = pathError("chmod", next, errno);
        // On disk before the rename, so that a power loss leaves the old or
        // the new facts, never an empty file.
        if (result && ::fsync(fd) != 0) result = pathError("sync", next, errno);
        if (result && ::rename(next.c_str(), path.c_str()) != 0) result = pathError("rename", next, errno);
        if (!result) ::unlink(next.c_str());
        return result;
    }
    return pathError("open", next, EAGAIN);
}

}  // namespace

std::string encodeCombatLog(const CombatLog& log) {
    Json files = Json::object();
    for (const auto& [key, file] : log.files) append(files, key, logFileJSON(file));
    Json builds = Json::object();
    for (const auto& [build, facts] : log.builds) append(builds, build, buildFactsJSON(facts));
    Json out = Json::object();
    append(out, "files", std::move(files));
    append(out, "builds", std::move(builds));
    return wireJSON(out);
}

namespace {

CombatLog decodeCombatLogDocument(const Json& doc) {
    CombatLog log;
    members(doc, "files", [&log](const std::string& key, const Json& value) {
        if (value.is_object()) log.files[key] = decodeLogFile(value);
    });
    members(doc, "builds", [&log](const std::string& build, const Json& value) {
        if (value.is_object()) log.builds[build] = decodeBuild(value);
    });
    return log;
}

// The stored file as its reader accepts it: a record whose outline is
// broken is damaged as a whole; a wrong member inside is only skipped.
Result<CombatLog> decodeStored(std::string_view text) {
    auto doc = parseJSON(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) return makeError("not an object");
    for (const char* name : {"files", "builds"}) {
        if (auto it = doc->find(name); it != doc->end() && !it->is_object()) {
            return makeError(std::string(name) + " is not an object");
        }
    }
    return decodeCombatLogDocument(*doc);
}

}  // namespace

CombatLog decodeCombatLog(std::string_view text) {
    auto doc = parseJSON(text);
    if (!doc || !doc->is_object()) return {};
    return decodeCombatLogDocument(*doc);
}

Json buildFactsJSON(const BuildFacts& facts) {
    Json creatures = Json::object();
    for (const auto& [id, creature] : facts.creatures) append(creatures, id, creatureJSON(creature));
    Json encounters = Json::object();
    for (const auto& [id, encounter] : facts.encounters) append(encounters, id, encounterJSON(encounter));
    Json out = Json::object();
    append(out, "creatures", std::move(creatures));
    append(out, "encounters", std::move(encounters));
    return out;
}

std::optional<Json> combatLogFacts(const CombatLog& log) {
    Json builds = Json::object();
    for (const auto& [build, facts] : log.builds) {
        if (facts.creatures.empty() && facts.encounters.empty()) continue;
        append(builds, build, buildFactsJSON(facts));
    }
    if (builds.empty()) return std::nullopt;
    return builds;
}

CombatLog readCombatLog(const State& state) {
    return readRecovered<CombatLog>(state, storeName, largeStateFile, decodeStored).value_or(CombatLog{});
}

Status writeCombatLog(const State& state, const CombatLog& log) {
    OwnWrite own(state.path(storeName));
    std::string text = encodeCombatLog(log);
    Status stored = replaceThrough(state.path(nextName), state.path(storeName), text);
    // Something planted at the ".next" name is kept aside, never written through.
    if (!stored && is(stored.error(), errNotPlainFile) && state.recover(nextName, stored.error(), "replaced")) {
        stored = replaceThrough(state.path(nextName), state.path(storeName), text);
    }
    return stored;
}

CombatLog readCombatLogs(const State& state, const std::vector<LogClient>& clients) {
    CombatLog log = readCombatLog(state);
    for (const LogClient& client : clients) {
        // Under Wine the folder may be spelled "logs".
        std::string folder = findPath(join(client.root, client.folder), "Logs");
        std::vector<std::string> names = logNames(folder);
        if (names.empty()) continue;
        BuildFacts& facts = log.builds[buildOf(client.version)];
        for (const std::string& name : names) {
            // Each file keeps its own position: clients of one game folder
            // write logs of the same names.
            std::string path = join(folder, name);
            LogFile& file = log.files[path];
            if (auto read = readLogFile(path, file, facts); !read) {
                state.log("combat log result=failed: " + pathless(read.error()).message);
            }
        }
    }
    if (auto stored = writeCombatLog(state, log); !stored) {
        state.log("combat log result=failed: " + pathless(stored.error()).message);
    }
    return log;
}

}  // namespace vellik
