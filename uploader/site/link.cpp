#include "site/link.h"

#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "site/loopback.h"
#include "site/network.h"
#include "site/redirect_page.h"

namespace vellik {

const ErrorTag errLinkExpired{"the link was not approved in time"};
const ErrorTag errLinkStopped{"Quillmere was closed before the link was approved"};
const ErrorTag errAlreadyLinked{"this computer is already linked to an Ambrel account"};

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// Beyond what the clock's nanoseconds hold; such expiries are as good as never.
constexpr long long maxSeconds = 9'000'000'000LL;

SystemTime fromSeconds(long long seconds, long long nanos) {
    if (seconds > maxSeconds) seconds = maxSeconds;
    if (seconds < -maxSeconds) seconds = -maxSeconds;
    return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::string base64url(const unsigned char* bytes, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool digits(const std::string& s, size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<SystemTime> parseRFC3339(const std::string& s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    size_t at = 19;
    long long nanos = 0;
    if (at < s.size() && s[at] == '.') {
        size_t first = ++at;
        long long scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            nanos += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    long long offset = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (s[at] == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    long long seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600LL + minute * 60LL + second - offset;
    return fromSeconds(seconds, nanos);
}

// The first value of key in the query of an absolute address; nullopt when
// the address does not parse.
std::optional<std::string> addressQueryValue(const std::string& address, const std::string& key) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* query = nullptr;
        value = "";
        if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
            *value = queryValue(query, key);
        }
        curl_free(query);
    }
    curl_url_cleanup(url);
    return value;
}

void say(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The one-place outcome of a link: the first of stop, deadline and a
// decisive grant outcome ends it, and nothing after it changes the key.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool decided = false;
    bool stopped = false;
    bool ignoredLogged = false;
    std::optional<Status> grant;
};

// Whether a failed token exchange refuses the link itself (the site has let
// it go: expired, cancelled, denied) rather than just this grant. Anything
// else (a grant the site does not know, a verifier that does not fit, the
// site out of reach) leaves the link waiting for the real one, so that no
// page that can reach the loopback port can end it.
bool refusesLink(const Error& err) { return hasStatus(err, 410) || hasStatus(err, 403); }

// Handles one request to the loopback listener.
LoopbackReply handleGrant(const State& state, Outcome& outcome, const std::string& base,
                          const std::string& verifier, const LoopbackRequest& request) {
    std::string grant = queryValue(request.query, "grant");
    if (request.path != "/linked" || grant.empty()) return LoopbackReply{404, "404 page not found", ""};

    LoopbackReply failed{303, "", site(base + "/account?linked=failed")};
    {
        // The link has ended: the grant stays unused rather than issuing a
        // key that nobody keeps.
        std::lock_guard lock(outcome.mu);
        if (outcome.decided) return failed;
    }

    Json answer;
    Status result = postJSON(Stop::never(), base + "/api/contrib/link/token",
                             Json{{"grant", grant}, {"verifier", verifier}}, answer);
    if (!result && !refusesLink(result.error())) {
        std::lock_guard lock(outcome.mu);
        // Logged once per link: anyone on this computer can send grants.
        if (!outcome.ignoredLogged && !outcome.decided) {
            outcome.ignoredLogged = true;
            state.log("link grant=unknown result=ignored: " + result.error().message);
        }
        return failed;
    }
    std::string key, id;
    if (result) {
        const Json* k = answer.is_object() && answer.contains("key") ? &answer["key"] : nullptr;
        const Json* i = answer.is_object() && answer.contains("id") ? &answer["id"] : nullptr;
        if (!answer.is_object() || (k && !k->is_string() && !k->is_null()) || (i && !i->is_string() && !i->is_null())) {
            result = makeError("invalid JSON answer: expected a key and an id");
        } else {
            if (k && k->is_string()) key = k->get<std::string>();
            if (i && i->is_string()) id = i->get<std::string>();
            if (key.empty()) result = makeError("the site answered without a key");
        }
    }

    std::lock_guard lock(outcome.mu);
    if (outcome.decided) return failed;
    if (result) {
        if (auto stored = state.write("key", key + "\n"); !stored) result = pathless(stored.error());
    }
    outcome.decided = true;
    outcome.grant = result;
    outcome.cv.notify_all();
    if (!result) return failed;
    return LoopbackReply{303, "", site(base + "/account?linked=" + queryEscape(id))};
}

// Serves the grant handler on listener from now on.
void serveGrants(const State& state, Outcome& outcome, LoopbackServer& listener, const std::string& base,
                 const std::string& verifier) {
    listener.serve([&state, &outcome, base, verifier](const LoopbackRequest& request) {
        return handleGrant(state, outcome, base, verifier, request);
    });
}

// Waits for the first of stop, the deadline and a decisive grant, then shuts
// the listener down.
Status awaitOutcome(const State& state, const Stop& stop, Outcome& outcome, LoopbackServer& listener,
                    SystemTime deadline) {
    auto watch = stop.subscribe([&outcome] {
        std::lock_guard lock(outcome.mu);
        outcome.stopped = true;
        outcome.cv.notify_all();
    });

    // Waited for on the steady clock, so that the wait is not thrown off by
    // clock changes; a year stands for any later deadline.
    auto left = deadline - std::chrono::system_clock::now();
    auto year = std::chrono::hours(24 * 365);
    if (left > year) left = year;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);

    std::optional<Status> grant;
    bool stopped = false;
    {
        std::unique_lock lock(outcome.mu);
        outcome.cv.wait_until(lock, until, [&] { return outcome.stopped || outcome.grant.has_value(); });
        outcome.decided = true;
        stopped = outcome.stopped;
        grant = outcome.grant;
    }
    watch.reset();
    listener.shutdown();

    if (stopped && !grant) {
        state.log("link result=stopped");
        return makeError(errLinkStopped);
    }
    if (!grant) {
        state.log("link result=expired");
        return makeError(errLinkExpired);
    }
    if (!*grant) {
        state.log("link result=failed: " + grant->error().message);
        return *grant;
    }
    state.log("link result=linked");
    say("This computer is linked to your Ambrel account.");
    return {};
}

// The player's words for a link the site would not start; the log keeps
// the request's own detail.
Error startRefusal(const Error& err) {
    const int status = statusOf(err);
    std::string code = "(status " + std::to_string(status) + ")";
    if (status == 0) {
        return wrap("Quillmere could not reach Ambrel to start the link. Check the internet connection and try again. (" +
                        err.message + ")",
                    err);
    }
    if (status >= 500 || status == 429) {
        return wrap("Ambrel could not start the link just now " + code + ". Try again in a few minutes.", err);
    }
    return wrap("Ambrel refused to start the link " + code + ". Make sure Quillmere is up to date, then try again.", err);
}

}  // namespace

Result<std::string> makeVerifier() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return makeError("no random bytes for the link");
    return base64url(bytes, sizeof bytes);
}

std::string challengeOf(const std::string& verifier) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), sum);
    return base64url(sum, sizeof sum);
}

std::optional<SystemTime> expiry(const std::optional<Json>& raw) {
    if (!raw) return std::nullopt;
    if (raw->is_null()) return SystemTime{};
    if (raw->is_number_integer()) {
        long long ms;
        if (raw->is_number_unsigned()) {
            auto u = raw->get<unsigned long long>();
            if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
            ms = static_cast<long long>(u);
        } else {
            ms = raw->get<long long>();
        }
        long long seconds = ms / 1000, rest = ms % 1000;
        if (rest < 0) {
            rest += 1000;
            --seconds;
        }
        return fromSeconds(seconds, rest * 1'000'000);
    }
    if (raw->is_string()) return parseRFC3339(raw->get<std::string>());
    return std::nullopt;
}

Status awaitGrant(const State& state, const Stop& stop, LoopbackServer& listener, const std::string& base,
                  const std::string& verifier, SystemTime deadline) {
    Outcome outcome;
    serveGrants(state, outcome, listener, base, verifier);
    return awaitOutcome(state, stop, outcome, listener, deadline);
}

Status link(const State& state, const Stop& stop, const std::string& endpoint, const BrowserOpener& openBrowser,
            bool replace) {
    auto base = siteBase(endpoint);
    if (!base) return base.error();
    // A working key is given up only on request: a link started by someone
    // else must not silently move this computer's uploads to their account.
    if (!replace && keyAccepted(state, endpoint)) {
        state.log("link result=refused: " + std::string(errAlreadyLinked.message));
        return makeError(errAlreadyLinked);
    }
    auto listener = LoopbackServer::open();
    if (!listener) return listener.error();
    auto verifier = makeVerifier();
    if (!verifier) return verifier.error();

    Json start{{"label", platform::computerName()}, {"challenge", challengeOf(*verifier)}, {"port", (*listener)->port()}};
    Json answer;
    Status started = postJSON(stop, *base + "/api/contrib/link", start, answer);
    const bool unanswered = !started && !is(started.error(), errRequestCancelled);
    std::string url;
    if (started) {
        if (!answer.is_object() || !answer.contains("url") || !answer["url"].is_string() ||
            answer["url"].get<std::string>().empty()) {
            started = makeError("the link answer has no approval page");
        } else {
            url = answer["url"].get<std::string>();
        }
    }
    if (!started) {
        state.log("link result=failed: " + started.error().message);
        if (unanswered) return startRefusal(started.error());
        return started;
    }

    // The listener answers before the browser can come back to it.
    Outcome outcome;
    serveGrants(state, outcome, **listener, *base, *verifier);

    std::string page = site(url);
    say("Approve Quillmere in your browser: " + page);
    // Whoever holds the approval address can approve it for their own
    // account, so the browser gets it in a file of this user's alone, never
    // as an argument that other users see; the file goes when the link ends.
    std::string folder = platform::runtimeDir();
    auto redirect = writeRedirectPage(folder.empty() ? state.dir : folder, page);
    if (!redirect) state.log("link page=private result=failed: " + pathless(redirect.error()).message);
    if (!redirect || !openBrowser || !openBrowser(redirect->path())) say("Open that address in a browser.");
    state.log("link result=started");

    std::optional<Json> raw;
    if (answer.contains("expiresAt")) raw = answer["expiresAt"];
    Status result;
    if (auto deadline = expiry(raw)) {
        result = awaitOutcome(state, stop, outcome, **listener, *deadline);
    } else {
        {
            std::lock_guard lock(outcome.mu);
            outcome.decided = true;
        }
        result = makeError("the link answer has no expiry");
        state.log("link result=failed: " + result.error().message);
    }
    (*listener)->shutdown();
    if (redirect) redirect->remove();

    if (!result) {
        if (auto request = addressQueryValue(url, "vellik")) {
            Json ignored;
            (void)postJSON(Stop::never(), *base + "/api/contrib/link/cancel",
                           Json{{"request", *request}, {"verifier", *verifier}}, ignored);
        }
    }
    return result;
}

bool keyAccepted(const State& state, const std::string& endpoint) {
    std::string key = state.readKey();
    if (key.empty()) return false;
    Request request;
    request.address = endpoint;
    request.headers.emplace_back("Authorization", "Bearer " + key);
    auto response = do_(request);
    if (!response) return true;
    response->body.close();
    if (response->status != 401) return true;
    state.log("key result=rejected: this computer must be linked to an Ambrel account again");
    state.dropKey(key);
    return false;
}

}  // namespace vellik
