// Mach-O file headers, read directly: enough to tell a macOS program (a
// single-architecture image or a universal file of several) from anything else.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vellik {

// Whether the file at path is a universal Mach-O file whose images are all
// valid, or a single valid Mach-O image. The reason comes back as the error.
Status checkMachO(const std::string& path);

}  // namespace vellik
