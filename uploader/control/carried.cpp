// The built control app, carried as data in the uploader's own file. The
// build names the executable in QUILLMERE_EXECUTABLE; builds without the
// control app (fuzzing) carry nothing.
#include <string_view>

#include "control/launch.h"

#ifdef __APPLE__
#define CARRIED_SYMBOL(name) "_" #name
#define CARRIED_SECTION ".const_data"
#else
#define CARRIED_SYMBOL(name) #name
#define CARRIED_SECTION ".section .rodata"
#endif

#ifdef QUILLMERE_EXECUTABLE
#define CARRIED_BYTES ".incbin \"" QUILLMERE_EXECUTABLE "\"\n"
#else
#define CARRIED_BYTES ""
#endif

asm(CARRIED_SECTION "\n"
    ".balign 16\n"
    CARRIED_SYMBOL(vellik_control_start) ":\n"
    CARRIED_BYTES
    CARRIED_SYMBOL(vellik_control_end) ":\n"
    ".text\n");

extern "C" const char vellik_control_start[];
extern "C" const char vellik_control_end[];

namespace vellik {

std::string_view controlFile() {
    return {vellik_control_start, static_cast<size_t>(vellik_control_end - vellik_control_start)};
}

}  // namespace vellik
