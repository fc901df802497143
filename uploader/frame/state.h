// The uploader's state folder: install id, account key, upload ledger, log
// and the atomic write that every part of the uploader stores files with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/json.h"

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

    std::string readKey() const;
    Status storeKey(const std::string& key) const;
    void dropKey(const std::string& key) const;

    // Writes one log line ("<local time> <message>") to standard error and
    // appends it to "uploader.log". Never fails its caller.
    void log(std::string_view message) const;
};

// Opens (and on first start creates) the state folder in the per-user
// configuration folder. A ledger that cannot be read fails the open.
Result<State> openState();

// Opens the state folder at dir; openState uses it with the platform's folder.
Result<State> openStateAt(const std::string& dir);

// The local time as RFC 3339 with whole seconds and the numeric offset ("Z" for UTC).
std::string localTimestamp(std::time_t when);

}  // namespace vellik
