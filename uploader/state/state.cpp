#include "state/state.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <set>

#include "common/digest.h"
#include "common/files.h"
#include "state/log_writer.h"
#include "common/own_writes.h"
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

// The id in "install-id", or nothing when there is none yet. Content that is
// not an id, or a name that is not a plain file, is an error without errno.
Result<std::optional<std::string>> State::storedInstallID() const {
    auto text = readPlain(path("install-id"), smallStateFile);
    if (!text) {
        if (notExist(text.error())) return std::optional<std::string>{};
        return text.error();
    }
    std::string id = trim(*text);
    if (id.empty()) return makeError("install-id is empty");
    if (!isInstallID(id)) return makeError("install-id is not 32 hex digits");
    return std::optional<std::string>{id};
}

Result<std::string> State::readInstallID() const {
    if (auto stored = storedInstallID(); stored && *stored) return **stored;
    return createInstallID();
}

Result<std::string> State::createInstallID() const {
    // Processes starting at once take turns, so that they all end with the
    // one id that was written first, and only one replaces a damaged one.
    FolderLock lock(dir);
    auto stored = storedInstallID();
    if (stored && *stored) return **stored;
    if (!stored) {
        if (stored.error().code != 0) return stored.error();
        if (auto moved = recover("install-id", stored.error(), "replaced"); !moved) return moved.error();
    }
    auto id = randomHex(16);
    if (!id) return id.error();
    auto placed = writeNew(path("install-id"), *id + "\n", 0600);
    if (!placed) return placed.error();
    if (*placed) return id;
    // Another process that did not take the lock was quicker.
    auto quicker = storedInstallID();
    if (quicker && *quicker) return **quicker;
    return makeError("install-id could not be created");
}

namespace {

Result<Ledger> decodeLedger(std::string_view text) {
    auto doc = parseJSON(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) return makeError("not an object");
    Ledger ledger;
    if (auto it = doc->find("key"); it != doc->end() && !it->is_null()) {
        if (!it->is_string()) return makeError("key is not a text");
        ledger.key = it->get<std::string>();
    }
    if (auto it = doc->find("saves"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return makeError("saves is not an object");
        ledger.saves.emplace();
        for (const auto& [id, hash] : it->items()) {
            if (!hash.is_string()) return makeError("a save's hash is not a text");
            (*ledger.saves)[id] = hash.get<std::string>();
        }
    }
    return ledger;
}

}  // namespace

Status State::readLedger() {
    ledger = Ledger{};
    auto text = readOwn("ledger.json", largeStateFile);
    if (!text) return text.error();
    if (!*text) return {};
    // A damaged ledger costs at most one more send per save; the site
    // recognises what it already has.
    auto decoded = decodeLedger(**text);
    if (!decoded) return recover("ledger.json", decoded.error());
    ledger = std::move(*decoded);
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
    // The rename would replace a link or FIFO without following it, but a
    // folder would stay; either way what was there is kept aside and logged.
    struct stat st {};
    std::string file = path(name);
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        (void)recover(name, notPlainFile(st.st_mode), "replaced");
    }
    OwnWrite own(file);
    return writeAtomic(file, data, 0600);
}

Status State::writeJSON(std::string_view name, const Json& value) const { return write(name, fileJSON(value)); }

Result<std::optional<std::string>> State::readOwn(std::string_view name, size_t limit) const {
    auto text = readPlain(path(name), limit);
    if (text) return std::optional<std::string>{std::move(*text)};
    if (notExist(text.error())) return std::optional<std::string>{};
    // No errno: not a plain file, or too large; a failed call is returned.
    if (text.error().code != 0) return text.error();
    if (auto moved = recover(name, text.error()); !moved) return moved.error();
    return std::optional<std::string>{};
}

Status State::recover(std::string_view name, const Error& why, std::string_view outcome) const {
    std::string subject = "recover file=" + std::string(name);
    auto kept = moveAside(path(name));
    if (!kept) {
        // Another process moved it first.
        if (notExist(kept.error())) return {};
        logOnce(subject + " result=failed: " + pathless(kept.error()).message + " (" + why.message + ")");
        return kept.error();
    }
    std::string keptName = kept->substr(kept->find_last_of('/') + 1);
    log(subject + " kept=" + keptName + " result=" + std::string(outcome) + ": " + why.message);
    return {};
}

namespace {

// A key travels in a header: printable ASCII without spaces.
bool isKey(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

std::mutex loggedMu;
std::set<std::string>& logged() {
    // Never destroyed: threads that outlive main may still log.
    static auto& messages = *new std::set<std::string>();
    return messages;
}

}  // namespace

std::string State::readKey() const {
    // Never recovered: a key that cannot be read means not linked, and the
    // next link replaces it.
    auto text = readPlain(path("key"), 64 * 1024);
    if (!text) {
        if (!notExist(text.error())) logOnce("key result=refused: " + pathless(text.error()).message);
        return "";
    }
    std::string key = trim(*text);
    if (key.empty()) return "";
    if (!isKey(key)) {
        logOnce("key result=refused: not a key");
        return "";
    }
    return key;
}

Status State::storeKey(const std::string& key) const { return write("key", key + "\n"); }

void State::dropKey(const std::string& key) const {
    // A key replaced by a newer link in the meantime is never removed by a
    // late rejection of the old one.
    if (readKey() == key) (void)removeFile(path("key"));
}

void State::logOnce(const std::string& message) const {
    {
        std::lock_guard lock(loggedMu);
        if (!logged().insert(dir + "\n" + message).second) return;
    }
    log(message);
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

namespace {

std::string& logWriter() {
    static auto& writer = *new std::string();  // never destroyed, like the set above
    return writer;
}

struct LogRound {
    bool open = false;
    std::set<std::string, std::less<>> written;
};

LogRound& logRound() {
    thread_local LogRound round;
    return round;
}

std::string stampedLine(std::string_view message) {
    std::string line = localTimestamp(std::time(nullptr));
    line += ' ';
    if (!logWriter().empty()) line += "by=" + logWriter() + ' ';
    line += message;
    line += '\n';
    return line;
}

}  // namespace

void markLogWriter(std::string_view writer) { logWriter() = writer; }

void beginLogRound() {
    logRound().open = true;
    logRound().written.clear();
}

void State::log(std::string_view message) const {
    if (LogRound& round = logRound(); round.open && !round.written.emplace(message).second) return;
    std::string line = stampedLine(message);
    writeStderr(line);
    std::string file = path("uploader.log");
    OwnWrite own(file);
    auto appended = appendLine(file, line, 0600);
    if (!appended && is(appended.error(), errNotPlainFile)) {
        // A link or FIFO planted at the log is kept aside (never followed,
        // never waited on), and the log starts afresh, saying so.
        auto kept = moveAside(file);
        if (kept) {
            std::string keptName = kept->substr(kept->find_last_of('/') + 1);
            std::string note = stampedLine("recover file=uploader.log kept=" + keptName +
                                           " result=started fresh: " + appended.error().message);
            writeStderr(note);
            appended = appendLine(file, line + note, 0600);
        }
    }
    if (!appended) writeStderr("log: " + pathless(appended.error()).message + "\n");
}

const ErrorTag errForeignFolder{"the state folder belongs to another user"};

Result<std::string> stateFolder() {
    auto config = platform::configDir();
    if (!config) return config.error();
    return join(*config, stateFolderName);
}

void recordFailure(const std::string& dir, std::string_view message) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    (void)appendLine(join(dir, "uploader.log"), stampedLine(message), 0600);
}

Result<State> openStateAt(const std::string& dir) {
    if (auto made = makeDirs(dir, 0700); !made) {
        return wrap("The state folder " + dir + " cannot be created (" + made.error().message +
                        "). Remove what stands in its place or make its parent folder writable, then start again.",
                    made.error());
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
    if (st.st_uid != ::geteuid()) {
        Error e = makeError(errForeignFolder);
        e.message = "The state folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                    "), so it is not used. Remove it, or make it yours with chown, then start again.";
        return e;
    }
    State state;
    state.dir = dir;
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (::chmod(dir.c_str(), 0700) == 0) {
            state.log(std::string("state folder mode=") + mode + " result=set to 0700");
        } else {
            state.log(std::string("state folder mode=") + mode + " result=failed: " + reason(errno));
        }
    }
    removeStaleTemporaries(dir, staleTemporarySeconds);
    auto id = state.readInstallID();
    if (!id) {
        return wrap("The state folder " + dir + " cannot be used (install-id: " + id.error().message +
                        "). Make it writable for your account, then start again.",
                    id.error());
    }
    state.install = *id;
    if (auto read = state.readLedger(); !read) state.log("ledger result=failed: " + pathless(read.error()).message);
    return state;
}

Result<State> openState() {
    auto dir = stateFolder();
    if (!dir) return dir.error();
    return openStateAt(*dir);
}

}  // namespace vellik
