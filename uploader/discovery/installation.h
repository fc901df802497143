// Game installations: which clients of a game folder the uploader can serve,
// and the sentence that says why when it can serve none.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vellik {

// One usable game client.
struct Install {
    std::string root;        // the game folder: absolute, cleaned, links resolved
    std::string folder;      // the client folder's name
    std::string version;     // the active build of the client's product
    std::string interfaces;  // the contract client's interface line

    // The client folder's full path.
    std::string client() const;

    bool operator==(const Install&) const = default;
};

// A client that is installed and active but that the contract does not cover.
struct SeenClient {
    std::string version;  // "version"
    std::string folder;   // "folder"

    bool operator==(const SeenClient&) const = default;
};

// No contract has been read yet.
extern const ErrorTag errNoClients;
// The folder holds clients the contract does not cover; the error carries them.
extern const ErrorTag errUnknownClients;

// The unknownClients error for a non-empty list.
Error unknownClients(std::vector<SeenClient> clients);
// The list an unknownClients error (or one wrapping it) carries; empty for any other error.
std::vector<SeenClient> seenClientsOf(const Error& err);

// Normalises a folder the user named: quotes and spaces around it removed,
// absolute and cleaned, a client folder replaced by its parent.
Result<std::string> gameRoot(const std::string& path);

// The usable clients of a game folder in contract order, or why there are none.
Result<std::vector<Install>> clientsIn(const std::string& path);

// The active builds of ".build.info": product code -> version.
Result<std::map<std::string, std::string>> activeBuilds(const std::string& path);
// The same, from the file's content.
Result<std::map<std::string, std::string>> parseBuildInfo(std::string_view text);

// The product code named by client/".flavor.info"; empty when unknown.
std::string flavorProduct(const std::string& client);

// The client's executable is a Mach-O file (universal or single-architecture)
// in its application bundle, or the Windows client's PE program beside it.
Status validateClientExecutable(const std::string& client);

// Why root holds no usable client: the unsupported clients it does hold, or
// that the game is not installed there.
Error unknownClient(const std::string& root, const std::map<std::string, std::string>& active);

// The usable clients of several folders; a client reached twice is listed once.
std::vector<Install> validInstalls(const std::vector<std::string>& candidates);
// Clients already found (one folder's clientsIn, in order), each client reached twice listed once.
std::vector<Install> distinctInstalls(std::vector<Install> found);

// The game folder last chosen ("game-folder" in the state folder), or empty.
std::string savedGameFolder();

// Both paths exist (links followed) and are the same file system object.
bool same(const std::string& a, const std::string& b);

// The path cleaned lexically: repeated separators collapsed, "." removed,
// ".." resolved against what precedes it, no trailing separator.
std::string cleanPath(std::string_view path);

// text without white space at either end.
std::string trimSpace(std::string_view text);

}  // namespace vellik
