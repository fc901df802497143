// The site's HTTP client: one shared client with an idle limit, the failover
// from the primary host to the fallback host, addresses for the user's
// browser, and the JSON request form.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/stop.h"

namespace vellik {

// How long a request may go without progress: connecting, sending and waiting
// for the headers together, then each gap between two reads of the body.
inline constexpr std::chrono::milliseconds idleLimit = std::chrono::seconds(100);

// A stop signal fired, or the idle limit passed.
extern const ErrorTag errRequestCancelled;   // "request cancelled"
extern const ErrorTag errRequestIdle;        // "no answer within the idle limit"
// The request's own time limit passed before its answer ended.
extern const ErrorTag errRequestTimedOut;    // "no whole answer within the request's time limit"
// A redirect to another origin (scheme, host or port): never followed.
extern const ErrorTag errRedirectElsewhere;  // "redirected to another site"

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string address;
    Headers headers;                  // sent as given, after the client's own
    std::shared_ptr<const std::string> body;   // kept whole so the failover can send it again
    Stop stop = Stop::never();        // the caller's cancellation
    // The whole of one attempt, body included, ends within this time; none
    // when zero. The idle limit holds either way.
    std::chrono::milliseconds timeLimit{};
};

// A response body read piece by piece. Reading restarts the idle limit; a
// body left unread longer than the limit fails its next read. Move-only; the
// transfer ends at close() or destruction.
class Body {
public:
    Body();
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;
    ~Body();

    // Up to size bytes into buffer; 0 at the end of the body.
    Result<size_t> read(char* buffer, size_t size);
    // The rest of the body, cut after limit bytes (read limit + 1 to tell a
    // longer body apart).
    Result<std::string> readAll(size_t limit);
    // Ends the transfer; reads after it return 0.
    void close();

    struct Transfer;
    explicit Body(std::unique_ptr<Transfer> transfer);

private:
    std::unique_ptr<Transfer> transfer_;
};

struct Response {
    int status = 0;
    Headers headers;   // of the final response, names as sent
    Body body;

    // The first value of a header, matched without regard to case; "" when absent.
    std::string header(const std::string& name) const;
};

// Redirects are followed only within the origin of the address they answer
// (scheme, host and port); a redirect to anywhere else ends the request with
// errRedirectElsewhere before anything is sent there.

// Sends with the failover from the primary host to the fallback host. A
// status other than 200 is no error here.
Result<Response> do_(const Request& request);
// Sends once with the idle limit.
Result<Response> send(const Request& request);
// A GET that no caller can cancel, through do_.
Result<Response> get(const std::string& address);
// A POST of body with the given "Content-Type", cancelled when stop fires,
// through do_.
Result<Response> postBody(const Stop& stop, const std::string& address, const std::string& contentType,
                          std::string body);
// POSTs body as compact JSON with sorted keys; on status 200 the answer is
// the response's JSON value, any other status is statusError.
Status postJSON(const Stop& stop, const std::string& address, const Json& body, Json& answer);
// The address to show or open for the user: on the fallback host while the
// primary host is down.
std::string site(const std::string& address);
// The site's base address (scheme, "://", host and port) of the endpoint, or
// "endpoint %q is not an absolute URL".
Result<std::string> siteBase(const std::string& endpoint);

// Whether the latest request to the primary host that its caller did not
// cancel failed at the network level or with a status of 500 or above.
bool primaryDown();

// What tests change: the two host names, curl "connect to" rules
// ("HOST:PORT:ADDRESS:PORT") that send a host's connections to a local server
// while the address keeps its host name, and the idle limit. Setting them
// also clears primaryDown.
struct ClientSettings {
    std::string primaryHost;
    std::string fallbackHost;
    std::vector<std::string> connectTo;
    std::chrono::milliseconds idle = idleLimit;
};
ClientSettings defaultClientSettings();
void configureClient(const ClientSettings& settings);

}  // namespace vellik
