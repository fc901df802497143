// macOS: the folder chooser of osascript; it takes only the prompt.
#include "platform/macos.h"
#include "platform/picker.h"

namespace vellik::platform {

Result<std::string> pickFolder(const std::string& prompt, const std::string&) { return macos::pickFolder(prompt); }

}  // namespace vellik::platform
