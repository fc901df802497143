#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellik::platform {

namespace {

// macOS has no flag for either at creation: both are set on the socket itself.
int prepared(int fd) {
    if (fd < 0) return fd;
    int on = 1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int closingSocket(int family) { return prepared(::socket(family, SOCK_STREAM, 0)); }

int acceptClosing(int listenFd) { return prepared(::accept(listenFd, nullptr, nullptr)); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, 0); }

const short pollPeerClosed = 0;

}  // namespace vellik::platform
