#include "frame/state.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/digest.h"
#include "frame/files.h"
#include "frame/own_writes.h"
#include "platform/platform.h"

namespace vellik {

namespace {

constexpr const char* stateFolderName = "orvane-vellik";

// What an interrupted atomic write left behind. Far longer than any write
// takes, so a file another running uploader is still writing is never removed.
constexpr long staleTemporarySeconds = 10 * 60;

bool isInstallID(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string trim(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string encodeLedger(const Ledger& ledger) {
    Json saves = Json::object();
    if (ledger.saves) {
        // std::map is already in byte order.
        for (const auto& [id, hash] : *ledger.saves) saves[id] = hash;
    }
    Json doc = Json::object();
    doc["key"] = ledger.key;
    doc["saves"] = ledger.saves ? saves : Json(nullptr);
    return fileJSON(doc);
}

std::string State::path(std::string_view name) const { return join(dir, std::string(name)); }

// The id in "install-id": the id itself, nothing (missing, empty or only
// white space: what a crash while the file was first written leaves), or an
// error for any other content, which is a user's edit and not ours to replace.
Result<std::optional<std::string>> State::storedInstallID() const {
    auto text = readFile(path("install-id"));
    if (!text) {
        if (notExist(text.error())) return std::optional<std::string>{};
        return text.error();
    }
    std::string id = trim(*text);
    if (id.empty()) return std::optional<std::string>{};
    if (!isInstallID(id)) return makeError("install-id is not 32 hex digits");
    return std::optional<std::string>{id};
}

Result<std::string> State::readInstallID() const {
    auto stored = storedInstallID();
    if (!stored) return stored.error();
    if (*stored) return **stored;
    return createInstallID();
}

Result<std::string> State::createInstallID() const {
    // Processes starting at once take turns, so that they all end with the
    // one id that was written first.
    FolderLock lock(dir);
    auto stored = storedInstallID();
    if (!stored) return stored.error();
    if (*stored) return **stored;
    auto id = randomHex(16);
    if (!id) return id.error();
    std::string file = path("install-id");
    std::string line = *id + "\n";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        auto placed = writeNew(file, line, 0600);
        if (!placed) return placed.error();
        if (*placed) return id;
        // Another process that did not take the lock was quicker.
        return readInstallID();
    }
    // An empty id left by a crash is replaced whole.
    if (auto written = writeAtomic(file, line, 0600); !written) return written.error();
    return id;
}

Status State::readLedger() {
    ledger = Ledger{};
    auto text = readFile(path("ledger.json"));
    if (!text) {
        if (notExist(text.error())) return {};
        return text.error();
    }
    auto doc = parseJSON(*text);
    if (!doc) return makeError("ledger.json: " + doc.error().message);
    if (!doc->is_object()) return makeError("ledger.json: not an object");
    if (auto it = doc->find("key"); it != doc->end() && !it->is_null()) {
        if (!it->is_string()) return makeError("ledger.json: key is not a text");
        ledger.key = it->get<std::string>();
    }
    if (auto it = doc->find("saves"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return makeError("ledger.json: saves is not an object");
        ledger.saves.emplace();
        for (const auto& [id, hash] : it->items()) {
            if (!hash.is_string()) return makeError("ledger.json: a save's hash is not a text");
            (*ledger.saves)[id] = hash.get<std::string>();
        }
    }
    return {};
}

bool State::sent(const std::string& file, const std::string& key, const std::string& hash) const {
    if (ledger.key != digest(key) || !ledger.saves) return false;
    auto it = ledger.saves->find(digest(file));
    return it != ledger.saves->end() && it->second == hash;
}

Status State::acknowledge(const std::string& file, const std::string& key, const std::string& hash) {
    // Re-read so that what another process stored in the meantime is kept.
    if (!readLedger()) ledger = Ledger{};
    std::string keyDigest = digest(key);
    if (ledger.key != keyDigest || !ledger.saves) {
        ledger = Ledger{keyDigest, std::map<std::string, std::string>{}};
    }
    (*ledger.saves)[digest(file)] = hash;
    return write("ledger.json", encodeLedger(ledger));
}

Status State::write(std::string_view name, std::string_view data) const {
    std::string file = path(name);
    OwnWrite own(file);
    return writeAtomic(file, data, 0600);
}

Status State::writeJSON(std::string_view name, const Json& value) const { return write(name, fileJSON(value)); }

std::string State::readKey() const {
    auto text = readFile(path("key"));
    if (!text) return "";
    return trim(*text);
}

Status State::storeKey(const std::string& key) const { return write("key", key + "\n"); }

void State::dropKey(const std::string& key) const {
    // A key replaced by a newer link in the meantime is never removed by a
    // late rejection of the old one.
    if (readKey() == key) (void)removeFile(path("key"));
}

std::string localTimestamp(std::time_t when) {
    std::tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    if (offset == 0) return std::string(stamp) + "Z";
    char zone[32];
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(stamp) + zone;
}

void State::log(std::string_view message) const {
    std::string line = localTimestamp(std::time(nullptr));
    line += ' ';
    line += message;
    line += '\n';
    writeStderr(line);
    std::string file = path("uploader.log");
    OwnWrite own(file);
    if (auto appended = appendLine(file, line, 0600); !appended) {
        writeStderr("log: " + pathless(appended.error()).message + "\n");
    }
}

Result<State> openStateAt(const std::string& dir) {
    if (auto made = makeDirs(dir, 0700); !made) return made.error();
    removeStaleTemporaries(dir, staleTemporarySeconds);
    State state;
    state.dir = dir;
    auto id = state.readInstallID();
    if (!id) return id.error();
    state.install = *id;
    if (auto read = state.readLedger(); !read) return read.error();
    return state;
}

Result<State> openState() {
    auto config = platform::configDir();
    if (!config) return config.error();
    return openStateAt(join(*config, stateFolderName));
}

}  // namespace vellik
