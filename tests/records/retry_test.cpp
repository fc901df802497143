// The back-off's steps, the Retry-After forms and how upload errors are
// told apart.
#include <gtest/gtest.h>

#include "common/error.h"
#include "records/retry.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;

// Each row pairs a failure count with the expected wait in one-minute steps: the wait doubles from
// one step as 2^(n−1), so five failures give 16, and from six failures on it stays at 30 however
// many more follow.
TEST(Backoff, DoublesFromOneMinuteToSixteenThenEveryThirty) {
    const std::pair<int, std::chrono::minutes> steps[] = {{1, 1min}, {2, 2min},  {3, 4min},  {4, 8min},
                                                          {5, 16min}, {6, 30min}, {7, 30min}, {40, 30min}};
    for (const auto& [failures, wait] : steps) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(backoff(failures, 1min), wait);
    }
    // A shortened step shortens every wait alike.
    EXPECT_EQ(backoff(3, 100ms), 400ms);
    // Nine failures are past the doubling, so the flat 30 steps of 100ms give 3000ms, which shows
    // the cap scales with the step too.
    EXPECT_EQ(backoff(9, 100ms), 3000ms);
}

TEST(RetryAfter, SecondsAndTheThreeDateFormsWithinBounds) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    auto now = std::chrono::system_clock::from_time_t(784111777);
    // A wait of std::nullopt marks a value that must be rejected; every other wait is the expected
    // result after clamping to between one second and six hours.
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {"120", 120s},
        {" 7 ", 7s},
        {"0", 1s},                                  // never sooner than a second
        {"999999999999999", 6h},                    // never later than six hours
        {"86400", 6h},
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},    // IMF-fixdate
        {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},    // RFC 850
        {"Sun Nov  6 08:49:47 1994", 10s},          // asctime
        {"Sun, 06 Nov 1994 08:00:00 GMT", 1s},      // already past
        {"Sun, 06 Nov 1994 08:51:37 CET", std::nullopt},
        {"Sun, 06 Foo 1994 08:51:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:51:37 GMT trailing", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The fixed now lets each date form be measured exactly; for example, 08:51:37 minus
        // 08:49:37 gives the 120s of the IMF-fixdate row.
        EXPECT_EQ(retryAfter(c.value, now), c.wait);
    }
}

TEST(UploadFailure, CodesByStatusAndTheWaitOnlyWhereTriedAgain) {
    // Attaches a 90-second RetryWait as the error's detail, so the table can check which codes
    // pass that wait on.
    auto withWait = [](Error e) {
        e.detail = RetryWait{90s};
        return e;
    };
    struct Case {
        Error error;
        std::string code;
        bool again;
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {makeError("couldn't connect to server"), "network", true, std::nullopt},
        {statusError(500), "server", true, std::nullopt},
        {withWait(statusError(503)), "server", true, 90s},
        {wrap("status 429: slow down", withWait(statusError(429))), "busy", true, 90s},
        {statusError(400), "rejected", false, std::nullopt},
        {withWait(statusError(413)), "rejected", false, std::nullopt},
        {statusError(401), "key", false, std::nullopt},
        {statusError(403), "refused", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        Failure failure = uploadFailure(c.error);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.detail, c.error.message);
        EXPECT_EQ(retried(failure.code), c.again);
        // The wait carries through only for retried codes: the 413 case has the same 90s detail,
        // but because it is rejected it expects no wait.
        EXPECT_EQ(failure.wait, c.wait);
    }
    EXPECT_FALSE(retried("invalid"));
    EXPECT_FALSE(retried("unreadable"));
}

TEST(PassMemory, NextAttemptIsTheEarliestPlannedOne) {
    PassMemory memory;
    EXPECT_EQ(memory.nextAttempt(), 0);
    EXPECT_FALSE(memory.due(1000));
    memory.attempts["a"].retryAt = 5000;
    memory.attempts["b"].retryAt = 0;  // not tried again by itself
    memory.attempts["c"].retryAt = 3000;
    // The earliest nonzero retryAt wins: c's 3000 beats a's 5000, and b's 0 does not count as
    // earlier.
    EXPECT_EQ(memory.nextAttempt(), 3000);
    EXPECT_FALSE(memory.due(2999));
    // due is true from the planned time itself onward, and it stays false while nothing is
    // planned.
    EXPECT_TRUE(memory.due(3000));
}

}  // namespace
}  // namespace vellik
