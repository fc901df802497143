// The screenshot reader on arbitrary file contents: PNG or JPEG by
// signature, decoded row by row while the strip is searched. The bytes go
// into an anonymous in-memory file so that the reader meets them as it meets
// a picture in the screenshot folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "service/screenshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("fuzz_picture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0) return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    int copy = ::dup(fd);
    if (copy < 0) return 0;
    // The copy shares the file offset, which the last input moved.
    ::lseek(copy, 0, SEEK_SET);
    std::FILE* file = ::fdopen(copy, "rb");
    if (file == nullptr) {
        ::close(copy);
        return 0;
    }
    auto packet = vellik::findPacket(file);
    std::fclose(file);
    // A refusal always says why; a packet found always has a public path.
    if (!packet && packet.error().message.empty()) __builtin_trap();
    if (packet && *packet && !vellik::publicPath((*packet)->path)) __builtin_trap();
    return 0;
}
