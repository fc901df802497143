// The few socket calls whose close-on-exec and no-SIGPIPE forms differ
// between Linux and macOS.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace vellik::platform {

// A TCP socket of the given family that closes on exec, or -1 with errno.
int closingSocket(int family);

// The next connection of a listening socket, closing on exec, or -1 with errno.
int acceptClosing(int listenFd);

// send() that reports a peer that went away as an error instead of raising SIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, size_t size);

// The poll event for a peer that closed its side, where the system has one (else 0).
extern const short pollPeerClosed;

}  // namespace vellik::platform
