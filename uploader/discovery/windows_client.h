// The game's Windows client, as Wine, Proton and their launchers run it: a
// PE executable in the client folder, told apart by its "MZ" and "PE\0\0"
// headers the way the Mach-O check tells a macOS program.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vellik {

// Whether a file name is one of the client's programs: "Wow.exe",
// "WowClassic.exe" and their one-letter variants ("WowB.exe", "WowT.exe",
// "WowClassicT.exe"), in any letter case. Helpers such as
// "WowVoiceProxy.exe" are not the client.
bool isWindowsClientName(std::string_view name);

// Whether the bytes begin a PE image: "MZ", and at the offset the DOS header
// gives, "PE\0\0" followed by a whole file header.
Status checkPortableExecutable(std::string_view head);

// Whether the client folder holds a Windows client program that is a PE image.
bool hasWindowsClient(const std::string& client);

}  // namespace vellik
