/*
 * Decides which requests the loopback API serves. guard() refuses duplicated admission headers and
 * any Host but the exact address and port, then admits one of three callers: a GET of status or
 * events with no Origin, the control app showing its token with no Origin, or a page whose Origin
 * is the configured origin or a site origin. OPTIONS preflights are answered here and end the
 * request.
 */
#include "control/guard.h"

#include <algorithm>

#include "control/answers.h"
#include "control/token.h"
#include "common/build_config.h"

namespace vellik {

namespace {

// Compared as the whole header, so the port must be present and any other spelling, localhost
// included, is refused.
constexpr const char* apiHostHeader = "127.0.0.1:47930";

std::string header(const ApiRequest& request, std::string_view name) {
    auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end()) return "";
    return std::string(found->value());
}

bool has(const ApiRequest& request, std::string_view name) {
    return request.find(boost::beast::string_view(name.data(), name.size())) != request.end();
}

}  // namespace

std::vector<std::string> siteOrigins() {
    return {std::string("https://") + build::primaryHost, std::string("https://") + build::fallbackHost};
}

bool guard(const ApiRequest& request, Reply& reply, const Admission& admission) {
    // Set before any answer, since the allowed-origin header depends on the request's Origin.
    reply.set("Vary", "Origin");
    // Two of a header that admission reads leave it open which one counts.
    for (const char* name : {"Host", "Origin", "X-Vellik-Control"}) {
        if (request.count(name) > 1) {
            plain(reply, 400, "bad request");
            return false;
        }
    }
    // Any other name for this address may come from a page that rebinds a
    // name of its own to the loopback address.
    if (!has(request, "Host") || header(request, "Host") != apiHostHeader) {
        plain(reply, 421, "misdirected request");
        return false;
    }
    std::string origin = header(request, "Origin");
    std::string_view target(request.target().data(), request.target().size());
    // The query is dropped, so "/v1/status?x=1" still counts as the status path.
    target = target.substr(0, target.find('?'));
    bool terminal = origin.empty() && request.method() == http::verb::get &&
                    (target == "/v1/status" || target == "/v1/events");
    bool controlApp = origin.empty() && controlled(admission.token, header(request, "X-Vellik-Control"));
    bool site = !origin.empty() && (origin == admission.origin || std::find(admission.siteOrigins.begin(),
                                                                             admission.siteOrigins.end(),
                                                                             origin) != admission.siteOrigins.end());
    if (!terminal && !controlApp && !site) {
        plain(reply, 403, "forbidden");
        return false;
    }
    // A non-empty Origin can only reach here as a site request, so only admitted origins are
    // echoed.
    if (!origin.empty()) reply.set("Access-Control-Allow-Origin", origin);
    if (request.method() == http::verb::options) {
        preflight(request, reply);
        return false;
    }
    return true;
}

bool carriesToken(const ApiRequest& request, const Admission& admission) {
    // Stricter than guard(): exactly one token header and no Origin header at all, not merely an
    // empty one.
    return request.count("X-Vellik-Control") == 1 && !has(request, "Origin") &&
           controlled(admission.token, header(request, "X-Vellik-Control"));
}

void preflight(const ApiRequest& request, Reply& reply) {
    reply.set("Access-Control-Allow-Methods", "GET, POST");
    reply.set("Access-Control-Allow-Headers", "Content-Type");
    // Private-network access is granted only when the request asks for it with exactly "true".
    if (header(request, "Access-Control-Request-Private-Network") == "true") {
        reply.set("Access-Control-Allow-Private-Network", "true");
    }
    reply.send(204, "");
}

}  // namespace vellik
