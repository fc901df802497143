// Wine prefixes for the discovery tests: the Windows client's PE program and
// the launcher's product database, built byte by byte in real folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "game_folder.h"

namespace vellik::testing {

// The smallest PE image the check accepts: a DOS header pointing past itself
// to "PE\0\0" and a file header for x86-64.
inline std::string peImage() {
    std::string out = "MZ";
    out.resize(0x3c, '\0');
    putLE32(out, 0x80);
    out.resize(0x80, '\0');
    out += std::string("PE\0\0", 4);
    out += "\x64\x86";  // machine: x86-64
    out.resize(0x80 + 24, '\0');
    return out;
}

// A Windows client folder under root: flavor file and program (when asked).
inline void makeWindowsClient(const std::string& root, const std::string& folder, const std::string& product,
                              const std::string& program = "Wow.exe") {
    std::filesystem::create_directories(root + "/" + folder);
    writeText(root + "/" + folder + "/.flavor.info", flavorInfo(product));
    if (!program.empty()) writeText(root + "/" + folder + "/" + program, peImage());
}

// A retail game at a Windows client's usual shape, at root.
inline void windowsGame(const std::string& root, const std::string& version = "11.2.0.62213") {
    std::filesystem::create_directories(root);
    writeText(root + "/.build.info", buildInfo({{"wow", version}}));
    makeWindowsClient(root, "_retail_", "wow");
}

inline void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

inline std::string lengthField(int number, const std::string& content) {
    std::string out;
    putVarint(out, static_cast<std::uint64_t>(number) << 3 | 2);
    putVarint(out, content.size());
    return out + content;
}

// The launcher's database listing one product installed at paths.
inline std::string productDatabase(const std::string& product, const std::vector<std::string>& paths) {
    std::string settings;
    for (const auto& path : paths) settings += lengthField(1, path);
    return lengthField(1, lengthField(2, product) + lengthField(3, settings));
}

// An empty Wine prefix at path ("drive_c" and the usual folders).
inline std::string makePrefix(const std::string& path) {
    std::filesystem::create_directories(path + "/drive_c/windows");
    std::filesystem::create_directories(path + "/drive_c/ProgramData");
    return path;
}

}  // namespace vellik::testing
