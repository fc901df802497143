#include "discovery/discover.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include "discovery/lettercase.h"
#include "discovery/productdb.h"
#include "discovery/wine.h"
#include "common/files.h"
#include "platform/filetime.h"
#include "platform/platform.h"

namespace vellik {

namespace {

// Only the account-wide save is read; per-character folders are not searched.
constexpr const char* saveInAccount = "SavedVariables/Quillmere.lua";

std::string knownFolder(const std::string& wow) { return wow.empty() ? savedGameFolder() : wow; }

}  // namespace

std::vector<std::string> searchedFolders() {
    std::vector<std::string> places = battleNetInstalls(platform::productDatabasePath());
    places.push_back(platform::defaultGameFolder());
#ifndef __APPLE__
    // Here the game is the Windows client, run under Wine by one launcher or another.
    for (auto& folder : wineGameFolders(platform::userFolders())) places.push_back(std::move(folder));
#endif
    return places;
}

std::vector<Install> installs(const std::string& wow) {
    std::string folder = knownFolder(wow);
    // A named folder is never replaced by the search, even when it holds nothing usable.
    if (!folder.empty()) return validInstalls({folder});
    return validInstalls(searchedFolders());
}

Status folderReason(const std::string& wow) {
    std::string folder = knownFolder(wow);
    if (folder.empty()) return makeError("WoW Forever was not found automatically.");
    auto found = clientsIn(folder);
    if (!found) return found.error();
    return {};
}

std::vector<Save> flavorSaves(const std::string& root, const std::string& flavor) {
    // Under Wine the folders may be spelled in another letter case.
    std::string accounts = findPath(join(root, flavor), "WTF/Account");
    std::vector<Save> saves;
    for (const auto& account : subdirectories(accounts)) {
        std::string candidate = findPath(join(accounts, account), saveInAccount);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            saves.push_back({flavor, candidate, {static_cast<std::int64_t>(st.st_size), platform::modifiedTime(st)}});
        }
    }
    return saves;
}

std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    // A failing read ends the listing; what was read before it is kept.
    while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::lstat(join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

FileState stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::int64_t>(st.st_size), platform::modifiedTime(st)};
}

}  // namespace vellik
