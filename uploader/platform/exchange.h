// Swapping two paths in one step, so that a crash never leaves either name
// without its entry.
#pragma once

#include <string>

#include "common/error.h"

namespace vellik::platform {

// Exchanges the entries at a and b (both must exist, on one file system):
// afterwards a names what b named and the other way round. A system or file
// system that cannot do it in one step fails with errExchangeUnsupported, and
// nothing changed.
Status exchangePaths(const std::string& a, const std::string& b);

extern const ErrorTag errExchangeUnsupported;   // "exchanging paths is not supported here"

}  // namespace vellik::platform
