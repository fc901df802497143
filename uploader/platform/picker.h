// The system's folder chooser.
#pragma once

#include <string>

#include "common/error.h"

namespace vellik::platform {

// Shows a folder chooser titled with prompt, opened at initial when that is
// not empty and the chooser can. Returns the chosen folder's path, an empty
// text when the user cancelled, or an error when no chooser could be shown.
Result<std::string> pickFolder(const std::string& prompt, const std::string& initial);

}  // namespace vellik::platform
