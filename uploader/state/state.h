// The uploader's state folder: install id, account key, upload ledger, log
// and the atomic write that every part of the uploader stores files with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vellik {

// What the site accepted, for one account key.
struct Ledger {
    std::string key;                                          // digest of the account key
    std::optional<std::map<std::string, std::string>> saves;  // digest of a save's path -> content hash
};

// The encoded "ledger.json": one-space indentation, keys in byte order.
std::string encodeLedger(const Ledger& ledger);

// One per process, shared by reference.
struct State {
    std::string dir;      // the state folder's absolute path
    std::string install;  // the install id
    Ledger ledger;        // as last read or written

    std::string path(std::string_view name) const;

    Result<std::string> readInstallID() const;
    Result<std::optional<std::string>> storedInstallID() const;
    Result<std::string> createInstallID() const;
    Status readLedger();
    bool sent(const std::string& path, const std::string& key, const std::string& hash) const;
    Status acknowledge(const std::string& path, const std::string& key, const std::string& hash);

    Status write(std::string_view name, std::string_view data) const;
    Status writeJSON(std::string_view name, const Json& value) const;

    // The content of a state file of at most limit bytes; nothing when it
    // is missing. What cannot be a state file (a link, a folder, a FIFO, a
    // file beyond limit) is moved aside and logged, and counts as missing.
    // Other read failures are returned.
    Result<std::optional<std::string>> readOwn(std::string_view name, size_t limit) const;
    // Moves a state file that cannot be used aside as name + ".broken-" +
    // the UTC time (the newest three are kept) and logs its name, where it
    // went and why; the caller then starts afresh.
    Status recover(std::string_view name, const Error& why, std::string_view outcome = "started fresh") const;

    // The key, or empty when there is none or "key" is not a plain file
    // holding one (refused and logged once, never followed).
    std::string readKey() const;
    Status storeKey(const std::string& key) const;
    void dropKey(const std::string& key) const;

    // Writes one log line ("<local time> <message>") to standard error and
    // appends it to "uploader.log". Never fails its caller.
    void log(std::string_view message) const;
    // As log, but a message already logged by this process is not repeated.
    void logOnce(const std::string& message) const;
};

// Reads and decodes a state file the uploader keeps, with recovery: nothing
// when the file is missing; a file that cannot be read as a plain file or
// that decode rejects is moved aside and logged (State::recover), and the
// caller starts afresh as if it were missing.
template <class T, class Decode>
std::optional<T> readRecovered(const State& state, std::string_view name, size_t limit, Decode decode) {
    auto text = state.readOwn(name, limit);
    if (!text) {
        state.logOnce("state file=" + std::string(name) + " result=failed: " + pathless(text.error()).message);
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    Result<T> value = decode(std::string_view(**text));
    if (!value) {
        (void)state.recover(name, value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

// Size limits of state files as their readers accept them.
constexpr size_t smallStateFile = 1 << 20;     // settings, ids, lists
constexpr size_t largeStateFile = 64 << 20;    // the ledger, combat-log facts

// The user's state folder is refused as another user's.
extern const ErrorTag errForeignFolder;

// The state folder's path in the per-user configuration folder.
Result<std::string> stateFolder();

// Appends a stamped line to dir's "uploader.log" only (the caller writes the
// message to standard error itself), when dir is the user's own folder; for
// failures before the state could be opened.
void recordFailure(const std::string& dir, std::string_view message);

// Opens (and on first start creates) the state folder in the per-user
// configuration folder. A folder of another user is refused; one of the
// user's own open to others is set back to owner-only. Damaged state files
// are recovered, never a reason to fail.
Result<State> openState();

// Opens the state folder at dir; openState uses it with the platform's folder.
Result<State> openStateAt(const std::string& dir);

// The local time as RFC 3339 with whole seconds and the numeric offset ("Z" for UTC).
std::string localTimestamp(std::time_t when);

}  // namespace vellik
