#include "state/settings.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/own_writes.h"

namespace vellik {

namespace {

constexpr size_t maxHistoryLine = 64 * 1024;

// False when the key holds something other than true or false.
bool readBool(const Json& doc, const char* key, bool& field) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_boolean()) return false;
    field = it->get<bool>();
    return true;
}

bool decodeSendRecord(std::string_view line, SendRecord& record) {
    auto doc = parseJSON(line);
    if (!doc || !doc->is_object()) return false;
    record = SendRecord{};
    for (const auto& [key, value] : doc->items()) {
        if (value.is_null()) continue;
        if (key == "at" || key == "bytes") {
            if (!value.is_number_integer()) return false;
            (key == "at" ? record.at : record.bytes) = value.get<int64_t>();
        } else if (key == "save" || key == "result") {
            if (!value.is_string()) return false;
            (key == "save" ? record.save : record.result) = value.get<std::string>();
        }
    }
    return true;
}

// Whether the history ends with a whole line; a history cut short within a
// line (a full disk) would otherwise swallow the next record.
bool endsWithWholeLine(const std::string& path) {
    auto opened = openPlain(path, O_RDONLY);
    if (!opened) return true;
    struct stat st {};
    char last = '\n';
    if (::fstat(*opened, &st) == 0 && st.st_size > 0 && ::pread(*opened, &last, 1, st.st_size - 1) != 1) last = '\n';
    ::close(*opened);
    return last == '\n';
}

}  // namespace

Settings readSettings(const State& state) {
    // A value of the wrong type keeps its default while the others are read;
    // the file is still damaged, so it is kept aside and what was read
    // becomes the fresh file.
    Settings salvaged;
    bool damaged = false;
    auto decode = [&](std::string_view text) -> Result<Settings> {
        auto doc = parseJSON(text);
        if (!doc) return doc.error();
        if (!doc->is_object()) return makeError("not an object");
        bool pausedRead = readBool(*doc, "paused", salvaged.paused);
        bool updateRead = readBool(*doc, "autoUpdate", salvaged.autoUpdate);
        damaged = !pausedRead || !updateRead;
        if (damaged) return makeError("a setting is not true or false");
        return salvaged;
    };
    if (auto read = readRecovered<Settings>(state, "settings.json", smallStateFile, decode)) return *read;
    if (damaged) (void)writeSettings(state, salvaged);
    return salvaged;
}

Status writeSettings(const State& state, const Settings& settings) {
    Json doc = Json::object();
    doc["paused"] = settings.paused;
    doc["autoUpdate"] = settings.autoUpdate;
    return state.writeJSON("settings.json", doc);
}

std::string encodeSendRecord(const SendRecord& record) {
    Json doc = Json::object();
    doc["at"] = record.at;
    doc["save"] = record.save;
    doc["bytes"] = record.bytes;
    doc["result"] = record.result;
    return wireJSON(doc);
}

void recordSend(const State& state, const SendRecord& record) {
    OwnWrite own(state.path("sends.jsonl"));
    std::string line = encodeSendRecord(record) + "\n";
    if (!endsWithWholeLine(state.path("sends.jsonl"))) line = "\n" + line;
    auto appended = appendLine(state.path("sends.jsonl"), line, 0600);
    if (!appended && is(appended.error(), errNotPlainFile) && state.recover("sends.jsonl", appended.error())) {
        appended = appendLine(state.path("sends.jsonl"), line, 0600);
    }
    if (!appended) state.log("history result=failed: " + pathless(appended.error()).message);
}

std::vector<SendRecord> readSends(const State& state) {
    std::vector<SendRecord> records;
    auto opened = openPlain(state.path("sends.jsonl"), O_RDONLY);
    if (!opened) {
        if (is(opened.error(), errNotPlainFile)) (void)state.recover("sends.jsonl", opened.error());
        return records;
    }
    FILE* file = ::fdopen(*opened, "r");
    if (file == nullptr) {
        ::close(*opened);
        return records;
    }
    std::string line;
    bool tooLong = false;
    bool anyText = false;
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        anyText = anyText || !line.empty();
        SendRecord record;
        if (decodeSendRecord(line, record)) records.push_back(std::move(record));
        line.clear();
    };
    char buf[8192];
    size_t n;
    while (!tooLong && (n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        for (size_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                finish();
                continue;
            }
            line += buf[i];
            // A line this long ends the reading; what came before is kept.
            if (line.size() > maxHistoryLine) {
                tooLong = true;
                line.clear();
                break;
            }
        }
    }
    if (!tooLong && !line.empty()) finish();
    std::fclose(file);
    // A broken line among good ones is skipped; a history without a single
    // readable record is damaged as a whole and started afresh.
    if (records.empty() && (anyText || tooLong)) {
        (void)state.recover("sends.jsonl", makeError(tooLong ? "a line is too long" : "no readable record"));
    }
    std::reverse(records.begin(), records.end());
    return records;
}

}  // namespace vellik
