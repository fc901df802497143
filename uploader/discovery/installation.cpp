/*
 * Turns a user-given path into a game root and finds the usable clients in it. gameRoot trims and
 * unquotes the path, makes it absolute, cleans it and steps up from a client folder. clientsIn
 * then resolves links, reads the active builds and matches each contract client against them, the
 * folder's flavor file and its executable. When nothing matches, unknownClient says whether the
 * folder holds clients the contract lacks and carries them in the error's detail for
 * seenClientsOf. validInstalls runs this over many candidates and drops a client folder reached
 * twice.
 */
#include "discovery/installation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/clients.h"
#include "discovery/discover.h"
#include "discovery/macho.h"
#include "discovery/windows_client.h"
#include "common/files.h"
#include "platform/platform.h"

namespace vellik {

const ErrorTag errNoClients{
    "Quillmere has not read the WoW Forever versions it supports from Ambrel yet. "
    "Connect to the internet and open Quillmere again."};
const ErrorTag errUnknownClients{"This folder holds clients that Quillmere does not read yet."};

namespace {

constexpr const char* errNotInstalled =
    "WoW Forever is not installed in the selected folder. Choose its Battle.net installation folder.";
constexpr const char* errNoExecutable =
    "The WoW Forever executable is missing. Finish or repair this installation in Battle.net.";

// The place of a client's program inside its application bundle.
constexpr const char* executableInBundle = "Contents/MacOS/World of Warcraft";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "file" has parent ".", "/file" has parent "/", and "/a/b" has parent "/a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names of every entry of dir (of any kind) that end in ".app", sorted.
std::vector<std::string> bundlesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name.size() >= 4 && name.ends_with(".app")) names.push_back(std::move(name));
    }
    ::closedir(d);
    // Sorted so bundles are tried in a fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string Install::client() const { return join(root, folder); }

std::string trimSpace(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && isSpace(text[first])) ++first;
    while (last > first && isSpace(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t at = 0;
    // The <= lets the part after the last slash be read; a trailing slash yields an empty part,
    // which is skipped.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." cancels the previous name; at the root it is dropped ("/../x" becomes "/x"),
            // and in a relative path with nothing to cancel it is kept ("../x" stays "../x").
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // Example: "/a/./b/../c/" becomes "/a/c", and "a/.." becomes ".".
    return out.empty() ? "." : out;
}

Error unknownClients(std::vector<SeenClient> clients) {
    std::string list;
    for (size_t i = 0; i < clients.size(); ++i) {
        // Two clients give "World of Warcraft 11.2.5 in its _retail_ folder and World of Warcraft
        // 1.15.7 in its _classic_era_ folder".
        if (i > 0) list += " and ";
        list += "World of Warcraft " + clients[i].version + " in its " + clients[i].folder + " folder";
    }
    Error err = makeError(errUnknownClients);
    err.message = "This folder holds " + list + ", which Quillmere does not read yet.";
    // The list is kept in detail so seenClientsOf can recover it even after the error is wrapped.
    err.detail = std::move(clients);
    return err;
}

std::vector<SeenClient> seenClientsOf(const Error& err) {
    // Walks the cause chain comparing the tag's address; the first tagged link holding a client
    // list wins, and none gives an empty list.
    for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
        if (e->tag != &errUnknownClients) continue;
        if (auto* list = std::any_cast<std::vector<SeenClient>>(&e->detail)) return *list;
    }
    return {};
}

Result<std::string> gameRoot(const std::string& path) {
    std::string text = trimSpace(path);
    size_t first = text.find_first_not_of('"');
    // Empty input, or input made only of quote marks, names no folder.
    if (first == std::string::npos) return makeError("No game folder was selected.");
    // Every leading and trailing quote mark is removed, so a path wrapped in quotes loses them.
    text = text.substr(first, text.find_last_not_of('"') - first + 1);

    if (text.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return pathless(systemError("getwd", errno));
        text = join(cwd, text);
    }
    // Example: "/Games/World of Warcraft/_retail_/" cleans to ".../_retail_", and because its last
    // name fits a client folder the root becomes "/Games/World of Warcraft".
    std::string root = cleanPath(text);
    // The user picked one client's folder: the game folder holds it.
    if (isClientFolder(baseOf(root))) return parentOf(root);
    return root;
}

Result<std::vector<Install>> clientsIn(const std::string& path) {
    auto named = gameRoot(path);
    if (!named) return named.error();
    // Resolves links and dot parts to the real path, so roots reached by different spellings
    // compare equal as text; a missing folder is reported here, with its errno turned into a
    // reason.
    char* real = ::realpath(named->c_str(), nullptr);
    if (real == nullptr) {
        int code = errno;
        Error cause = pathless(pathError("lstat", *named, code));
        std::string what = code == ENOENT || code == ENOTDIR ? "does not exist"
                           : code == EACCES                 ? "cannot be opened (permission denied)"
                                                            : "cannot be opened (" + reason(code) + ")";
        return wrap("The game folder \"" + *named + "\" " + what +
                        ". Choose the World of Warcraft folder again, or give it with --wow=FOLDER.",
                    cause);
    }
    std::string root = real;
    std::free(real);

    auto active = activeBuilds(join(root, ".build.info"));
    // Any failure of activeBuilds ends the search with its error.
    if (!active) return active.error();

    ClientList clients = knownClients();
    // With no contract yet nothing can be recognised, so the missing contract is reported as the
    // cause.
    if (clients->empty()) return makeError(errNoClients);

    std::vector<Install> found;
    std::optional<Error> broken;
    for (const auto& c : *clients) {
        auto version = active->find(c.product);
        if (version == active->end() || !c.reads(version->second)) continue;
        // The client folder's flavor file must name the same product, which rejects a folder
        // holding another product's files.
        if (flavorProduct(join(root, c.flavor)) != c.product) continue;
        // The first contract client for a folder wins.
        bool taken = std::any_of(found.begin(), found.end(), [&](const Install& i) { return i.folder == c.flavor; });
        if (taken) continue;
        Install install{root, c.flavor, version->second, c.interfaceLine()};
        if (auto valid = validateClientExecutable(install.client()); !valid) {
            // A client with a bad executable is skipped; the last such error is returned only when
            // no client at all is usable.
            broken = valid.error();
            continue;
        }
        found.push_back(std::move(install));
    }
    if (!found.empty()) return found;
    if (broken) return *broken;
    return unknownClient(root, *active);
}

std::string flavorProduct(const std::string& client) {
    // Two short lines.
    constexpr size_t maxFlavorInfo = 64 << 10;
    auto text = readFile(join(client, ".flavor.info"), maxFlavorInfo);
    // Any read failure, a missing line feed or a different first line gives the empty text, which
    // callers treat as naming no product.
    if (!text) return "";
    std::string_view rest = *text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    size_t feed = rest.find('\n');
    if (feed == std::string_view::npos) return "";
    if (trimSpace(rest.substr(0, feed)) != "Product Flavor!STRING:0") return "";
    return trimSpace(rest.substr(feed + 1));
}

Status validateClientExecutable(const std::string& client) {
    for (const auto& bundle : bundlesIn(client)) {
        // The first bundle whose program passes checkMachO is enough; failing that, a Windows
        // client in the folder counts.
        if (checkMachO(join(join(client, bundle), executableInBundle))) return {};
    }
    if (hasWindowsClient(client)) return {};
    return makeError(errNoExecutable);
}

Error unknownClient(const std::string& root, const std::map<std::string, std::string>& active) {
    std::vector<SeenClient> seen;
    // Only sub-folders, in name order, whose names fit the client-folder pattern and whose flavor
    // product is active in .build.info are reported.
    for (const auto& sub : subdirectories(root)) {
        std::string product = flavorProduct(join(root, sub));
        // A folder without a flavor file names no product, whatever the table holds.
        if (product.empty() || !isClientFolder(sub)) continue;
        if (auto version = active.find(product); version != active.end()) seen.push_back({version->second, sub});
    }
    if (!seen.empty()) return unknownClients(std::move(seen));
    return makeError(errNotInstalled);
}

std::vector<Install> validInstalls(const std::vector<std::string>& candidates) {
    std::vector<Install> all;
    for (const auto& candidate : candidates) {
        auto found = clientsIn(candidate);
        // Candidates that fail are dropped without a trace; only their clients matter here.
        if (!found) continue;
        for (auto& install : *found) all.push_back(std::move(install));
    }
    return distinctInstalls(std::move(all));
}

std::vector<Install> distinctInstalls(std::vector<Install> found) {
    std::vector<Install> kept;
    for (auto& install : found) {
        bool twice = std::any_of(kept.begin(), kept.end(),
                                 [&](const Install& k) { return same(k.client(), install.client()); });
        if (!twice) kept.push_back(std::move(install));
    }
    return kept;
}

std::string savedGameFolder() {
    auto config = platform::configDir();
    // Any failure gives the empty text, which knownFolder and chooseInstall treat as no saved
    // folder.
    if (!config) return "";
    auto text = readPlain(join(join(*config, "orvane-vellik"), "game-folder"), 64 * 1024);
    if (!text) return "";
    return trimSpace(*text);
}

bool same(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    // When either path fails stat the two count as different, so unreachable folders are never
    // merged.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace vellik
