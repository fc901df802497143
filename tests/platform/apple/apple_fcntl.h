// Stand-ins: macOS-only flags of <fcntl.h>, <sys/socket.h> and <unistd.h>, and
// the swap of <stdio.h>.
// The open flag for descriptors that only receive events.
#pragma once
#define O_EVTONLY 0x00008000
// The socket option of macOS's <sys/socket.h> that turns SIGPIPE into EPIPE.
#define SO_NOSIGPIPE 0x1022
// The one-step swap of macOS's <stdio.h>.
#define RENAME_SWAP 0x00000002
extern "C" int renamex_np(const char* from, const char* to, unsigned int flags);
// The confstr name of macOS's <unistd.h> for the per-user temporary folder.
#define _CS_DARWIN_USER_TEMP_DIR 65537
