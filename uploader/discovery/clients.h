// The client contract: which game clients the site lets the uploader serve,
// fetched before every command and kept in the state folder for offline use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "state/state.h"

namespace vellik {

// One supported client: a launcher product in its client folder, the builds
// the uploader may read and the interface numbers the addon declares.
struct GameClient {
    std::string product;                  // "product": the launcher's product code
    std::string flavor;                   // "flavor": the client folder's name
    std::vector<std::string> builds;      // "builds": version prefixes ("11.2.")
    std::vector<std::int64_t> interfaces; // "interfaces": for the addon's table of contents

    // The interface numbers in decimal joined by ", ".
    std::string interfaceLine() const;
    // Some build prefix begins version, compared as plain text.
    bool reads(std::string_view version) const;

    bool operator==(const GameClient&) const = default;
};

// The published list; never edited after publication.
using ClientList = std::shared_ptr<const std::vector<GameClient>>;

// "^_[a-z0-9]+(?:_[a-z0-9]+)*_$": a client folder's name.
bool isClientFolder(std::string_view name);
// "^wow[a-z0-9_]*$": a product code of the game.
bool isClientProduct(std::string_view code);
// "^\d+\.\d+\.$": a version prefix.
bool isBuildPrefix(std::string_view prefix);

// The contract document: keys matched without regard to letter case,
// unknown keys ignored, every client checked.
Result<std::vector<GameClient>> parseClients(std::string_view data);

// The kept copy: compact JSON with the keys in contract order, no final line feed.
std::string encodeClients(const std::vector<GameClient>& clients);

// GET base + "/api/contrib/clients"; at most 1 MiB of the body is read.
Result<std::vector<GameClient>> fetchClients(const std::string& endpoint);

// Refreshes the current list from the site, falling back to the kept copy
// "clients.json". Never fails; the outcome goes to the log.
void readClients(const State& state, const std::string& endpoint);

// The current list, taken under its lock (empty until a contract was read).
ClientList knownClients();
// Publishes a new list in place of the current one.
void replaceKnownClients(std::vector<GameClient> clients);

}  // namespace vellik
