// The user's two settings ("settings.json") and the send history ("sends.jsonl").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "state/state.h"

namespace vellik {

struct Settings {
    bool paused = false;     // "paused": sending is paused by the user
    bool autoUpdate = true;  // "autoUpdate": the uploader installs new releases by itself
};

// One upload attempt.
struct SendRecord {
    int64_t at = 0;      // "at": when the attempt ended, ms since 1970 UTC
    std::string save;    // "save": digest of the save's full path
    int64_t bytes = 0;   // "bytes": size of the compressed upload body
    std::string result;  // "result": "accepted", "duplicate" or "failed"
};

// The settings over their defaults; a key of the wrong type keeps its default.
Settings readSettings(const State& state);
Status writeSettings(const State& state, const Settings& settings);

// Appends one history line; a failure is logged, never returned.
void recordSend(const State& state, const SendRecord& record);
// The history, newest first; broken lines are skipped.
std::vector<SendRecord> readSends(const State& state);

std::string encodeSendRecord(const SendRecord& record);

}  // namespace vellik
