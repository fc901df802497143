/*
 * Sends HTTP requests through libcurl. One process-wide Client holds the settings, the primary
 * host's health and a share handle for the DNS and TLS session caches. send() builds a Transfer
 * with its own multi and easy handles and drives it until a final answer's headers are complete.
 * It then hands the Transfer to a Body, which pulls the rest of the answer only while the caller
 * reads. Redirects are followed by curl only while they stay within the request's origin; the
 * header callback stops the transfer otherwise. do_() wraps send() for requests to the primary
 * host, records that host's health and retries on the fallback host after a failure or a 5xx; get,
 * postBody, postJSON and site build on it.
 */
#include "site/network.h"
#include "common/url.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/build_config.h"
#include "platform/platform.h"

namespace vellik {

const ErrorTag errRequestCancelled{"request cancelled"};
const ErrorTag errRequestIdle{"no answer within the idle limit"};
const ErrorTag errRequestTimedOut{"no whole answer within the request's time limit"};
const ErrorTag errRedirectElsewhere{"redirected to another site"};

namespace {

using Clock = std::chrono::steady_clock;

// Data a transfer holds before its reader takes it; beyond that curl pauses
// the transfer and the sender waits.
constexpr size_t bufferLimit = 256 * 1024;
// Used both as curl's own redirect limit and in onHeader to predict whether curl will follow an
// answer.
constexpr long maxRedirects = 10;

// The process's one client: shared DNS and TLS session caches, the settings,
// and the primary host's health. Never freed.
struct Client {
    std::mutex mu;
    ClientSettings settings;
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data kind, indexed by the kind passed to lock and unlock.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // Atomic because do_ and site read and write it without mu.
    std::atomic<bool> primaryDown{false};

    Client() {
        // Runs once, on the first call to client(), before any other curl call in this code.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        settings = defaultClientSettings();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        // The share callbacks receive this Client as their last argument.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Connections are not shared: libcurl does not share its connection
        // cache safely between threads.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // The access mode is ignored, so shared access is exclusive too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks[data].unlock();
    }

    // Returns a copy made under mu, so a concurrent configureClient cannot tear it.
    ClientSettings current() {
        std::lock_guard lock(mu);
        return settings;
    }
};

Client& client() {
    // A function-local static, so the first call builds it once even when several threads race.
    static Client* c = new Client();
    return *c;
}


// Only the primary host's exact name counts; a host with a port does not.
bool onPrimary(const Url& url, const ClientSettings& settings) {
    return url.part(CURLUPART_HOST) == settings.primaryHost && url.part(CURLUPART_PORT).empty();
}

bool sameName(const std::string& a, const std::string& b) {
    // Compares ASCII case-insensitively, so "location" matches "Location".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Scheme, host and port (the scheme's own when none is written), in lower case.
std::string originOf(const Url& url) {
    char* port = nullptr;
    std::string portText;
    if (curl_url_get(url.handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
        portText = port;
    }
    curl_free(port);
    std::string origin = url.part(CURLUPART_SCHEME) + "://" + url.part(CURLUPART_HOST) + ":" + portText;
    for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

}  // namespace

// One request in flight. The transfer moves forward only while its owner
// waits in send() or in a read of the body, on the owner's thread.
struct Body::Transfer {
    // Each transfer has its own multi handle, so pump drives only this transfer.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // curl writes its detailed message here; curlError prefers it to the generic text.
    char errorText[CURL_ERROR_SIZE] = {};
    // Kept alive here because curl's POSTFIELDS points into the data rather than copying it.
    std::shared_ptr<const std::string> requestBody;
    std::string method;
    std::string address;

    Stop stop = Stop::never();
    // Stopping the request calls curl_multi_wakeup to cut short curl_multi_poll; the destructor
    // resets it first, so the callback cannot reach a freed multi handle.
    Stop::Subscription wakeOnStop;
    std::chrono::milliseconds idle{};
    Clock::time_point deadline;            // of the idle limit, moved by every read
    Clock::time_point end = Clock::time_point::max();  // of the request's time limit

    // Response headers as they arrive; reset by every new status line.
    Headers headers;
    bool sawLocation = false;
    std::string location;   // the latest answer's "Location"
    std::string origin;     // of the request's own address
    std::string elsewhere;  // a redirect target refused for leading to another origin
    // Counts the redirects curl follows, to match its own limit.
    int redirects = 0;
    // Set only for a final answer, neither interim nor followed; send's pump waits for it.
    bool headersDone = false;

    // Reading moves offset forward; onData clears the buffer once it has been fully read.
    std::string buffer;   // body bytes not yet read, from offset
    size_t offset = 0;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<Error> failure;   // a read that failed fails every later read

    ~Transfer() {
        wakeOnStop.reset();
        // The easy handle is removed from the multi handle before either is cleaned up.
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    size_t pending() const { return buffer.size() - offset; }

    // curl calls this for the status line, for each header line and for the blank line that ends
    // each answer's headers; returning anything other than size makes curl fail the transfer.
    static size_t onHeader(char* data, size_t, size_t size, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A status line starts a new answer (interim, redirect or final), so the previous answer's
        // headers are dropped.
        if (line.rfind("HTTP/", 0) == 0) {
            t.headers.clear();
            t.sawLocation = false;
            t.location.clear();
        } else if (line.empty()) {
            // The blank line ends this answer's headers, so its status code is now known.
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            bool interim = code < 200;
            // curl follows this one itself; its headers are not the answer.
            bool followed = code >= 300 && code < 400 && code != 304 && t.sawLocation && t.redirects < maxRedirects;
            if (followed) {
                // Returning 0 fails the transfer, so pump sees it done; send checks elsewhere
                // before anything else.
                if (!t.sameOrigin()) return 0;   // ends the transfer before curl follows it
                ++t.redirects;
            }
            // 1xx answers such as 100 Continue never count as the final answer.
            if (!interim && !followed) t.headersDone = true;
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = trim(line.substr(colon + 1));
            if (sameName(name, "Location") && !value.empty()) {
                t.sawLocation = true;
                t.location = value;
            }
            t.headers.emplace_back(std::move(name), std::move(value));
        }
        return size;
    }

    // Whether the redirect of the latest answer stays within the request's
    // origin; its target, resolved against the address that answered, is
    // kept otherwise.
    bool sameOrigin() {
        // The second parse resolves the Location against the answering address, so "/next" stays
        // on the same origin. originOf lower-cases and fills in default ports, so letter case or a
        // written default port does not count as another origin.
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        Url target;
        if (current == nullptr || !target.parse(current) || !target.parse(location)) {
            elsewhere = location;
            return false;
        }
        if (originOf(target) == origin) return true;
        elsewhere = target.part(CURLUPART_URL);
        return false;
    }

    static size_t onData(char* data, size_t, size_t size, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        // Once 256 KiB is unread, the chunk is refused with a pause; curl keeps it and delivers it
        // again after curl_easy_pause(CONT), so no data is lost.
        if (t.pending() >= bufferLimit) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Clearing only when everything has been read resets offset without moving any unread
        // bytes.
        if (t.offset > 0 && t.offset == t.buffer.size()) {
            t.buffer.clear();
            t.offset = 0;
        }
        t.buffer.append(data, size);
        return size;
    }

    Error curlError(CURLcode code) const {
        std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code);
        return makeError(method + " " + quote(address) + ": " + detail);
    }

    // Drives the transfer until ready() holds, the transfer ends, the caller
    // stops it or the idle deadline passes.
    template <class Ready>
    Status pump(Ready ready) {
        // Each pass runs curl, collects completion, then checks in this order: ready or done,
        // stopped, time limit, idle limit.
        for (;;) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) return makeError(std::string("transfer: ") + curl_multi_strerror(code));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (ready() || done) return {};
            if (stop.stopped()) return makeError(errRequestCancelled);
            auto now = Clock::now();
            if (now >= end) return makeError(errRequestTimedOut);
            if (now >= deadline) return makeError(errRequestIdle);
            // The extra millisecond keeps the poll from returning just before the deadline. For
            // example, 2.5 s to the deadline gives 2501, capped at 1000; socket activity or a stop
            // wakeup ends the poll sooner.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, end) - now).count() + 1;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr);
        }
    }
};

Body::Body() = default;
Body::Body(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

void Body::close() { transfer_.reset(); }

// Failures are sticky: after one failed read, every later read returns the same error.
Result<size_t> Body::read(char* buffer, size_t size) {
    if (!transfer_ || size == 0) return size_t{0};
    Transfer& t = *transfer_;
    if (t.failure) return *t.failure;
    // The limits are checked before buffered data is returned, so a reader that waited too long
    // gets an error even with bytes pending.
    if (!t.done && Clock::now() >= t.end) {
        t.failure = makeError(errRequestTimedOut);
        return *t.failure;
    }
    if (!t.done && Clock::now() >= t.deadline) {
        // The reader let the transfer wait longer than the limit.
        t.failure = makeError(errRequestIdle);
        return *t.failure;
    }
    // Resumes a paused transfer only once the buffer is empty; pump then runs until at least one
    // byte arrives or the transfer ends.
    if (t.pending() == 0) {
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        if (!t.done) {
            if (auto st = t.pump([&] { return t.pending() > 0; }); !st) {
                t.failure = st.error();
                return *t.failure;
            }
        }
    }
    if (t.pending() > 0) {
        size_t n = std::min(size, t.pending());
        std::memcpy(buffer, t.buffer.data() + t.offset, n);
        t.offset += n;
        // Each successful read restarts the idle limit, which bounds how long the reader may keep
        // the transfer waiting.
        t.deadline = Clock::now() + t.idle;
        return n;
    }
    // No data and done: a curl error is reported, otherwise 0 means the body has ended.
    if (t.result != CURLE_OK) {
        t.failure = t.curlError(t.result);
        return *t.failure;
    }
    return size_t{0};
}

// Stops quietly at limit, so a longer body comes back cut to limit bytes; it reads in chunks of at
// most 16 KiB.
Result<std::string> Body::readAll(size_t limit) {
    std::string out;
    char chunk[16384];
    while (out.size() < limit) {
        auto n = read(chunk, std::min(sizeof chunk, limit - out.size()));
        if (!n) return n.error();
        if (*n == 0) break;
        out.append(chunk, *n);
    }
    return out;
}

std::string Response::header(const std::string& name) const {
    for (auto& [key, value] : headers) {
        // Returns the first match, case-insensitively; a missing header and an empty value both
        // give "".
        if (sameName(key, name)) return value;
    }
    return "";
}

ClientSettings defaultClientSettings() {
    ClientSettings settings;
    settings.primaryHost = build::primaryHost;
    settings.fallbackHost = build::fallbackHost;
    return settings;
}

void configureClient(const ClientSettings& settings) {
    Client& c = client();
    std::lock_guard lock(c.mu);
    c.settings = settings;
    // New settings start with the primary host presumed up.
    c.primaryDown.store(false);
}

bool primaryDown() { return client().primaryDown.load(); }

Result<Response> send(const Request& request) {
    Client& c = client();
    // One snapshot of the settings serves the whole request.
    ClientSettings settings = c.current();

    auto t = std::make_unique<Body::Transfer>();
    t->method = request.method;
    t->address = request.address;
    t->requestBody = request.body;
    t->stop = request.stop;
    t->idle = settings.idle;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return makeError("transfer: out of memory");

    {
        // The address is parsed here to fix the origin that later redirects are checked against.
        Url own;
        if (!own.parse(request.address)) {
            return makeError(request.method + " " + quote(request.address) + ": malformed address");
        }
        t->origin = originOf(own);
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, c.share);
    // Keeps curl from using signals for timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    if (curl_easy_setopt(e, CURLOPT_URL, request.address.c_str()) != CURLE_OK) {
        return makeError(request.method + " " + quote(request.address) + ": malformed address");
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (std::string authorities = platform::certificateBundle(); !authorities.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, authorities.c_str());
    }
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects);
    // curl copies string options, so the temporary string may die after this call.
    curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("orvane-vellik/") + build::programVersion).c_str());
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A body is attached for any method that has one, not only POST.
    if (request.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    for (auto& [name, value] : request.headers) {
        // An empty value is written as "Name;", which curl sends as a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // The body goes at once; waiting for "100 Continue" only adds a delay.
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    for (auto& rule : settings.connectTo) t->connectTo = curl_slist_append(t->connectTo, rule.c_str());
    if (t->connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Body::Transfer::onHeader);
    // The callbacks get a raw pointer; it stays valid after the Transfer moves into a Body,
    // because the unique_ptr keeps the object at the same heap address.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Body::Transfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return makeError("transfer: cannot start");
    CURLM* multi = t->multi;
    // The callback captures only the multi handle, which lives as long as the subscription.
    t->wakeOnStop = request.stop.subscribe([multi] { curl_multi_wakeup(multi); });
    t->deadline = Clock::now() + settings.idle;
    // A zero time limit leaves end at its maximum, so only the idle limit applies.
    if (request.timeLimit.count() > 0) t->end = Clock::now() + request.timeLimit;

    if (auto st = t->pump([&] { return t->headersDone; }); !st) return st.error();
    // Checked first, because a refused redirect also ends the transfer with a curl error.
    if (!t->elsewhere.empty()) {
        Error err = makeError(errRedirectElsewhere);
        err.message = request.method + " " + quote(request.address) + ": redirected to another site " +
                      quote(t->elsewhere) + "; not followed";
        return err;
    }
    if (!t->headersDone) {
        // Ended before a complete answer arrived.
        return t->curlError(t->result != CURLE_OK ? t->result : CURLE_GOT_NOTHING);
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    Response response;
    response.status = static_cast<int>(code);
    response.headers = t->headers;
    // The Body owns the Transfer from here on, and its reads pull the rest of the answer.
    response.body = Body(std::move(t));
    return response;
}

Result<Response> do_(const Request& request) {
    ClientSettings settings = client().current();
    auto response = send(request);

    Url url;
    // Only requests to the primary host get health tracking and the fallback retry.
    if (!url.parse(request.address) || !onPrimary(url, settings)) return response;
    // A request stopped by its caller neither changes the recorded health nor is retried.
    if (request.stop.stopped()) return response;
    bool failed = !response || response->status >= 500;
    // Every primary request records its outcome, so one success marks the host up again.
    client().primaryDown.store(failed);
    if (!failed) return response;

    // Closing the first answer's body frees its transfer before the retry starts.
    if (response) response->body.close();
    if (!url.setHost(settings.fallbackHost)) return makeError("fallback host " + quote(settings.fallbackHost) + " is not valid");
    Request copy = request;
    copy.address = url.part(CURLUPART_URL);
    // An explicit Host header would still name the primary host, so it is rewritten to match.
    for (auto& [name, value] : copy.headers) {
        if (sameName(name, "Host")) value = settings.fallbackHost;
    }
    return send(copy);
}

Result<Response> get(const std::string& address) {
    Request request;
    request.address = address;
    return do_(request);
}

Result<Response> postBody(const Stop& stop, const std::string& address, const std::string& contentType,
                          std::string body) {
    Request request;
    request.method = "POST";
    request.address = address;
    request.headers.emplace_back("Content-Type", contentType);
    request.body = std::make_shared<const std::string>(std::move(body));
    request.stop = stop;
    return do_(request);
}

Status postJSON(const Stop& stop, const std::string& address, const Json& body, Json& answer) {
    // nlohmann::json keeps its objects' keys sorted.
    nlohmann::json sorted = nlohmann::json::parse(wireJSON(body), nullptr, false);
    auto response = postBody(stop, address, "application/json",
                             sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!response) return response.error();
    // Any status other than 200 fails without reading the body.
    if (response->status != 200) return statusError(response->status);
    // The link's answers are small; a megabyte is far beyond any of them.
    auto text = response->body.readAll(1 << 20);
    response->body.close();
    if (!text) return text.error();
    // One value, as a stream decoder reads it; what follows is not looked at.
    std::istringstream in(*text);
    try {
        in >> answer;
    } catch (const std::exception& e) {
        return makeError("invalid JSON answer: " + std::string(e.what()));
    }
    return {};
}

std::string site(const std::string& address) {
    ClientSettings settings = client().current();
    Url url;
    if (!url.parse(address) || !onPrimary(url, settings)) return address;
    // The probe's answer is ignored; get goes through do_, which updates primaryDown and may
    // already retry on the fallback host.
    if (auto probe = get(url.part(CURLUPART_SCHEME) + "://" + settings.primaryHost + "/api/version")) {
        probe->body.close();
    }
    // When the probe failed, the address keeps its scheme, path and query but names the fallback
    // host.
    if (primaryDown()) url.setHost(settings.fallbackHost);
    return url.part(CURLUPART_URL);
}

Result<std::string> siteBase(const std::string& endpoint) {
    Url url;
    if (url.parse(endpoint)) {
        std::string scheme = url.part(CURLUPART_SCHEME);
        std::string host = url.part(CURLUPART_HOST);
        std::string port = url.part(CURLUPART_PORT);
        if (!scheme.empty() && !host.empty()) return scheme + "://" + host + (port.empty() ? "" : ":" + port);
    }
    return makeError("endpoint " + quote(endpoint) + " is not an absolute URL");
}

}  // namespace vellik
