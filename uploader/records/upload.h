// The upload pass: every save of the served clients, converted to JSON and
// sent to the site when the site does not hold that content yet under the
// current account key.
#pragma once

#include <functional>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discover.h"
#include "common/error.h"
#include "common/json.h"
#include "state/state.h"
#include "records/retry.h"

namespace vellik {

// A save whose content is not valid SavedVariables text ("invalid", not "failed").
extern const ErrorTag errInvalidSave;
// The site accepted an upload but the ledger could not record it.
extern const ErrorTag errNotRecorded;

// A save file is only read once it has been left alone this long.
inline constexpr std::chrono::seconds stableAge{5};

// One save ready to send.
struct Converted {
    Save save;
    FileState file;    // size and time of the content that was read
    std::string data;  // the save's JSON text, combat-log facts included
    std::string hash;  // hex SHA-256 of data
};

// One save's outcome in a pass: "sent", "failed", "invalid", "refused" or "unlinked".
struct SaveResult {
    Save save;
    FileState file;
    std::string state;
    bool uploaded = false;
    std::string reasonCode{};  // why it is not "sent" (a Failure code); empty when there is no reason to tell
    std::string reason{};      // the detail of that reason
    int64_t retryAt = 0;     // ms since 1970 of the next attempt; 0 when none is planned
};

struct PassOutcome {
    std::vector<SaveResult> results;
    std::optional<Error> error;  // the refusal after a 403, or why no game folder was found
};

// What the site answered to an upload.
struct Answer {
    std::string id;
    bool duplicate = false;
};

// With memory, failed uploads wait for their back-off and accepted uploads
// that the ledger could not record are not sent again; without it every
// save that the ledger does not hold is sent.
// What a pass hands to the floors above it, each step left out when empty.
struct PassSteps {
    // Keeps the addon current in the clients found, before the saves are read.
    std::function<void(const std::vector<Install>&)> beforeSaves;
};

PassOutcome pass(State& state, const std::string& wow, const std::string& endpoint, PassMemory* memory = nullptr,
                 const PassSteps& steps = {});

// The saves of every install, in install order.
std::vector<Save> allSaves(const std::vector<Install>& installs);

// What a conversion keeps: the text and its hash, or the hash alone (the
// text is then never whole in memory, and out.data stays empty).
enum class Keep { text, hash };

// Converts a save as an upload would. On failure out.file still tells the
// file's size and time.
Status convert(const State& state, const Save& save, Converted& out, Keep keep = Keep::text);
// The same with the combat-log facts to merge given rather than read.
Status convertWith(const Save& save, const std::optional<Json>& facts, Converted& out, Keep keep = Keep::text);

struct StableRead {
    std::string data;
    FileState file;
};
// The file's bytes once it has been still for stableAge and did not change
// while it was read.
Result<StableRead> readStable(const std::string& path);

// The upload body is the save's JSON inserted verbatim between these: the
// format, install id and uploader before it with the save's flavor, the
// closing brackets after.
struct BodyFrame {
    std::string head, tail;
};
BodyFrame bodyFrame(const State& state, const Converted& converted);
// Sends one converted save; 401 and 403 come back as status errors, an
// accepted upload that the ledger could not record as errNotRecorded. The
// history record goes to memory's records when it collects them.
Status send(State& state, const std::string& endpoint, const std::string& key, const Converted& converted,
            PassMemory* memory = nullptr);
Result<Answer> post(const std::string& endpoint, const std::string& key, std::shared_ptr<const std::string> compressed);
// The log form of an upload's outcome: "accepted id=...", "duplicate id=...", "failed: ...".
std::string result(const Answer& answer, const Status& err);

}  // namespace vellik
