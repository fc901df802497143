// The local API's answers: plain texts, JSON documents, and the event
// stream's framing.
#pragma once

#include <string>
#include <string_view>

#include "control/server.h"
#include "common/json.h"

namespace vellik {

// The message and a line feed as text/plain, with nosniff.
void plain(Reply& reply, unsigned status, std::string_view message);
// The value as compact JSON with its length; 500 {"error":"encoding failed"}
// when it cannot be encoded.
void writeJSON(Reply& reply, unsigned status, const Json& value);
// {"error": message}
Json errorObject(std::string_view message);
// One "status" event of the stream; "<", ">" and "&" escaped so that the
// data line is safe to embed anywhere. Empty when it cannot be encoded.
std::string statusEvent(const Json& status);

}  // namespace vellik
