// The screenshot reader on arbitrary file contents: PNG or JPEG by
// signature, decoded row by row while the strip is searched. The bytes go
// into an anonymous in-memory file so that the reader meets them as it meets
// a picture in the screenshot folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "../memory_file.h"
#include "service/screenshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = memoryFile("fuzz_picture");
    if (!refill(fd, data, size)) return 0;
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
