// Stand-in: the open flag of macOS's <fcntl.h> for descriptors that only receive events.
#pragma once
#define O_EVTONLY 0x00008000
