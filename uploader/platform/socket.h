// The few socket calls whose close-on-exec and no-SIGPIPE forms differ
// between Linux and macOS, and the owner of a loopback connection's other end.
#pragma once

#include <cstddef>
#include <optional>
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

// The user that owns the socket at the other end of a connected TCP socket
// on this computer, read from the system's socket table; nullopt when that
// socket is not found (a remote peer, or one already gone).
std::optional<uid_t> peerUser(int fd);

}  // namespace vellik::platform
