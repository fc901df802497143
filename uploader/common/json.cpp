/*
 * Serialises JSON with nlohmann's dump, replacing invalid UTF-8, and parses text without throwing.
 */
#include "common/json.h"

namespace vellik {

std::string fileJSON(const Json& value) {
    return value.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string wireJSON(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parseJSON(std::string_view text) {
    // With exceptions off, bad syntax yields a discarded value, not a throw.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return makeError("invalid JSON");
    return value;
}

}  // namespace vellik
