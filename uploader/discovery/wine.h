// The game's Windows client under Wine: the prefixes that Wine, Lutris, Steam
// (Proton), Bottles, Faugus and PortProton keep in their usual places, and
// the game folders each prefix may hold. Only paths are produced; each is
// checked by clientsIn like any other candidate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellik {

// The Wine prefixes (folders holding "drive_c") found in the usual places,
// each once, in this order: $WINEPREFIX, ~/.wine, the prefixes that Lutris's
// game files name and those under its game folders and ~/Games, Steam's
// compatdata prefixes in every library (native and Flatpak), Bottles,
// Faugus, PortProton. A launcher file that cannot be read is skipped.
std::vector<std::string> winePrefixes(const platform::UserFolders& folders);

// A Windows path ("C:\\Program Files\\World of Warcraft" or with forward
// slashes) inside prefix: drive C in "drive_c", another drive through
// "dosdevices"; each element matched regardless of letter case where it
// exists. Empty for a path without a drive letter.
std::string windowsPathIn(const std::string& prefix, std::string_view windowsPath);

// The game folders one prefix may hold: the install paths of the Battle.net
// product database inside it, then its two default game folders; only those
// that exist.
std::vector<std::string> prefixGameFolders(const std::string& prefix);

// prefixGameFolders of every prefix, in prefix order.
std::vector<std::string> wineGameFolders(const platform::UserFolders& folders);

}  // namespace vellik
