// Stand-ins: macOS-only flags of <fcntl.h> and <sys/socket.h>.
// The open flag for descriptors that only receive events.
#pragma once
#define O_EVTONLY 0x00008000
// The socket option of macOS's <sys/socket.h> that turns SIGPIPE into EPIPE.
#define SO_NOSIGPIPE 0x1022
