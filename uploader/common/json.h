// JSON documents: the file layout (one-space indentation, final line feed),
// the wire layout (compact), and parsing without exceptions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vellik {

using Json = nlohmann::ordered_json;

// One-space indentation and a final line feed; invalid UTF-8 is replaced.
std::string fileJSON(const Json& value);
// Compact, for the wire.
std::string wireJSON(const Json& value);
// A JSON document; syntax errors come back as values.
Result<Json> parseJSON(std::string_view text);

}  // namespace vellik
