#include "platform/self.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <vector>

namespace vellik::platform {

Result<std::string> runningProgram() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return makeError("the program's path is unknown");
    char* real = ::realpath(path.data(), nullptr);
    if (real == nullptr) return systemError("realpath", errno);
    std::string resolved = real;
    std::free(real);
    return resolved;
}

}  // namespace vellik::platform
