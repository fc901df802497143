// Linking this computer to a site account through the browser. The site
// issues the account key once the user approves the link on its page; the
// exchange is bound to a proof key (method S256) that only this process
// knows: the site sees the challenge when the link starts and the verifier
// only with the grant.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "state/state.h"
#include "common/interrupt.h"
#include "common/stop.h"
#include "platform/platform.h"

namespace vellik {

extern const ErrorTag errLinkExpired;   // "the link was not approved in time"
extern const ErrorTag errLinkStopped;   // "Quillmere was closed before the link was approved"
extern const ErrorTag errAlreadyLinked; // "this computer is already linked to an Ambrel account"

// Opens a page in the user's browser: the path of a private file that
// redirects to the approval page.
using BrowserOpener = std::function<Status(const std::string& page)>;

// Links this computer to a site account: asks the site for an approval page,
// prints it, serves a one-off loopback listener, opens the page in the
// browser through a private redirect file, waits for the browser to bring
// the grant, exchanges the grant for the key and stores it. Ends when a
// grant the site accepts has been handled, when the site refuses the link
// itself (410 or 403 to the exchange), when the link expires, or when stop
// fires (errLinkStopped); a grant the site does not know only sends that
// browser to the failure page. Every outcome but linked cancels the pending
// link at the site. A key the site still accepts is replaced only when
// replace is set; otherwise errAlreadyLinked. Safe to run on any thread.
Status link(const State& state, const Stop& stop, const std::string& endpoint,
            const BrowserOpener& openBrowser = platform::openBrowser, bool replace = false);

class LoopbackServer;

// Serves the grant handler on listener until the first decisive outcome,
// stop or the deadline (one already past counts at once), whichever comes
// first; then shuts the listener down, letting requests in progress finish.
// Only the first decisive outcome counts: a later grant's key is not stored.
Status awaitGrant(const State& state, const Stop& stop, LoopbackServer& listener, const std::string& base,
                  const std::string& verifier, std::chrono::system_clock::time_point deadline);

// Whether the stored key is still good: no key answers no; only an explicit
// rejection by the site (401) answers no, and then drops the key unless it
// was replaced meanwhile. An unreachable site keeps the key.
bool keyAccepted(const State& state, const std::string& endpoint);

// When a link expires, from the start answer's "expiresAt": a JSON integer of
// milliseconds since 1970 (null counts as 0), or a JSON text with an RFC 3339
// time (fractional seconds allowed). Nothing when absent (nullopt) or any
// other value.
std::optional<std::chrono::system_clock::time_point> expiry(const std::optional<Json>& raw);

// The proof key: 32 random bytes as unpadded base64url (43 characters), and
// the challenge sent for it, the unpadded base64url of its SHA-256.
Result<std::string> makeVerifier();
std::string challengeOf(const std::string& verifier);

}  // namespace vellik
