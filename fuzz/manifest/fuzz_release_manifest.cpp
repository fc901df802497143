// The release manifest's reader on arbitrary text: a manifest that reads
// reads back the same from its own JSON form, its signature check answers
// without failing, and version order never holds both ways.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const vellik::ReleaseKey key = *vellik::decodeReleaseKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");

    auto release = vellik::parseRelease(text);
    if (release) {
        auto again = vellik::parseRelease(vellik::releaseJSON(*release).dump());
        if (!again || !(*again == *release)) __builtin_trap();
        (void)vellik::verify(*release, key);
        if (vellik::newer(release->version, release->version)) __builtin_trap();
    } else if (release.error().message.empty()) {
        __builtin_trap();   // a refusal always says why
    }

    // Two versions out of the same bytes: never each later than the other.
    size_t half = size / 2;
    std::string_view a = text.substr(0, half), b = text.substr(half);
    if (vellik::newer(a, b) && vellik::newer(b, a)) __builtin_trap();
    return 0;
}
