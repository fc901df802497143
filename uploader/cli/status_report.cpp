// "status": what the uploader knows, in words, on standard output.
#include <cstdio>
#include <ctime>

#include "cli/commands.h"
#include "discovery/installation.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/json.h"
#include "site/network.h"
#include "state/settings.h"
#include "installation/addon.h"
#include "service/daemon.h"

namespace vellik {

namespace {

// The running service's own status document, asked for over the local API
// with the control token; none when nothing answers within two seconds.
std::optional<Json> serviceStatus(const State& state) {
    // The service's own state file: never through a link.
    auto token = readPlain(state.path("control-token"), smallStateFile);
    // With no token file there is no service to ask, so status goes on without touching the
    // network.
    if (!token) return std::nullopt;
    Request request;
    request.address = std::string("http://") + apiAddress + "/v1/status";
    // The token is trimmed, so surrounding whitespace in the file, such as a trailing line feed,
    // is not sent.
    request.headers.emplace_back("X-Vellik-Control", trimSpace(*token));
    // Two seconds bound how long status waits on a stuck or absent service.
    request.timeLimit = std::chrono::seconds(2);
    auto response = send(request);
    std::optional<Json> doc;
    if (response && response->status == 200) {
        // Only a 200 response with a body of at most 1 MiB (1 << 20 bytes) is read; a longer body
        // is dropped whole rather than cut short.
        if (auto body = response->body.readAll(1 << 20); body && body->size() <= (1 << 20)) {
            // Parsing without exceptions yields a non-object for bad JSON, which leaves doc empty
            // just as if nothing had answered.
            auto parsed = Json::parse(*body, nullptr, false);
            if (parsed.is_object()) doc = std::move(parsed);
        }
    }
    return doc;
}

std::string serviceLine(const std::optional<Json>& doc, const Settings& settings) {
    // With no answer, the pause flag comes from the local settings; a running service reports its
    // own flag instead.
    if (!doc) {
        return std::string("service: not running (\"orvane-vellik setup\" starts it at every login)") +
               (settings.paused ? ", sending paused" : "");
    }
    std::string line = "service: running, version " + doc->value("version", std::string("unknown"));
    if (doc->value("paused", false)) line += ", sending paused";
    return line;
}

std::string foundHow(const std::string& wow) {
    // Precedence: --wow, then the folder remembered by setup, then discovery.
    if (!wow.empty()) return "given with --wow";
    if (!savedGameFolder().empty()) return "remembered from setup";
    return "found automatically";
}

// The account folder a save lies in: .../Account/<name>/SavedVariables/Quillmere.lua.
std::string accountOf(const Save& save) {
    std::string path = save.path;
    // Drops two path components: for /g/Account/MAIN/SavedVariables/Quillmere.lua the first pass
    // leaves .../SavedVariables, the second .../Account/MAIN, and the substr keeps "MAIN".
    for (int up = 0; up < 2; ++up) {
        auto slash = path.find_last_of('/');
        // A path with fewer than two slashes gives an empty account name.
        if (slash == std::string::npos) return "";
        path.resize(slash);
    }
    return path.substr(path.find_last_of('/') + 1);
}

std::string when(int64_t ms) {
    // Milliseconds are truncated to whole seconds and shown in local time to the minute.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// The service's word on one save: its failure's reason and the next attempt.
std::string serviceDetail(const std::optional<Json>& doc, const std::string& id) {
    // Empty when the service is not running or its document has no saves array, so the save's line
    // gets no detail.
    if (!doc || !doc->contains("saves") || !(*doc)["saves"].is_array()) return "";
    for (const auto& entry : (*doc)["saves"]) {
        // Entries are matched by the same path digest that the caller uses as the save's id.
        if (!entry.is_object() || entry.value("id", std::string()) != id) continue;
        std::string detail;
        if (auto reason = entry.find("reason"); reason != entry.end() && reason->is_string()) {
            detail += "\n   reason: " + reason->get<std::string>();
        }
        if (auto next = entry.find("retryAt"); next != entry.end() && next->is_number_integer()) {
            detail += "\n   next attempt: " + when(next->get<int64_t>());
        }
        return detail;
    }
    return "";
}

}  // namespace

Status statusCommand(State& state, const std::string& wow) {
    Settings settings = readSettings(state);
    auto service = serviceStatus(state);
    std::printf("install id: %s\n", state.install.c_str());
    auto found = installs(wow);
    if (found.empty()) {
        auto reason = folderReason(wow);
        // A successful folderReason carries no explanation, so the generic wording is used;
        // otherwise its message says why no folder was found.
        std::printf("game folder: %s\n", reason ? "no usable client found" : reason.error().message.c_str());
    } else {
        // Only the first install is named here, but every install found is searched for saves and
        // addons below.
        std::printf("game folder: %s (%s)\n", found.front().root.c_str(), foundHow(wow).c_str());
    }
    std::printf("%s\n", serviceLine(service, settings).c_str());
    std::printf("linked: %s\n", state.readKey().empty() ? "no (\"orvane-vellik link\" links this computer)" : "yes");

    auto saves = allSaves(found);
    if (saves.empty()) std::printf("no Quillmere saves found\n");
    std::vector<SendRecord> sends = readSends(state);
    for (size_t i = 0; i < saves.size(); ++i) {
        // Send records and the service identify a save by the SHA-256 of its path, not by the path
        // itself.
        std::string id = digest(saves[i].path);
        std::string line = std::to_string(i + 1) + ". " + saves[i].flavor + " " + accountOf(saves[i]) + ": " +
                           saveStatus(state, saves[i]);
        // Records come newest first, so the first match is the latest attempt and the loop stops
        // there.
        for (const auto& record : sends) {  // newest first
            if (record.save != id) continue;
            line += record.result == "failed" ? " (last attempt " + when(record.at) + " failed)"
                                              : " (last upload " + when(record.at) + ", " + record.result + ")";
            break;
        }
        std::printf("%s%s\n", line.c_str(), serviceDetail(service, id).c_str());
    }
    for (const auto& install : found) {
        // A missing or unreadable TOC gives an empty version, which is reported as a missing
        // addon.
        auto toc = readFile(addonTOC(install), addonTOCLimit);
        std::string version = toc ? tocVersion(*toc) : "";
        std::printf("addon in %s: %s\n", install.folder.c_str(),
                    version.empty() ? "missing (\"orvane-vellik setup\" installs it)" : ("version " + version).c_str());
    }
    std::fflush(stdout);
    return {};
}

}  // namespace vellik
