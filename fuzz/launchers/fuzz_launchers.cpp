// The Linux launchers' file readers on arbitrary text: each reads the same
// bytes as its own format. Nothing may crash, and what comes back keeps the
// shape the prefix search relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/launcher_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& path : vellik::steamLibraryPaths(text)) {
        if (path.size() > size) std::abort();
    }
    for (const auto& keys : {std::vector<std::string_view>{"game", "prefix"},
                             std::vector<std::string_view>{"system", "game_path"},
                             std::vector<std::string_view>{"Path"}}) {
        std::string value = vellik::yamlValue(text, keys);
        if (value.size() > size) std::abort();
        // Whatever was read, a path made of it is absolute or nothing.
        std::string expanded = vellik::expandHome(value, "/home/player");
        if (!expanded.empty() && expanded.front() != '/') std::abort();
    }
    for (const auto& prefix : vellik::faugusPrefixes(text)) {
        if (prefix.empty()) std::abort();
    }
    if (vellik::settingValue(text, "default-prefix").size() > size) std::abort();
    return 0;
}
