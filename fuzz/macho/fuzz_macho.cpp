// The executable check on arbitrary file contents. The bytes go into an
// anonymous in-memory file so that the check reads them as it reads a
// client's program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "discovery/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("fuzz_macho", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0) return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto checked = vellik::checkMachO(path);
    // A refusal always says why.
    if (!checked && checked.error().message.empty()) __builtin_trap();
    return 0;
}
