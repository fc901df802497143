#include "control/status.h"

#include "discovery/installation.h"
#include "frame/build_config.h"
#include "frame/digest.h"
#include "installation/addon.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "service/daemon.h"

namespace vellik {

namespace {

constexpr long long zeroTime = -62135596800000;  // 0001-01-01 UTC

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

long long millis(const FileState& file) {
    if (file == FileState{}) return zeroTime;
    return std::chrono::duration_cast<std::chrono::milliseconds>(file.modTime.time_since_epoch()).count();
}

Json saveState(const Save& save, const std::string& key, const std::vector<SendRecord>& sends,
               const SaveResult& last) {
    FileState now = stat(save.path);
    std::string id = digest(save.path);
    std::string state = "pending";
    if (key.empty()) {
        state = "unlinked";
    } else if (!last.state.empty() && last.state != "unlinked" && last.file.size == now.size &&
               last.file.modTime == now.modTime) {
        state = last.state;
    }
    Json sentAt = nullptr;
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
    return entry;
}

Json folderState(const std::string& folder) {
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
    std::vector<SendRecord> sends = readSends(d.s);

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
    doc["key"] = key.empty() ? Json(nullptr) : Json(digest(key));
    doc["paused"] = settings.paused;
    doc["autoUpdate"] = settings.autoUpdate;
    doc["startAtLogin"] = platform::loginItemExists();
    // One look at the folder's clients serves the saves, the folder's state and
    // the addon's version; without a folder the saves are those of every
    // place the game may be.
    auto found = folder.empty() ? Result<std::vector<Install>>(makeError("no folder")) : clientsIn(folder);
    std::vector<Save> saves = folder.empty() ? allSaves(installs(folder))
                              : found        ? allSaves(distinctInstalls(*found))
                                             : std::vector<Save>{};
    doc["folder"] = folderState(folder, found);
    Json addon = Json::object();
    addon["bundled"] = build::programVersion;
    auto installed = found && !found->empty() ? installedAddon(found->front()) : std::nullopt;
    addon["installed"] = installed ? Json(*installed) : Json(nullptr);
    doc["addon"] = std::move(addon);

    std::map<std::string, SaveResult> results;
    std::string busy;
    std::shared_ptr<const Release> offered;
    {
        std::lock_guard lock(d.mu);
        results = d.results;
        offered = d.update;
        busy = d.busy;
        if (busy.empty() && d.linking) busy = "link";
    }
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
    return doc;
}

}  // namespace vellik
