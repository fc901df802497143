#pragma once

#include <string>
#include <string_view>

namespace vellik {

// gzip (RFC 1952) at the default level, with no file name or time in the header.
std::string compress(std::string_view raw);

}  // namespace vellik
