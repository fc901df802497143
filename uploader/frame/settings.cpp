/*
 * Keeps the user's settings in settings.json and the history of sends in sends.jsonl. readSettings
 * falls back to defaults for a missing or broken file, or for any field that is missing or of the
 * wrong type. recordSend appends one JSON line inside an OwnWrite, so the uploader's own change to
 * the file can be recognized later. readSends decodes the history line by line, skips lines that
 * do not decode, and returns the records newest first.
 */
#include "frame/settings.h"

#include <algorithm>
#include <cstdio>

#include "frame/files.h"
#include "frame/own_writes.h"

namespace vellik {

namespace {

constexpr size_t maxHistoryLine = 64 * 1024;

void readBool(const Json& doc, const char* key, bool& field) {
    auto it = doc.find(key);
    // A missing or non-boolean value leaves the default that the caller set.
    if (it != doc.end() && it->is_boolean()) field = it->get<bool>();
}

// Null values and unknown keys are ignored, but a listed key with the wrong type rejects the whole
// line.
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

}  // namespace

Settings readSettings(const State& state) {
    Settings settings;
    auto text = readFile(state.path("settings.json"));
    if (!text) return settings;
    auto doc = parseJSON(*text);
    if (!doc || !doc->is_object()) return settings;
    readBool(*doc, "paused", settings.paused);
    readBool(*doc, "autoUpdate", settings.autoUpdate);
    return settings;
}

Status writeSettings(const State& state, const Settings& settings) {
    Json doc = Json::object();
    doc["paused"] = settings.paused;
    doc["autoUpdate"] = settings.autoUpdate;
    // Only the two known fields are written; the file is written through the state's writeJSON.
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
    // The guard lasts until the function returns, so its destructor records the file as the append
    // left it.
    OwnWrite own(state.path("sends.jsonl"));
    auto appended = appendLine(state.path("sends.jsonl"), encodeSendRecord(record) + "\n", 0600);
    // A failed append is only logged; the send itself is not failed.
    if (!appended) state.log("history result=failed: " + pathless(appended.error()).message);
}

std::vector<SendRecord> readSends(const State& state) {
    std::vector<SendRecord> records;
    // "e" asks for close-on-exec, a glibc extension.
    FILE* file = std::fopen(state.path("sends.jsonl").c_str(), "re");
    if (file == nullptr) return records;
    std::string line;
    bool tooLong = false;
    auto finish = [&] {
        // Removing a trailing carriage return lets CRLF lines decode.
        if (!line.empty() && line.back() == '\r') line.pop_back();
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
    // A last line without a newline is still decoded, unless reading stopped on an overlong line.
    if (!tooLong && !line.empty()) finish();
    std::fclose(file);
    // Lines are appended oldest first, so reversing puts the newest first.
    std::reverse(records.begin(), records.end());
    return records;
}

}  // namespace vellik
