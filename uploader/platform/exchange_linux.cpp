#include "platform/exchange.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace vellik::platform {

const ErrorTag errExchangeUnsupported{"exchanging paths is not supported here"};

Status exchangePaths(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    int code = errno;
    // Old kernels and some file systems (FAT, network shares) lack the flag.
    if (code == EINVAL || code == ENOSYS || code == ENOTSUP) return makeError(errExchangeUnsupported);
    return pathError("renameat2", a, code);
}

}  // namespace vellik::platform
