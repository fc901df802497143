#include "platform/exchange.h"

#include <cerrno>
#include <stdio.h>

namespace vellik::platform {

const ErrorTag errExchangeUnsupported{"exchanging paths is not supported here"};

Status exchangePaths(const std::string& a, const std::string& b) {
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return {};
    int code = errno;
    // File systems other than APFS may lack the swap.
    if (code == EINVAL || code == ENOTSUP) return makeError(errExchangeUnsupported);
    return pathError("renamex_np", a, code);
}

}  // namespace vellik::platform
