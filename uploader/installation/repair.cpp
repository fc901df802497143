/*
 * Cleans up, when the service starts, what interrupted downloads, unpacking and folder
 * replacements left behind. Prefixed leftovers of the wanted kind are removed from the state
 * folder and from each client's AddOns folder, and repairReplacement puts back or tidies the
 * program and the addon folder. Each outcome is logged through state, and a failure is only
 * logged, so the remaining steps still run.
 */
#include "installation/repair.h"

#include <dirent.h>
#include <sys/stat.h>

#include "discovery/installation.h"
#include "discovery/lettercase.h"
#include "common/files.h"
#include "installation/addon.h"
#include "installation/dir.h"
#include "installation/setup.h"
#include "installation/update.h"

namespace vellik {

namespace {

// The names in a folder that start with prefix and are of the wanted kind.
std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix, bool folders) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened gives an empty list, so nothing is removed there.
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        struct stat st {};
        // lstat, so a link to a folder counts as a non-folder; an entry that cannot be looked up
        // is skipped.
        if (::lstat(join(dir, name).c_str(), &st) != 0) continue;
        // An entry of the other kind stays: "download-" leftovers must be non-folders, "update-"
        // leftovers folders.
        if (S_ISDIR(st.st_mode) == folders) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

void removeLeftovers(const State& state, const std::string& dir, const std::string& prefix, bool folders) {
    for (const auto& name : leftovers(dir, prefix, folders)) {
        if (auto removed = removeAll(join(dir, name)); !removed) {
            state.log("repair result=failed: " + pathless(removed.error()).message);
        } else {
            state.log("repair result=removed name=" + name);
        }
    }
}

void repair(const State& state, const std::string& target, bool keepOld) {
    auto repaired = repairReplacement(target, keepOld);
    if (!repaired) {
        state.log("repair result=failed: " + pathless(repaired.error()).message);
    } else if (*repaired) {
        // Only the last path element is logged, and only when a missing target was put back.
        state.log("repair result=restored name=" + target.substr(target.find_last_of('/') + 1));
    }
}

}  // namespace

void repairAtStart(const State& state, const std::string& exe, const std::vector<Install>& clients) {
    // "update-attempt" and "update.json" are files, the unpacking folders are not.
    removeLeftovers(state, state.dir, "download-", false);
    removeLeftovers(state, state.dir, "update-", true);

    std::string program = bundleTarget(exe);
    auto pending = pendingUpdate(state);
    // The program's ".old" copy is kept only while the pending update names it as its previous
    // copy, since a rollback still needs it.
    repair(state, program, pending && pending->previous == program + ".old");

    for (const auto& install : clients) {
        std::string addons = findPath(install.client(), "Interface/AddOns");
        // The dot prefix matches hidden temporary folders named after the addon folder.
        removeLeftovers(state, addons, "." + std::string(addonFolder) + "-", true);
        // The addon's ".old" copy is never kept.
        repair(state, join(addons, std::string(addonFolder)), false);
    }
}

}  // namespace vellik
