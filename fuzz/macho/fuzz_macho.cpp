// The executable check on arbitrary file contents. The bytes go into an
// anonymous in-memory file so that the check reads them as it reads a
// client's program.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../memory_file.h"
#include "discovery/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = memoryFile("fuzz_macho");
    if (!refill(fd, data, size)) return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto checked = vellik::checkMachO(path);
    // A refusal always says why.
    if (!checked && checked.error().message.empty()) __builtin_trap();
    return 0;
}
