/*
 * Turns a failed upload into a Failure code, reads Retry-After values, and works out when a failed
 * save may be tried again. uploadFailure maps the HTTP status to a code. For codes that retried
 * accepts, it also takes the site's wait from the error chain. retryAfter parses delay seconds or
 * an HTTP date and clamps the result, and backoff gives the wait to use when the site asked for
 * none. PassMemory's nextAttempt and due read the retryAt times stored in its attempts map.
 */
#include "records/retry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vellik {

namespace {

// Walks from the outermost error down its cause chain and returns the first RetryWait found.
// answerError in upload.cpp may wrap the status error that carries the wait, so looking at the
// outer error alone would miss it.
std::optional<std::chrono::milliseconds> waitIn(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
        if (const auto* asked = std::any_cast<RetryWait>(&e->detail)) return asked->wait;
    }
    return std::nullopt;
}

// Gives 0 to 11 for an exact, case-sensitive three-letter English month name, and -1 for anything
// else.
int monthOf(const char* name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++) {
        if (std::strcmp(name, months[i]) == 0) return i;
    }
    return -1;
}

// The three forms an HTTP date may take: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::time_t> httpDate(const std::string& text) {
    char weekday[16] = {}, month[4] = {}, zone[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* s = text.c_str();
    bool read =
        (std::sscanf(s, "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour, &minute, &second,
                     zone, &used) == 8 &&
         std::strcmp(zone, "GMT") == 0) ||
        (std::sscanf(s, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour, &minute,
                     &second, zone, &used) == 8 &&
         std::strcmp(zone, "GMT") == 0) ||
        std::sscanf(s, "%3s %3s %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second, &year, &used) ==
            7;
    // The %n count must cover the whole text, so any bytes after an otherwise valid date reject
    // it.
    if (!read || static_cast<size_t>(used) != text.size()) return std::nullopt;
    // Two-digit years of the second form: the nearest century that is not far ahead.
    if (year < 100) year += year < 70 ? 2000 : 1900;
    int mon = monthOf(month);
    // Worked: "06-Nov-94" gives 1994 and "06-Nov-05" gives 2005. A second of 60 is let through for
    // a leap second. The weekday is read but never checked against the date.
    if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The fields are taken as UTC, matching the GMT that the first two forms require.
    return timegm(&tm);
}

// Clamps to [1 s, 6 h]. A date already past gives a negative wait, which becomes 1 s.
std::chrono::milliseconds bounded(std::chrono::milliseconds wait) {
    if (wait < minRetryAfter) return minRetryAfter;
    if (wait > maxRetryAfter) return maxRetryAfter;
    return wait;
}

}  // namespace

Failure uploadFailure(const Error& err) {
    Failure failure;
    failure.detail = pathless(err).message;
    int status = statusOf(err);
    // Status 0 means no HTTP answer arrived. Any status outside 4xx, 5xx and others alike, ends up
    // as "server".
    if (status == 0) {
        failure.code = "network";
    } else if (status == 401) {
        failure.code = "key";
    } else if (status == 403) {
        failure.code = "refused";
    } else if (status == 429) {
        failure.code = "busy";
    } else if (status >= 400 && status < 500) {
        failure.code = "rejected";
    } else {
        failure.code = "server";
    }
    // The Retry-After wait is kept only for codes that are tried again by themselves, since
    // sendSave reads it only for those.
    if (retried(failure.code)) failure.wait = waitIn(err);
    return failure;
}

bool retried(const std::string& code) { return code == "network" || code == "server" || code == "busy"; }

std::optional<std::chrono::milliseconds> retryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now) {
    size_t begin = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    // Empty or all-blank text gives none. When begin is found, end is found too, so the substr
    // below always gets a valid range.
    if (begin == std::string::npos) return std::nullopt;
    std::string text = value.substr(begin, end - begin + 1);
    // Worked: "  120 " trims to "120" and gives 120 s. "0" is raised to 1 s, and "99999" is capped
    // at 6 h.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Anything longer than the bound is the bound; no need to read all of it.
        if (text.size() > 9) return std::chrono::milliseconds(maxRetryAfter);
        return bounded(std::chrono::seconds(std::stol(text)));
    }
    auto at = httpDate(text);
    if (!at) return std::nullopt;
    // The wait is measured from the given now rather than the clock, so the caller fixes the base
    // time.
    auto wait = std::chrono::system_clock::from_time_t(*at) - now;
    return bounded(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

std::chrono::milliseconds backoff(int failures, std::chrono::milliseconds step) {
    // Worked with a one-minute step: failures 1, 2, 3, 4 and 5 give 1, 2, 4, 8 and 16 minutes. Six
    // or more give 30 minutes, and 0 or a negative count is treated as 1.
    if (failures < 1) failures = 1;
    if (failures > 5) return step * 30;
    return step * (1 << (failures - 1));
}

int64_t PassMemory::nextAttempt() const {
    int64_t next = 0;
    // A retryAt of 0 marks an attempt that waits for a change rather than a time, so such attempts
    // never set the earliest time.
    for (const auto& [path, attempt] : attempts) {
        if (attempt.retryAt != 0 && (next == 0 || attempt.retryAt < next)) next = attempt.retryAt;
    }
    return next;
}

bool PassMemory::due(int64_t now) const {
    int64_t next = nextAttempt();
    // Gives false when nothing waits, even though 0 would be <= now.
    return next != 0 && next <= now;
}

}  // namespace vellik
