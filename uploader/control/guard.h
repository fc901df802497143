// Admission to the local API: who may ask what, checked in a fixed order
// before any route runs, and the browser's pre-flight.
#pragma once

#include <string>
#include <vector>

#include "control/server.h"

namespace vellik {

struct Admission {
    std::string origin;                    // the daemon's site origin
    std::vector<std::string> siteOrigins;  // the site's two public origins
    std::string token;                     // the control token
};

// "https://" and each of the site's two host names.
std::vector<std::string> siteOrigins();

// True when the request may go on to its route; otherwise it has been
// answered (misdirected, forbidden, or a pre-flight).
bool guard(const ApiRequest& request, Reply& reply, const Admission& admission);

// The request carries the valid token, once, and no Origin: the control app.
bool carriesToken(const ApiRequest& request, const Admission& admission);

// The answer to a trusted page's OPTIONS request.
void preflight(const ApiRequest& request, Reply& reply);

}  // namespace vellik
