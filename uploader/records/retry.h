// Failed uploads and when to try them again, and sends that the state folder
// could not record: what a running service remembers from one pass to the
// next.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/own_writes.h"
#include "state/settings.h"

namespace vellik {

// Why a save did not reach the site, as a stable code and its detail.
// Codes: "network" (no answer), "server" (status 5xx), "busy" (status 429),
// "rejected" (another 4xx), "key" (status 401), "refused" (status 403),
// "unreadable" (the file could not be read), "invalid" (not SavedVariables).
struct Failure {
    std::string code;
    std::string detail;                              // the error's message, without paths
    std::optional<std::chrono::milliseconds> wait;  // what the site's Retry-After asked for
};

// What a Retry-After header asked for, carried on the upload's status error.
struct RetryWait {
    std::chrono::milliseconds wait;
};

// The failure of an upload attempt.
Failure uploadFailure(const Error& err);
// Whether uploads that failed this way are tried again by themselves.
bool retried(const std::string& code);

// The shortest and longest wait a Retry-After header can ask for.
inline constexpr std::chrono::seconds minRetryAfter{1};
inline constexpr std::chrono::hours maxRetryAfter{6};

// A Retry-After value, delay seconds or an HTTP date, as a wait from now,
// bounded to [minRetryAfter, maxRetryAfter]; none when it cannot be read.
std::optional<std::chrono::milliseconds> retryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now);

// The wait after the given number of failed attempts in a row (1 or more):
// 1, 2, 4, 8 and 16 steps, then 30 steps each time. A step is a minute.
std::chrono::milliseconds backoff(int failures, std::chrono::milliseconds step);

// The last failed attempt at one save's content.
struct Attempt {
    std::string key;    // digest of the account key it was sent with
    std::string hash;   // the content that was sent
    int failures = 0;   // failed attempts in a row at this content
    Failure failure;
    int64_t retryAt = 0;  // ms since 1970 of the next attempt; 0: not tried again by itself
};

// Content the site accepted while the ledger could not be written.
struct SentMark {
    std::string key;   // digest of the account key
    std::string hash;
};

// A save as it was when it was last converted: while neither its file nor
// the combat-log facts merged into it change, its text is the same.
struct KnownSave {
    FileIdentity file;
    std::string facts;  // the facts' JSON text; empty without facts
    std::string hash;   // of the text
};

struct PassMemory {
    std::chrono::milliseconds step{std::chrono::minutes(1)};  // one back-off step
    bool forced = false;                   // this pass starts every back-off over ("Upload now")
    bool collect = false;                  // history records are kept in records, not written
    std::map<std::string, Attempt> attempts;  // save path -> its last failed attempt
    std::map<std::string, SentMark> sent;     // save path -> accepted but not in the ledger
    std::string unwritable;                // why the state folder cannot be written; empty when it can
    std::vector<SendRecord> records;       // this pass's sends while collect is set
    std::map<std::string, KnownSave> known;   // save path -> what it was when last converted
    size_t conversions = 0;                // saves read and converted, over every pass

    // The earliest next attempt in ms since 1970; 0 when none waits.
    int64_t nextAttempt() const;
    // Whether an attempt is due at now (ms since 1970).
    bool due(int64_t now) const;
};

}  // namespace vellik
