#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vellik {

// gzip (RFC 1952) at the default level, with no file name or time in the header.
std::string compress(std::string_view raw);

// The same of the parts joined, without joining them: a large save's text
// is compressed where it lies rather than copied behind a few bytes first.
std::string compress(std::span<const std::string_view> parts);

}  // namespace vellik
