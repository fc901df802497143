// The control token: a secret made at every daemon start and kept in the
// state folder, readable by the user alone, that admits the control app.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "state/state.h"

namespace vellik {

// 32 random bytes as 64 lowercase hex digits, written to "control-token"
// with a line feed (mode 0600). The token comes back even when the write
// failed, beside the write's error.
std::pair<std::string, Status> writeControlToken(const State& state);

// header is the token; compared in constant time. An empty token admits nobody.
bool controlled(std::string_view token, std::string_view header);

}  // namespace vellik
