// The Windows client check on arbitrary file heads: an accepted head really
// has the DOS and PE signatures where the check says, and a refusal says why.
#include <cstdint>
#include <cstring>
#include <string>

#include "discovery/windows_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto checked = vellik::checkPortableExecutable(bytes);
    if (!checked) {
        if (checked.error().message.empty()) __builtin_trap();
        return 0;
    }
    if (size < 0x40 || bytes.substr(0, 2) != "MZ") __builtin_trap();
    std::uint32_t at = 0;
    std::memcpy(&at, data + 0x3c, 4);  // little-endian hosts only run the fuzzers
    if (at > size || size - at < 24 || std::memcmp(data + at, "PE\0\0", 4) != 0) __builtin_trap();
    return 0;
}
