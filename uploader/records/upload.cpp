/*
 * Runs one upload pass over the saves of the found game installs, sending each save's converted
 * JSON unless the ledger already holds that content under the current key. pass reads the clients,
 * key and ledger, then hands each save to passSave. passSave may skip a save by its remembered
 * file identity, convert it through convertWith and readStable, or pass it to sendSave, whose send
 * frames, compresses and posts the body, then records it in the ledger and history. PassMemory
 * carries failed attempts, unrecorded accepts and known file identities from pass to pass, and
 * drops saves no longer listed. A 403 stops all requests for the rest of the pass, and a 401
 * empties the key so later saves end unlinked.
 */
#include "records/upload.h"

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "discovery/clients.h"
#include "common/digest.h"
#include "common/files.h"
#include "site/network.h"
#include "state/settings.h"
#include "records/combatlog.h"
#include "records/compress.h"
#include "records/lua.h"

namespace vellik {

// passSave checks this tag to report a save as "invalid" rather than "unreadable".
const ErrorTag errInvalidSave{"invalid save"};
const ErrorTag errNotRecorded{"the upload could not be recorded"};

namespace {

// Answers larger than this are cut; the answer is then empty, not an error.
constexpr size_t maxAnswer = 1 << 20;
// The longest part of a refusal's "error" text that is kept.
constexpr size_t maxReason = 200;

// Keeps the reason's message and chain unchanged and only adds the tag, so is(..., errInvalidSave)
// recognises the result.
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

// Encodes the text as a JSON string literal. If encoding fails it falls back to an empty literal,
// so the body frame still parses as JSON.
std::string jsonText(const std::string& text) {
    auto encoded = encodeJSON(Json(text));
    return encoded ? *encoded : "\"\"";
}

std::vector<LogClient> logClients(const std::vector<Install>& installs) {
    std::vector<LogClient> clients;
    for (const auto& install : installs) clients.push_back({install.root, install.folder, install.version});
    return clients;
}

// Says once per condition that sends cannot be recorded, and once that they can again.
void noteLedger(State& state, PassMemory& memory, const Status& written) {
    // written is true on success. The recovery line is logged only when a failure had been noted
    // before.
    if (written) {
        if (!memory.unwritable.empty()) state.log("ledger result=written: the state folder can be written again");
        memory.unwritable.clear();
        return;
    }
    std::string reason = pathless(written.error()).message;
    // The same failure reason seen on the next send or pass is not logged again; only a different
    // reason replaces and logs.
    if (reason == memory.unwritable) return;
    memory.unwritable = reason;
    state.log("ledger result=failed: the state folder cannot be written, uploads are remembered only until the "
              "uploader stops: " + reason);
}

SaveResult failedResult(const Save& save, const FileState& file, const Attempt& attempt) {
    SaveResult r{save, file, "failed", false};
    r.reasonCode = attempt.failure.code;
    r.reason = attempt.failure.detail;
    r.retryAt = attempt.retryAt;
    return r;
}

// key is taken by reference and cleared on a 401, and refusal is set on a 403. pass() and passSave
// read both for the saves that follow. failuresBefore is the count carried over from the previous
// attempt at the same content and key.
SaveResult sendSave(State& state, const Converted& c, std::string& key, const std::string& endpoint,
                    std::optional<Error>& refusal, PassMemory& memory, int failuresBefore) {
    const std::string& path = c.save.path;
    SaveResult r{c.save, c.file, "sent", false};
    auto sent = send(state, endpoint, key, c, &memory);
    // An upload the site accepted counts as uploaded even when the ledger write failed.
    if (sent || is(sent.error(), errNotRecorded)) {
        memory.attempts.erase(path);
        r.uploaded = true;
        if (!sent) {
            // The site has it; sending it again would only make a duplicate.
            memory.sent[path] = {digest(key), c.hash};
            noteLedger(state, memory, sent.error());
        } else {
            memory.sent.erase(path);
            noteLedger(state, memory, {});
        }
        return r;
    }
    Failure failure = uploadFailure(sent.error());
    r.reasonCode = failure.code;
    r.reason = failure.detail;
    // A 403 or 401 drops this save's attempt: these failures are handled for the whole pass rather
    // than retried per save.
    if (hasStatus(sent.error(), 403)) {
        memory.attempts.erase(path);
        refusal = refusalError(sent.error());
        state.log(refusal->message);
        r.state = "refused";
        return r;
    }
    if (hasStatus(sent.error(), 401)) {
        memory.attempts.erase(path);
        state.log("key result=rejected: this computer must be linked to an Ambrel account again");
        state.dropKey(key);
        // Every later save of this pass ends "unlinked" without a request.
        key.clear();
        r.state = "unlinked";
        return r;
    }
    // Only a digest of the key is kept in memory. Worked: failuresBefore 2 gives failures 3. With
    // no Retry-After and a one-minute step, backoff gives 4 minutes, so retryAt is now+240000 and
    // the log shows attempt=4, the number of the coming try.
    Attempt attempt{digest(key), c.hash, failuresBefore + 1, failure, 0};
    if (retried(failure.code)) {
        auto wait = failure.wait ? *failure.wait : backoff(attempt.failures, memory.step);
        attempt.retryAt = nowMillis() + wait.count();
        state.log("retry flavor=" + c.save.flavor + " attempt=" + std::to_string(attempt.failures + 1) +
                  " wait=" + std::to_string(wait.count()) + "ms result=" + failure.code);
    }
    // Codes that are not retried are stored with retryAt 0, so passSave holds them until the
    // content, key or forced flag changes.
    memory.attempts[path] = attempt;
    return failedResult(c.save, c.file, attempt);
}

// The combat-log facts merged into every save of a pass, and their text.
struct PassFacts {
    // json is merged into each save, and text is its dump, compared with KnownSave::facts to tell
    // whether a remembered conversion still applies.
    std::optional<Json> json;
    std::string text;
};

SaveResult passSave(State& state, const Save& save, std::string& key, const std::string& endpoint,
                    std::optional<Error>& refusal, PassMemory& memory, const PassFacts& facts) {
    // The file's identity is taken before reading and compared again after conversion.
    const auto before = identifyTarget(save.path);
    if (auto known = memory.known.find(save.path); known != memory.known.end()) {
        // Not read again while it is what was sent: another save's change
        // makes this pass, and reading, converting and hashing a large save
        // costs a quarter of a second of a core.
        if (before && known->second.file == *before && known->second.facts == facts.text &&
            state.sent(save.path, key, known->second.hash)) {
            memory.sent.erase(save.path);
            memory.attempts.erase(save.path);
            return {save, stat(save.path), "sent", false};
        }
        // A stale entry is removed first, so a conversion that fails leaves nothing known for this
        // path.
        memory.known.erase(known);
    }
    Converted c;
    // Counts every conversion attempt, failed ones included.
    ++memory.conversions;
    auto converted = convertWith(save, facts.json, c);
    // What was read is known by the file's identity only if nothing wrote
    // the file in the meantime.
    if (converted && before && identifyTarget(save.path) == before) {
        memory.known[save.path] = KnownSave{*before, facts.text, c.hash};
    }
    if (!converted) {
        state.log("read flavor=" + save.flavor + " result=failed: " + converted.error().message);
        bool invalid = is(converted.error(), errInvalidSave);
        SaveResult r{save, c.file, invalid ? "invalid" : "failed", false};
        r.reasonCode = invalid ? "invalid" : "unreadable";
        r.reason = converted.error().message;
        return r;
    }
    if (state.sent(save.path, key, c.hash)) {
        memory.sent.erase(save.path);
        memory.attempts.erase(save.path);
        return {save, c.file, "sent", false};
    }
    // An empty key means no link, either from the start or after a 401 earlier in this pass.
    if (key.empty()) return {save, c.file, "unlinked", false};
    std::string keyDigest = digest(key);
    if (auto mark = memory.sent.find(save.path);
        mark != memory.sent.end() && mark->second.key == keyDigest && mark->second.hash == c.hash) {
        // Accepted earlier while the ledger could not be written: the ledger
        // gets it as soon as it can, the site never gets it twice.
        auto written = state.acknowledge(save.path, key, c.hash);
        // The mark is dropped only when the ledger took it. Otherwise it stays and is tried again
        // in the next pass, without a new upload.
        noteLedger(state, memory, written ? Status() : Status(pathless(written.error())));
        if (written) memory.sent.erase(mark);
        return {save, c.file, "sent", false};
    }
    auto attempt = memory.attempts.find(save.path);
    // again requires the same key digest and content hash, and no "Upload now".
    bool again = !memory.forced && attempt != memory.attempts.end() && attempt->second.key == keyDigest &&
                 attempt->second.hash == c.hash;
    // The same content under the same key waits for its next attempt; a
    // failure that is not tried again by itself waits for a change.
    if (again && (attempt->second.retryAt == 0 || nowMillis() < attempt->second.retryAt)) {
        return failedResult(save, c.file, attempt->second);
    }
    // Outside a repeat the count starts again from 0: the content or key changed, or the pass was
    // forced.
    return sendSave(state, c, key, endpoint, refusal, memory, again ? attempt->second.failures : 0);
}

}  // namespace

// Loops until one read sees a settled file. Each time the size or time moves, the wait starts
// over.
Result<StableRead> readStable(const std::string& path) {
    std::optional<FileState> futureSeen;
    for (;;) {
        FileState before = stat(path);
        // An all-default state may mean stat failed. The real stat tells a missing or unreadable
        // file, returned with errno, from one that merely has default values.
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
            // Worked: a file modified 2 s ago sleeps 3 s, then is checked again from the top.
            std::this_thread::sleep_for(stableAge - age);
            continue;
        }
        auto data = readFile(path, maxSavedVariables);
        if (!data) return data.error();
        FileState after = stat(path);
        // The size and time must not move during the read, and the bytes read must match the size.
        // Otherwise the whole wait repeats.
        if (after == before && after.size == static_cast<int64_t>(data->size())) {
            return StableRead{std::move(*data), after};
        }
    }
}

Status convertWith(const Save& save, const std::optional<Json>& facts, Converted& out, Keep keep) {
    // out is reset first, so no field survives from an earlier conversion. out.file is set on
    // every path, failures included.
    out = Converted{};
    out.save = save;
    auto read = readStable(save.path);
    if (!read) {
        out.file = stat(save.path);
        // Refused before a byte is read, as the reader would refuse it after.
        if (is(read.error(), errTooLarge)) return invalidSave(makeError(tooLargeSave));
        return pathless(read.error());
    }
    out.file = read->file;
    auto vars = parseSavedVariables(std::move(read->data));
    if (!vars) return invalidSave(vars.error());
    if (facts) {
        // The facts are set under a fixed global name in the parsed save, replacing whatever it
        // held under that name.
        if (auto set = setVariable(*vars, "QuillmereCombatLog", *facts); !set) return invalidSave(set.error());
    }
    if (keep == Keep::hash) {
        // In hash mode the tree is streamed piece by piece into the digest, so the whole text
        // never exists, and out.data stays empty.
        PieceDigest sum;
        if (auto st = streamJSON(std::move(*vars), [&sum](std::string_view piece) { sum.add(piece); }); !st) {
            return invalidSave(st.error());
        }
        out.hash = sum.finish();
        return {};
    }
    // The tree is not needed after: it is given up as the text is written.
    auto text = encodeJSON(std::move(*vars));
    if (!text) return invalidSave(text.error());
    out.data = std::move(*text);
    out.hash = digest(out.data);
    return {};
}

Status convert(const State& state, const Save& save, Converted& out, Keep keep) {
    // Reads and derives the combat-log facts on every call, unlike pass, which reads them once for
    // all its saves.
    return convertWith(save, combatLogFacts(readCombatLog(state)), out, keep);
}

BodyFrame bodyFrame(const State& state, const Converted& c) {
    BodyFrame frame;
    // Worked: with the save's text inserted between head and tail, the body is
    // {"format":1,"install":…,"uploader":"4","saves":[{"flavor":…,"data":<save>}]}.
    frame.head = "{\"format\":1,\"install\":";
    frame.head += jsonText(state.install);
    frame.head += ",\"uploader\":\"4\",\"saves\":[{\"flavor\":";
    frame.head += jsonText(c.save.flavor);
    frame.head += ",\"data\":";
    frame.tail = "}]}";
    return frame;
}

namespace {

// A status other than 200: its error keeps the status, adds what the site
// said in an "error" text, and carries a Retry-After wait.
Error answerError(const Response& response, const std::string& text) {
    Error status = statusError(response.status);
    // Retry-After is read for every status other than 200 and clamped by retryAfter; an unreadable
    // value leaves no wait.
    if (auto wait = retryAfter(response.header("Retry-After"), std::chrono::system_clock::now())) {
        status.detail = RetryWait{*wait};
    }
    std::string said;
    if (auto doc = parseJSON(text); doc && doc->is_object()) {
        if (auto e = doc->find("error"); e != doc->end() && e->is_string()) said = e->get<std::string>();
    }
    if (said.empty()) return status;
    // A site text longer than 200 bytes is cut to 200 bytes followed by an ellipsis.
    if (said.size() > maxReason) said = said.substr(0, maxReason) + "…";
    std::string message = status.message + ": " + said;
    // The status error stays as the cause, where waitIn in retry.cpp finds the RetryWait.
    return wrap(std::move(message), std::move(status));
}

}  // namespace

Result<Answer> post(const std::string& endpoint, const std::string& key, std::shared_ptr<const std::string> compressed) {
    Request request;
    request.method = "POST";
    request.address = endpoint;
    request.headers = {{"Content-Type", "application/json"},
                       {"Content-Encoding", "gzip"},
                       {"Authorization", "Bearer " + key}};
    request.body = std::move(compressed);
    auto response = do_(request);
    if (!response) return response.error();
    // At most maxAnswer bytes are read from the answer.
    auto text = response->body.readAll(maxAnswer);
    if (!text) return text.error();
    if (response->status != 200) return answerError(*response, *text);
    Answer answer;
    // A 200 whose body is not an object, or lacks the fields, still succeeds with an empty id and
    // duplicate false.
    if (auto doc = parseJSON(*text); doc && doc->is_object()) {
        if (auto id = doc->find("id"); id != doc->end() && id->is_string()) answer.id = id->get<std::string>();
        if (auto dup = doc->find("duplicate"); dup != doc->end() && dup->is_boolean()) answer.duplicate = dup->get<bool>();
    }
    return answer;
}

std::string result(const Answer& answer, const Status& err) {
    // err holds an error when false, so the failure message is taken only then.
    if (!err) return "failed: " + err.error().message;
    return std::string(answer.duplicate ? "duplicate" : "accepted") + " id=" + answer.id;
}

Status send(State& state, const std::string& endpoint, const std::string& key, const Converted& c,
            PassMemory* memory) {
    // The save's text is compressed where it lies, framed by the body's few
    // other bytes: a large save's text is never in memory twice.
    const BodyFrame frame = bodyFrame(state, c);
    const std::string_view parts[] = {frame.head, c.data, frame.tail};
    const size_t raw = frame.head.size() + c.data.size() + frame.tail.size();
    // The compressed body is shared so post can keep it alive as the request's body.
    auto compressed = std::make_shared<const std::string>(compress(parts));
    Answer answer;
    Status err;
    std::optional<Error> unrecorded;
    auto posted = post(endpoint, key, compressed);
    if (posted) {
        answer = *posted;
        // The ledger is written only after a successful post; a failed ledger write is kept aside
        // rather than failing the send.
        if (auto acknowledged = state.acknowledge(c.save.path, key, c.hash); !acknowledged) {
            unrecorded = pathless(acknowledged.error());
        }
    } else {
        err = posted.error();
    }
    state.log("send flavor=" + c.save.flavor + " raw=" + std::to_string(raw) +
              " gzip=" + std::to_string(compressed->size()) + " result=" + result(answer, err));
    // The history record stores a digest of the save's path, and its outcome word matches
    // result()'s.
    SendRecord record{nowMillis(), digest(c.save.path), static_cast<int64_t>(compressed->size()),
                      !err ? "failed" : (answer.duplicate ? "duplicate" : "accepted")};
    // While collecting, records wait in memory so runPass can write them and publish the results
    // together.
    if (memory && memory->collect) {
        memory->records.push_back(std::move(record));
    } else {
        recordSend(state, record);
    }
    // An accepted upload whose ledger write failed is reported as errNotRecorded. sendSave reads
    // it as uploaded and keeps a SentMark.
    if (unrecorded) {
        Error e = wrap(unrecorded->message, *unrecorded);
        e.tag = &errNotRecorded;
        return e;
    }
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

PassOutcome pass(State& state, const std::string& wow, const std::string& endpoint, PassMemory* memory,
                 const PassSteps& steps) {
    // Without memory, a throwaway PassMemory is used, so nothing carries over to another pass.
    PassMemory once;
    PassMemory& remembered = memory ? *memory : once;
    PassOutcome outcome;
    readClients(state, endpoint);
    std::string key = state.readKey();
    if (auto read = state.readLedger(); !read) {
        state.log("ledger result=failed: " + pathless(read.error()).message);
    }
    auto found = installs(wow);
    if (found.empty()) {
        auto reason = folderReason(wow);
        // folderReason gives an error when it can name a cause; otherwise a generic message is
        // used.
        Error err = reason ? makeError("no game folder found") : reason.error();
        state.log("game folder result=refused: " + err.message);
        outcome.error = err;
        return outcome;
    }
    // The addon step runs on the found installs before combat logs and saves are read.
    if (steps.beforeSaves) steps.beforeSaves(found);
    readCombatLogs(state, logClients(found));
    PassFacts facts;
    facts.json = combatLogFacts(readCombatLog(state));
    if (facts.json) facts.text = facts.json->dump();

    std::optional<Error> refusal;
    std::set<std::string> listed;
    for (const auto& save : allSaves(found)) {
        listed.insert(save.path);
        // After a 403, every remaining save is reported refused with the refusal message, and no
        // request is made for it.
        if (refusal) {
            outcome.results.push_back({save, stat(save.path), "refused", false, "refused", refusal->message, 0});
            continue;
        }
        outcome.results.push_back(passSave(state, save, key, endpoint, refusal, remembered, facts));
    }
    // Saves that are gone take what was remembered of them along.
    std::erase_if(remembered.attempts, [&](const auto& entry) { return !listed.count(entry.first); });
    std::erase_if(remembered.sent, [&](const auto& entry) { return !listed.count(entry.first); });
    std::erase_if(remembered.known, [&](const auto& entry) { return !listed.count(entry.first); });

    size_t sent = 0, uploaded = 0, unlinked = 0;
    for (const auto& r : outcome.results) {
        if (r.state == "sent") sent++;
        if (r.state == "unlinked") unlinked++;
        if (r.uploaded) uploaded++;
    }
    if (unlinked > 0) state.log("not linked: run setup or link to link this computer to an Ambrel account");
    // Worked: 5 results with 3 sent and 1 unlinked log failed=1, which covers failed, invalid and
    // refused alike. sent= logs only saves uploaded in this pass.
    state.log("pass saves=" + std::to_string(outcome.results.size()) + " sent=" + std::to_string(uploaded) +
              " failed=" + std::to_string(outcome.results.size() - sent - unlinked) +
              " unlinked=" + std::to_string(unlinked));
    outcome.error = refusal;
    return outcome;
}

}  // namespace vellik
