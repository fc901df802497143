#include "records/upload.h"

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include "discovery/clients.h"
#include "frame/digest.h"
#include "frame/files.h"
#include "frame/network.h"
#include "frame/settings.h"
#include "installation/addon.h"
#include "records/combatlog.h"
#include "records/compress.h"
#include "records/lua.h"

namespace vellik {

const ErrorTag errInvalidSave{"invalid save"};

namespace {

// Answers larger than this are cut; the answer is then empty, not an error.
constexpr size_t maxAnswer = 1 << 20;

Error invalidSave(const Error& reason) {
    Error e = wrap(reason.message, reason);
    e.tag = &errInvalidSave;
    return e;
}

Error refusalError(const Error& cause) {
    return wrap("the server refuses records from this Ambrel account (status 403); sending stopped", cause);
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string jsonText(const std::string& text) {
    auto encoded = encodeJSON(Json(text));
    return encoded ? *encoded : "\"\"";
}

std::vector<LogClient> logClients(const std::vector<Install>& installs) {
    std::vector<LogClient> clients;
    for (const auto& install : installs) clients.push_back({install.root, install.folder, install.version});
    return clients;
}

SaveResult sendSave(State& state, const Converted& c, std::string& key, const std::string& endpoint,
                    std::optional<Error>& refusal) {
    SaveResult r{c.save, c.file, "sent", false};
    auto sent = send(state, endpoint, key, c);
    if (sent) {
        r.uploaded = true;
        return r;
    }
    if (hasStatus(sent.error(), 403)) {
        refusal = refusalError(sent.error());
        state.log(refusal->message);
        r.state = "refused";
        return r;
    }
    if (hasStatus(sent.error(), 401)) {
        state.log("key result=rejected: this computer must be linked to an Ambrel account again");
        state.dropKey(key);
        // Every later save of this pass ends "unlinked" without a request.
        key.clear();
        r.state = "unlinked";
        return r;
    }
    r.state = "failed";
    return r;
}

SaveResult passSave(State& state, const Save& save, std::string& key, const std::string& endpoint,
                    std::optional<Error>& refusal) {
    Converted c;
    auto converted = convert(state, save, c);
    if (!converted) {
        state.log("read flavor=" + save.flavor + " result=failed: " + converted.error().message);
        return {save, c.file, is(converted.error(), errInvalidSave) ? "invalid" : "failed", false};
    }
    if (state.sent(save.path, key, c.hash)) return {save, c.file, "sent", false};
    if (!key.empty()) return sendSave(state, c, key, endpoint, refusal);
    return {save, c.file, "unlinked", false};
}

}  // namespace

Result<StableRead> readStable(const std::string& path) {
    std::optional<FileState> futureSeen;
    for (;;) {
        FileState before = stat(path);
        if (before == FileState{}) {
            struct ::stat st {};
            if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
        }
        auto age = std::chrono::system_clock::now() - before.modTime;
        if (age < std::chrono::seconds(0)) {
            // A time in the future (a clock that was off) would make the pass wait
            // until then; such a file must instead stay unchanged for a full wait.
            if (futureSeen != before) {
                futureSeen = before;
                std::this_thread::sleep_for(stableAge);
                continue;
            }
        } else if (age < stableAge) {
            std::this_thread::sleep_for(stableAge - age);
            continue;
        }
        auto data = readFile(path);
        if (!data) return data.error();
        FileState after = stat(path);
        if (after == before && after.size == static_cast<int64_t>(data->size())) {
            return StableRead{std::move(*data), after};
        }
    }
}

Status convert(const State& state, const Save& save, Converted& out) {
    out = Converted{};
    out.save = save;
    auto read = readStable(save.path);
    if (!read) {
        out.file = stat(save.path);
        return pathless(read.error());
    }
    out.file = read->file;
    auto vars = parseSavedVariables(std::move(read->data));
    if (!vars) return invalidSave(vars.error());
    if (auto facts = combatLogFacts(readCombatLog(state))) {
        if (auto set = setVariable(*vars, "QuillmereCombatLog", *facts); !set) return invalidSave(set.error());
    }
    // The tree is not needed after: it is given up as the text is written.
    auto text = encodeJSON(std::move(*vars));
    if (!text) return invalidSave(text.error());
    out.data = std::move(*text);
    out.hash = digest(out.data);
    return {};
}

std::string body(const State& state, const Converted& c) {
    std::string out;
    out.reserve(c.data.size() + c.save.flavor.size() + 128);
    out += "{\"format\":1,\"install\":";
    out += jsonText(state.install);
    out += ",\"uploader\":\"4\",\"saves\":[{\"flavor\":";
    out += jsonText(c.save.flavor);
    out += ",\"data\":";
    out += c.data;
    out += "}]}";
    return out;
}

Result<Answer> post(const std::string& endpoint, const std::string& key, const std::string& compressed) {
    Request request;
    request.method = "POST";
    request.address = endpoint;
    request.headers = {{"Content-Type", "application/json"},
                       {"Content-Encoding", "gzip"},
                       {"Authorization", "Bearer " + key}};
    request.body = std::make_shared<const std::string>(compressed);
    auto response = do_(request);
    if (!response) return response.error();
    auto text = response->body.readAll(maxAnswer);
    if (!text) return text.error();
    if (response->status != 200) return statusError(response->status);
    Answer answer;
    if (auto doc = parseJSON(*text); doc && doc->is_object()) {
        if (auto id = doc->find("id"); id != doc->end() && id->is_string()) answer.id = id->get<std::string>();
        if (auto dup = doc->find("duplicate"); dup != doc->end() && dup->is_boolean()) answer.duplicate = dup->get<bool>();
    }
    return answer;
}

std::string result(const Answer& answer, const Status& err) {
    if (!err) return "failed: " + err.error().message;
    return std::string(answer.duplicate ? "duplicate" : "accepted") + " id=" + answer.id;
}

Status send(State& state, const std::string& endpoint, const std::string& key, const Converted& c) {
    std::string raw = body(state, c);
    std::string compressed = compress(raw);
    Answer answer;
    Status err;
    auto posted = post(endpoint, key, compressed);
    if (posted) {
        answer = *posted;
        // The site has the save; a ledger that cannot be written sends it again next time.
        if (auto acknowledged = state.acknowledge(c.save.path, key, c.hash); !acknowledged) {
            err = pathless(acknowledged.error());
        }
    } else {
        err = posted.error();
    }
    state.log("send flavor=" + c.save.flavor + " raw=" + std::to_string(raw.size()) +
              " gzip=" + std::to_string(compressed.size()) + " result=" + result(answer, err));
    recordSend(state, {nowMillis(), digest(c.save.path), static_cast<int64_t>(compressed.size()),
                       !err ? "failed" : (answer.duplicate ? "duplicate" : "accepted")});
    return err;
}

std::vector<Save> allSaves(const std::vector<Install>& installs) {
    std::vector<Save> saves;
    for (const auto& install : installs) {
        auto more = flavorSaves(install.root, install.folder);
        saves.insert(saves.end(), more.begin(), more.end());
    }
    return saves;
}

PassOutcome pass(State& state, const std::string& wow, const std::string& endpoint) {
    PassOutcome outcome;
    readClients(state, endpoint);
    std::string key = state.readKey();
    if (auto read = state.readLedger(); !read) {
        state.log("ledger result=failed: " + pathless(read.error()).message);
    }
    auto found = installs(wow);
    if (found.empty()) {
        auto reason = folderReason(wow);
        Error err = reason ? makeError("no game folder found") : reason.error();
        state.log("game folder result=refused: " + err.message);
        outcome.error = err;
        return outcome;
    }
    refreshAddons(state, endpoint, found);
    readCombatLogs(state, logClients(found));

    std::optional<Error> refusal;
    for (const auto& save : allSaves(found)) {
        if (refusal) {
            outcome.results.push_back({save, stat(save.path), "refused", false});
            continue;
        }
        outcome.results.push_back(passSave(state, save, key, endpoint, refusal));
    }

    size_t sent = 0, uploaded = 0, unlinked = 0;
    for (const auto& r : outcome.results) {
        if (r.state == "sent") sent++;
        if (r.state == "unlinked") unlinked++;
        if (r.uploaded) uploaded++;
    }
    if (unlinked > 0) state.log("not linked: run setup or link to link this computer to an Ambrel account");
    state.log("pass saves=" + std::to_string(outcome.results.size()) + " sent=" + std::to_string(uploaded) +
              " failed=" + std::to_string(outcome.results.size() - sent - unlinked) +
              " unlinked=" + std::to_string(unlinked));
    outcome.error = refusal;
    return outcome;
}

}  // namespace vellik
