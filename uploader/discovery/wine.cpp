/*
 * Finds Wine prefixes where plain Wine and the Lutris, Steam, Bottles, Faugus and PortProton
 * launchers keep them, then turns each prefix into the game folders that exist inside it. Each
 * launcher function reads that launcher's small settings files or lists its folders, and hands
 * every candidate path to a shared Found collector. Found keeps only absolute folders that hold
 * drive_c, and keeps each file system object once, at its first sighting. winePrefixes fixes the
 * search order, so an earlier source wins any duplicate. prefixGameFolders maps the Battle.net
 * product database entries and the two default install folders to host paths through
 * windowsPathIn, and wineGameFolders chains the two steps.
 */
#include "discovery/wine.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <cstdlib>
#include <sys/stat.h>

#include "discovery/discover.h"
#include "discovery/installation.h"
#include "discovery/launcher_files.h"
#include "discovery/lettercase.h"
#include "discovery/productdb.h"
#include "common/files.h"

namespace vellik {

namespace {

// Launcher files are small; a larger one is not a launcher's and is skipped.
constexpr size_t maxLauncherFile = 4 * 1024 * 1024;

// Default places of the Flatpak builds, inside the home folder.
constexpr const char* steamFlatpak = ".var/app/com.valvesoftware.Steam";
constexpr const char* lutrisFlatpak = ".var/app/net.lutris.Lutris";
constexpr const char* bottlesFlatpak = ".var/app/com.usebottles.bottles";
constexpr const char* faugusFlatpak = ".var/app/io.github.Faugus.faugus-launcher";
constexpr const char* portProtonFlatpak = ".var/app/ru.linux_gaming.PortProton";

// stat follows links, so a link to a folder counts as a folder. An empty path is rejected without
// a system call.
bool isFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing, unreadable or oversized file becomes empty text rather than an error, so callers
// treat it exactly like a file with no entries.
std::string launcherFile(const std::string& path) {
    auto text = readFile(path, maxLauncherFile);
    return text ? *text : "";
}

// The files of dir whose names end in suffix, in name order.
std::vector<std::string> filesEnding(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string_view name = entry->d_name;
            // The strict size test leaves out a file named only ".yml"; the name must have
            // something before the suffix.
            if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(join(dir, std::string(name)));
        }
        ::closedir(d);
    }
    // readdir returns entries in no fixed order; sorting makes the search order, and so which of
    // two equal prefixes is kept, the same on every run.
    std::sort(out.begin(), out.end());
    return out;
}

// Every sub-folder of dir, in name order; a link to a folder counts, since
// players move big prefixes to other disks and link them back.
std::vector<std::string> childrenOf(const std::string& dir) {
    std::vector<std::string> out;
    if (dir.empty()) return out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = join(dir, std::string(name));
            // Some file systems leave d_type as DT_UNKNOWN, so those entries and links are checked
            // with stat, which follows the link to its target.
            if (entry->d_type == DT_DIR || ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) && isFolder(path))) {
                out.push_back(std::move(path));
            }
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Collects prefixes in search order, each file system object once (a prefix
// reached through a link or named by two launchers is listed at its first).
struct Found {
    std::vector<std::string> prefixes;
    // Device and inode pairs of the prefixes already kept, searched linearly, which is enough for
    // the few prefixes a user has.
    std::vector<std::pair<dev_t, ino_t>> seen;

    void add(const std::string& candidate) {
        // Values that expandHome left relative, or that are empty (an unset $WINEPREFIX, a missing
        // key), are dropped here.
        if (candidate.empty() || candidate.front() != '/') return;
        std::string prefix = cleanPath(candidate);
        struct stat st {};
        // A folder without drive_c is not a prefix, so children of game folders that are native
        // games or empty fall out at this point.
        if (!isFolder(join(prefix, "drive_c")) || ::stat(prefix.c_str(), &st) != 0) return;
        std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        // For example, ~/.wine linked to /mnt/games/wine has the same device and inode as the
        // target, so whichever path arrives second is skipped.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
        seen.push_back(id);
        prefixes.push_back(prefix);
    }
};

void lutris(const platform::UserFolders& f, Found& found) {
    std::vector<std::string> bases;
    // Native config and data folders first, then the two folders of the Flatpak build.
    if (!f.config.empty()) bases.push_back(join(f.config, "lutris"));
    if (!f.data.empty()) bases.push_back(join(f.data, "lutris"));
    if (!f.home.empty()) {
        bases.push_back(join(f.home, std::string(lutrisFlatpak) + "/config/lutris"));
        bases.push_back(join(f.home, std::string(lutrisFlatpak) + "/data/lutris"));
    }
    std::vector<std::string> gamePaths;
    for (const auto& base : bases) {
        for (const auto& file : filesEnding(join(base, "games"), ".yml")) {
            std::string game = launcherFile(file);
            // game.prefix from each game's YAML file, with a leading home reference expanded.
            std::string prefix = expandHome(yamlValue(game, {"game", "prefix"}), f.home);
            if (prefix.empty()) {
                // Older game files name only the program, inside its prefix.
                std::string exe = expandHome(yamlValue(game, {"game", "exe"}), f.home);
                // For example, an exe of "/home/u/Games/wow/drive_c/Wow.exe" gives the prefix
                // "/home/u/Games/wow", cut at the first "/drive_c/".
                if (auto drive = exe.find("/drive_c/"); drive != std::string::npos) prefix = exe.substr(0, drive);
            }
            found.add(prefix);
        }
        // Where Lutris puts new games: the Wine runner's choice, else the global one.
        for (const char* settings : {"runners/wine.yml", "system.yml"}) {
            // Both files are read, so the runner's game_path and the global one are each scanned
            // whenever they are set.
            std::string path = expandHome(yamlValue(launcherFile(join(base, settings)), {"system", "game_path"}), f.home);
            if (!path.empty()) gamePaths.push_back(path);
        }
    }
    // ~/Games is scanned even when no settings file names it.
    if (!f.home.empty()) gamePaths.push_back(join(f.home, "Games"));
    for (const auto& dir : gamePaths) {
        // Each child folder becomes a candidate; add keeps only those holding drive_c.
        for (const auto& child : childrenOf(dir)) found.add(child);
    }
}

void steam(const platform::UserFolders& f, Found& found) {
    std::vector<std::string> roots;
    if (!f.data.empty()) roots.push_back(join(f.data, "Steam"));
    if (!f.home.empty()) {
        // Several of these roots are often links to the same folder; Found's identity check keeps
        // their shared prefixes once.
        roots.push_back(join(f.home, ".steam/steam"));
        roots.push_back(join(f.home, ".steam/root"));
        roots.push_back(join(f.home, ".local/share/Steam"));
        roots.push_back(join(f.home, std::string(steamFlatpak) + "/.local/share/Steam"));
        roots.push_back(join(f.home, std::string(steamFlatpak) + "/data/Steam"));
    }
    // Each root is itself a library, and libraryfolders.vdf, in either of its two places, lists
    // more libraries on other disks.
    std::vector<std::string> libraries = roots;
    for (const auto& root : roots) {
        for (const char* file : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
            for (const auto& path : steamLibraryPaths(launcherFile(join(root, file)))) libraries.push_back(path);
        }
    }
    for (const auto& library : libraries) {
        if (library.empty() || library.front() != '/') continue;
        // Proton keeps one folder per app under compatdata, with the Wine prefix in its "pfx"
        // subfolder.
        for (const auto& app : childrenOf(join(library, "steamapps/compatdata"))) found.add(join(app, "pfx"));
    }
}

void bottles(const platform::UserFolders& f, Found& found) {
    std::vector<std::string> dirs;
    if (!f.data.empty()) dirs.push_back(join(f.data, "bottles/bottles"));
    if (!f.home.empty()) dirs.push_back(join(f.home, std::string(bottlesFlatpak) + "/data/bottles/bottles"));
    for (const auto& dir : dirs) {
        for (const auto& bottle : childrenOf(dir)) {
            // The bottle folder itself is tried first; add drops it when it holds no drive_c.
            found.add(bottle);
            // A bottle kept elsewhere names its folder in its configuration.
            std::string config = launcherFile(join(bottle, "bottle.yml"));
            // Path is read only when Custom_Path is the text "true".
            if (yamlValue(config, {"Custom_Path"}) == "true") found.add(expandHome(yamlValue(config, {"Path"}), f.home));
        }
    }
}

void faugus(const platform::UserFolders& f, Found& found) {
    std::vector<std::string> configs;
    if (!f.config.empty()) configs.push_back(join(f.config, "faugus-launcher"));
    if (!f.data.empty()) configs.push_back(join(f.data, "faugus-launcher"));
    if (!f.home.empty()) configs.push_back(join(f.home, std::string(faugusFlatpak) + "/config/faugus-launcher"));
    std::vector<std::string> defaults;
    for (const auto& dir : configs) {
        // Every prefix named in games.json is tried, then config.ini's default-prefix is kept for
        // the child scan below.
        for (const auto& prefix : faugusPrefixes(launcherFile(join(dir, "games.json")))) found.add(expandHome(prefix, f.home));
        std::string chosen = expandHome(settingValue(launcherFile(join(dir, "config.ini")), "default-prefix"), f.home);
        if (!chosen.empty()) defaults.push_back(chosen);
    }
    // ~/Faugus is scanned as a default prefix folder even when config.ini names another.
    if (!f.home.empty()) defaults.push_back(join(f.home, "Faugus"));
    for (const auto& dir : defaults) {
        for (const auto& child : childrenOf(dir)) found.add(child);
    }
}

void portProton(const platform::UserFolders& f, Found& found) {
    std::vector<std::string> dirs;
    if (!f.home.empty()) {
        dirs.push_back(join(f.home, "PortProton"));
        dirs.push_back(join(f.home, std::string(portProtonFlatpak) + "/data/PortProton"));
    }
    if (!f.data.empty()) dirs.push_back(join(f.data, "PortProton"));
    for (const auto& dir : dirs) {
        // PortProton keeps one prefix per child folder of data/prefixes.
        for (const auto& prefix : childrenOf(join(dir, "data/prefixes"))) found.add(prefix);
    }
}

// ASCII only, so the result does not depend on the locale the way std::tolower's does.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// This call order is the documented search order, and because Found keeps the first sighting, it
// also decides which spelling of a shared prefix is returned.
std::vector<std::string> winePrefixes(const platform::UserFolders& folders) {
    Found found;
    found.add(expandHome(folders.winePrefix, folders.home));
    if (!folders.home.empty()) found.add(join(folders.home, ".wine"));
    lutris(folders, found);
    steam(folders, found);
    bottles(folders, found);
    faugus(folders, found);
    portProton(folders, found);
    return found.prefixes;
}

// For example, "C:\\Program Files\\World of Warcraft" becomes "C:/Program Files/World of
// Warcraft", then drive 'c' and rest "/Program Files/World of Warcraft", and is looked up below
// prefix/drive_c. "D:\\" maps to prefix/dosdevices/d:.
std::string windowsPathIn(const std::string& prefix, std::string_view windowsPath) {
    std::string path(windowsPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    // The path needs a drive letter and a colon; anything else, such as a UNC path, gives empty.
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return "";
    if (path.size() > 2 && path[2] != '/') return "";  // "C:foo" is relative to a drive's working folder
    char drive = lower(path[0]);
    std::string rest = cleanPath("/" + path.substr(2));
    std::string base = drive == 'c' ? join(prefix, "drive_c") : join(join(prefix, "dosdevices"), std::string(1, drive) + ":");
    // A bare drive root returns the base without a lookup; any other rest is looked up below the
    // base without its leading slash.
    return rest == "/" ? base : findPath(base, rest.substr(1));
}

std::vector<std::string> prefixGameFolders(const std::string& prefix) {
    std::vector<std::string> candidates;
    std::string drive = join(prefix, "drive_c");
    // Install paths in the Battle.net database are Windows paths inside this prefix; one that does
    // not map is skipped.
    for (const auto& install : battleNetInstalls(findPath(drive, "ProgramData/Battle.net/Agent/product.db"))) {
        std::string mapped = windowsPathIn(prefix, install);
        if (!mapped.empty()) candidates.push_back(mapped);
    }
    // The default folders come after the database entries, so a database location is listed first.
    candidates.push_back(findPath(drive, "Program Files (x86)/World of Warcraft"));
    candidates.push_back(findPath(drive, "Program Files/World of Warcraft"));
    // Most prefixes hold other games: a folder that is not there is dropped
    // here with one lookup rather than carried into the full check.
    std::vector<std::string> folders;
    for (auto& candidate : candidates) {
        if (isFolder(candidate)) folders.push_back(std::move(candidate));
    }
    return folders;
}

// Prefixes are taken in winePrefixes order, and each prefix's folders in prefixGameFolders order.
std::vector<std::string> wineGameFolders(const platform::UserFolders& folders) {
    std::vector<std::string> out;
    for (const auto& prefix : winePrefixes(folders)) {
        for (auto& folder : prefixGameFolders(prefix)) out.push_back(std::move(folder));
    }
    return out;
}

}  // namespace vellik
