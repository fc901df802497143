#pragma once

#include <string>
#include <string_view>

namespace vellik {

// SHA-256 of the text's bytes as 64 lowercase hex digits.
std::string digest(std::string_view text);

// Bytes as lowercase hex digits, high nibble first.
std::string hex(std::string_view bytes);

}  // namespace vellik
