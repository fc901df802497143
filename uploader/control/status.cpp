/*
 * Builds the status document the control app shows, from the daemon's settings, key, game folder
 * and shared state. status looks up the folder's clients once and hands the result to folderState,
 * the save list and the addon version. It copies the send history and per-save results under the
 * daemon's locks, then merges in the unrecorded sends through withUnrecorded. Only then does
 * saveState turn each save into an entry, so a send the state folder could not take still counts
 * as a save's last good upload.
 */
#include "control/status.h"

#include <algorithm>
#include <shared_mutex>

#include "discovery/installation.h"
#include "common/build_config.h"
#include "common/digest.h"
#include "installation/addon.h"
#include "installation/update.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "service/daemon.h"

namespace vellik {

namespace {

// millis returns this for a FileState that could not be looked up, so the control app reads the
// far past as "none".
constexpr long long zeroTime = -62135596800000;  // 0001-01-01 UTC

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The history with the sends that the state folder could not take, newest first.
std::vector<SendRecord> withUnrecorded(std::vector<SendRecord> sends, const std::vector<SendRecord>& unrecorded) {
    // Two records are the same only when all four fields match, so an unrecorded send already in
    // the history is not added twice.
    auto same = [](const SendRecord& a, const SendRecord& b) {
        return a.at == b.at && a.save == b.save && a.bytes == b.bytes && a.result == b.result;
    };
    bool added = false;
    for (const auto& record : unrecorded) {
        if (std::none_of(sends.begin(), sends.end(), [&](const SendRecord& r) { return same(r, record); })) {
            sends.push_back(record);
            added = true;
        }
    }
    // Sorting happens only after an addition, so readSends' order is otherwise kept as is;
    // stable_sort keeps records with equal times in their existing order.
    if (added) {
        std::stable_sort(sends.begin(), sends.end(), [](const SendRecord& a, const SendRecord& b) { return a.at > b.at; });
    }
    return sends;
}

}  // namespace

long long millis(const FileState& file) {
    // A FileState equal to the default one is a file that could not be looked up.
    if (file == FileState{}) return zeroTime;
    return std::chrono::duration_cast<std::chrono::milliseconds>(file.modTime.time_since_epoch()).count();
}

Json saveState(const Save& save, const std::string& key, const std::vector<SendRecord>& sends,
               const SaveResult& last) {
    const FileState& now = save.file;
    std::string id = digest(save.path);
    std::string state = "pending";
    // Without a key every save is unlinked. Otherwise the last result's state is kept only while
    // the file's size and time still match those it was made for. For example, a "sent" result at
    // 4096 bytes for a file now 5000 bytes shows "pending".
    if (key.empty()) {
        state = "unlinked";
    } else if (!last.state.empty() && last.state != "unlinked" && last.file.size == now.size &&
               last.file.modTime == now.modTime) {
        state = last.state;
    }
    Json sentAt = nullptr;
    // sends is newest first, so the first non-failed record with this save's id is its latest good
    // upload.
    for (const auto& record : sends) {
        if (record.save == id && record.result != "failed") {
            sentAt = record.at;
            break;
        }
    }
    Json entry = Json::object();
    entry["id"] = id;
    entry["flavor"] = save.flavor;
    entry["writtenAt"] = millis(now);
    entry["state"] = state;
    entry["sentAt"] = sentAt;
    entry["bytes"] = now.size;
    // Why the shown state is not "sent", and when the uploader tries again.
    bool told = state == last.state && state != "sent" && !last.reasonCode.empty();
    entry["reasonCode"] = told ? Json(last.reasonCode) : Json(nullptr);
    entry["reason"] = told ? Json(last.reason) : Json(nullptr);
    entry["retryAt"] = told && last.retryAt != 0 ? Json(last.retryAt) : Json(nullptr);
    return entry;
}

Json folderState(const std::string& folder) {
    // An empty folder goes to the overload with a stand-alone error, which reports that no folder
    // was selected.
    if (folder.empty()) return folderState(folder, makeError("no folder"));
    return folderState(folder, clientsIn(folder));
}

Json folderState(const std::string& folder, const Result<std::vector<Install>>& found) {
    Json entry = Json::object();
    if (folder.empty()) {
        entry["root"] = nullptr;
        entry["error"] = "No game folder was selected.";
        entry["unknown"] = nullptr;
        return entry;
    }
    entry["root"] = folder;
    if (found) {
        entry["error"] = nullptr;
        entry["unknown"] = nullptr;
        return entry;
    }
    entry["error"] = found.error().message;
    // Only an unknown-clients error lists the clients that were seen; any other error leaves
    // unknown null.
    if (is(found.error(), errUnknownClients)) {
        Json unknown = Json::array();
        for (const auto& client : seenClientsOf(found.error())) {
            Json seen = Json::object();
            seen["version"] = client.version;
            seen["folder"] = client.folder;
            unknown.push_back(std::move(seen));
        }
        entry["unknown"] = std::move(unknown);
    } else {
        entry["unknown"] = nullptr;
    }
    return entry;
}

Json status(Daemon& d) {
    Settings settings = readSettings(d.s);
    std::string key = d.s.readKey();
    std::string folder = gameFolder(d);

    Json doc = Json::object();
    doc["app"] = "quillmere";
    doc["api"] = 1;
    doc["version"] = build::programVersion;
#ifdef __APPLE__
    doc["platform"] = "darwin";
#else
    doc["platform"] = "linux";
#endif
    doc["computer"] = platform::computerName();
    // The document carries the key's digest rather than the key itself, and null when there is no
    // key.
    doc["key"] = key.empty() ? Json(nullptr) : Json(digest(key));
    doc["paused"] = settings.paused;
    doc["autoUpdate"] = settings.autoUpdate;
    // A build that cannot install releases leaves them to the package manager.
    doc["canUpdate"] = installsReleases(d.exe);
    doc["startAtLogin"] = platform::loginItemExists();
    // One look at the folder's clients serves the saves, the folder's state and
    // the addon's version; without a folder the saves are those of every
    // place the game may be.
    auto found = folder.empty() ? Result<std::vector<Install>>(makeError("no folder")) : clientsIn(folder);
    // Without a folder, the saves come from every place the game may be; a folder whose lookup
    // failed shows no saves.
    std::vector<Save> saves = folder.empty() ? allSaves(installs(folder))
                              : found        ? allSaves(distinctInstalls(*found))
                                             : std::vector<Save>{};
    doc["folder"] = folderState(folder, found);
    Json addon = Json::object();
    addon["bundled"] = build::programVersion;
    // The installed addon version is read from the first client found only.
    auto installed = found && !found->empty() ? installedAddon(found->front()) : std::nullopt;
    addon["installed"] = installed ? Json(*installed) : Json(nullptr);
    doc["addon"] = std::move(addon);

    std::vector<SendRecord> sends;
    std::map<std::string, SaveResult> results;
    std::string busy, unwritable;
    std::vector<SendRecord> unrecorded;
    std::shared_ptr<const Release> offered;
    {
        // A pass's history records and its results are read as one.
        std::shared_lock shown(d.published);
        sends = readSends(d.s);
        std::lock_guard lock(d.mu);
        results = d.results;
        offered = d.update;
        busy = d.busy;
        // A link in progress shows as busy "link" only when nothing else is busy.
        if (busy.empty() && d.linking) busy = "link";
        unwritable = d.unwritable;
        unrecorded = d.unrecorded;
    }
    sends = withUnrecorded(std::move(sends), unrecorded);
    Json list = Json::array();
    for (const auto& save : saves) {
        auto last = results.find(save.path);
        list.push_back(saveState(save, key, sends, last == results.end() ? SaveResult{} : last->second));
    }
    doc["saves"] = std::move(list);
    Json history = Json::array();
    for (const auto& record : sends) {
        Json entry = Json::object();
        entry["at"] = record.at;
        entry["bytes"] = record.bytes;
        entry["result"] = record.result;
        history.push_back(std::move(entry));
    }
    doc["sends"] = std::move(history);
    doc["busy"] = textOrNull(busy);
    if (offered) {
        Json update = Json::object();
        update["version"] = offered->version;
        doc["update"] = std::move(update);
    } else {
        doc["update"] = nullptr;
    }
    doc["stateError"] = textOrNull(unwritable);
    return doc;
}

}  // namespace vellik
