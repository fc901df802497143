#include "platform/self.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vellik::platform {

Result<std::string> runningProgram() {
    char* real = ::realpath("/proc/self/exe", nullptr);
    if (real == nullptr) return systemError("realpath", errno);
    std::string path = real;
    std::free(real);
    return path;
}

}  // namespace vellik::platform
