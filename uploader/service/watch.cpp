/*
 * Builds the list of folders and files the watch task arms, and decides which reported changes
 * come from the daemon itself so that they wake nobody. watchLoop copies the watcher and unread
 * list under d.mu, derives targets through watchRoots and watchTargets, takes a picture of the
 * state folder, then blocks in platform::wait, which calls signal(d) for any change ownChange does
 * not explain. ownChange replaces the picture in place once a folder-level report is fully
 * explained, so the next report is compared with that state. A failed wait swaps in a fresh
 * watcher under the lock; a null watcher or a failed replacement ends the task.
 */
#include "service/watch.h"

#include <dirent.h>
#include <sys/stat.h>

#include "discovery/clients.h"
#include "discovery/discover.h"
#include "discovery/installation.h"
#include "discovery/lettercase.h"
#include "common/own_writes.h"
#include "platform/watch.h"
#include "service/daemon.h"

namespace vellik {

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& a, const std::string& b) {
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

// Names that only ever stand for a moment on the way to another: the atomic
// write's "NAME.<16 hex>.tmp", downloads before their check, the unpacking
// folder of an update, and the combat-log store's next version.
bool temporaryName(std::string_view name) {
    // Only lowercase hex digits count, so an uppercase tail is not temporary.
    auto hexTail = [](std::string_view text, size_t digits) {
        if (text.size() < digits) return false;
        for (char c : text.substr(text.size() - digits)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    if (name.ends_with(".tmp")) {
        std::string_view stem = name.substr(0, name.size() - 4);
        // "key.0123456789abcdef.tmp" has stem "key.0123456789abcdef" (20 characters) with '.' at
        // index 3; the size above 17 demands at least one character before that dot.
        return stem.size() > 17 && stem[stem.size() - 17] == '.' && hexTail(stem, 16);
    }
    if (name.starts_with("download-")) return true;
    // mkdtemp's six characters; "update-attempt" is a state file of its own.
    if (name.starts_with("update-") && name.size() == 13 && name != "update-attempt") return true;
    return name == "combatlog.json.next";
}

}  // namespace

StatePicture pictureOf(const std::string& stateDir) {
    StatePicture picture{stateDir, {}};
    DIR* folder = ::opendir(stateDir.c_str());
    // An unreadable state folder yields an empty picture, not an error.
    if (folder == nullptr) return picture;
    while (dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || temporaryName(name)) continue;
        // An entry whose identity cannot be read is left out, just like an absent one.
        if (auto identity = identify(join(stateDir, entry->d_name))) picture.entries.emplace(name, *identity);
    }
    ::closedir(folder);
    return picture;
}

bool ownChange(StatePicture& picture, const std::string& path) {
    const std::string& dir = picture.dir;
    if (path == dir) {
        StatePicture now = pictureOf(dir);
        // An entry is accounted for when its identity is unchanged, when it is missing both before
        // and now, or when ownWrite claims it.
        auto explained = [&](const std::string& name) {
            auto before = picture.entries.find(name);
            auto after = now.entries.find(name);
            bool same = before != picture.entries.end() && after != now.entries.end() && before->second == after->second;
            bool bothGone = before == picture.entries.end() && after == now.entries.end();
            return same || bothGone || ownWrite(join(dir, name));
        };
        // Both loops run so that new entries and removed entries are each checked.
        for (const auto& [name, identity] : now.entries) {
            if (!explained(name)) return false;
        }
        for (const auto& [name, identity] : picture.entries) {
            if (!explained(name)) return false;
        }
        // The picture moves forward only when every difference is explained; otherwise it keeps
        // the old state.
        picture = std::move(now);
        return true;
    }
    // Requires dir, then '/', then at least one character: with dir "/s", "/s/key" passes while
    // "/sx/key" and "/s/" fail.
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') {
        return false;
    }
    std::string_view name = std::string_view(path).substr(dir.size() + 1);
    // Paths deeper than one level below the state folder never count as own.
    if (name.find('/') != std::string_view::npos) return false;
    return temporaryName(name) || ownWrite(path);
}

std::vector<std::string> watchRoots(const std::string& folder) {
    std::vector<std::string> games;
    if (auto root = gameRoot(folder)) {
        games.push_back(*root);
    } else {
        games = searchedFolders();
    }
    std::vector<std::string> roots;
    auto clients = knownClients();
    // No known clients means no roots at all.
    if (!clients) return roots;
    for (const auto& game : games) {
        // One root per game folder and client flavor: two game folders and three clients give six
        // roots.
        for (const auto& client : *clients) roots.push_back(join(game, client.flavor));
    }
    return roots;
}

std::pair<std::optional<std::string>, bool> accountFolder(const std::string& root) {
    const std::string account = findPath(root, "WTF/Account");
    const std::string top = parent(root);
    // Walks upward from the account path to the first existing folder; complete only when that is
    // the account path itself, giving up at the folder above root, "/" or ".".
    for (std::string p = account;; p = parent(p)) {
        if (isFolder(p)) return {p, p == account};
        if (p == top || p == "/" || p == ".") return {std::nullopt, false};
    }
}

std::pair<std::string, bool> screenshotFolder(const std::string& root) {
    std::string shots = findPath(root, "Screenshots");
    // Without a screenshot folder the client root is watched instead.
    if (isFolder(shots)) return {shots, true};
    return {root, false};
}

std::vector<std::string> watchTargets(const std::vector<std::string>& roots, const std::string& stateDir,
                                      const std::vector<std::string>& unread) {
    std::vector<std::string> targets{stateDir};
    targets.insert(targets.end(), unread.begin(), unread.end());
    for (const auto& root : roots) {
        targets.push_back(screenshotFolder(root).first);
        auto [account, complete] = accountFolder(root);
        if (!account) continue;
        targets.push_back(*account);
        // Accounts are listed only once the account folder exists; until then the nearest existing
        // ancestor is watched so its creation is seen.
        if (!complete) continue;
        for (const auto& name : subdirectories(*account)) {
            std::string folder = join(*account, name);
            targets.push_back(folder);
            targets.push_back(findPath(folder, "SavedVariables"));
            targets.push_back(findPath(folder, "SavedVariables/Quillmere.lua"));
        }
    }
    return targets;
}

void watchLoop(Daemon& d) {
    for (;;) {
        std::shared_ptr<platform::Watcher> watcher;
        std::vector<std::string> unread;
        {
            // Copied under d.mu so the long wait runs without holding the lock.
            std::lock_guard lock(d.mu);
            watcher = d.watcher;
            unread = d.unread;
        }
        if (!watcher) return;
        auto targets = watchTargets(watchRoots(gameFolder(d)), d.s.dir, unread);
        // The wake-up comes from the arming that follows each change, so the
        // daemon looks only once the new list is armed and nothing between the
        // change and that arming is missed; a change of its own wakes nobody.
        StatePicture picture = pictureOf(d.s.dir);
        auto waited = platform::wait(
            *watcher, targets, [&] { signal(d); },
            [&](const std::string& path) { return ownChange(picture, path); });
        // A successful wait loops back and rebuilds the targets, picking up folders created
        // meanwhile.
        if (waited) continue;
        d.s.log("watch result=failed: " + pathless(waited.error()).message);
        auto fresh = platform::newWatcher();
        {
            // Replaced under the lock, so rewatch never triggers a closed watcher.
            std::lock_guard lock(d.mu);
            // The old watcher is closed even when no replacement could be made, leaving d.watcher
            // null.
            platform::close(*watcher);
            d.watcher = fresh ? *fresh : nullptr;
        }
        if (!fresh) {
            d.s.log("watch result=failed: " + pathless(fresh.error()).message);
            return;
        }
    }
}

}  // namespace vellik
