#include "control/token.h"

#include "common/files.h"

namespace vellik {

std::pair<std::string, Status> writeControlToken(const State& state) {
    auto token = randomHex(32);
    if (!token) return {"", token.error()};
    return {*token, state.write("control-token", *token + "\n")};
}

bool controlled(std::string_view token, std::string_view header) {
    if (token.empty() || header.size() != token.size()) return false;
    // Every byte is looked at, so the time taken tells nothing about where a guess differs.
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(header[i]);
    }
    return difference == 0;
}

}  // namespace vellik
