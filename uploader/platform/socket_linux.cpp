#include "platform/socket.h"

#include <poll.h>
#include <sys/socket.h>

namespace vellik::platform {

int closingSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptClosing(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

const short pollPeerClosed = POLLRDHUP;

}  // namespace vellik::platform
