// Stand-ins: macOS-only flags of <fcntl.h>, <sys/socket.h> and <unistd.h>.
// The open flag for descriptors that only receive events.
#pragma once
#define O_EVTONLY 0x00008000
// The socket option of macOS's <sys/socket.h> that turns SIGPIPE into EPIPE.
#define SO_NOSIGPIPE 0x1022
// The confstr name of macOS's <unistd.h> for the per-user temporary folder.
#define _CS_DARWIN_USER_TEMP_DIR 65537
