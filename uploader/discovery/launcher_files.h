// Small tolerant readers of the Linux game launchers' own files: Steam's
// libraryfolders.vdf, the block-style YAML of Lutris and Bottles, Faugus's
// games.json and key=value settings. A file that does not parse gives what
// was read before the damage, or nothing; never an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellik {

// The library folders that a Steam libraryfolders.vdf lists, in file order:
// each numbered block's "path" (current format) or each numbered value (old
// format). The root key and "path" are matched without regard to letter case.
std::vector<std::string> steamLibraryPaths(std::string_view vdf);

// The scalar at keys in a block-style YAML mapping ({"game", "prefix"} is the
// "prefix" inside the top-level "game"): unquoted, folded continuation lines
// joined by one space. Empty when missing, not a scalar, or null.
std::string yamlValue(std::string_view yaml, const std::vector<std::string_view>& keys);

// Every "prefix" text of the objects in a Faugus games.json array.
std::vector<std::string> faugusPrefixes(std::string_view json);

// The value of key in "key=value" lines (sections ignored), without the
// double quotes around it; empty when missing.
std::string settingValue(std::string_view text, std::string_view key);

// A path as a launcher writes it, made absolute: "~" and "~/..." under home,
// "$HOME/..." likewise; a relative path or an empty one gives empty.
std::string expandHome(std::string_view path, const std::string& home);

}  // namespace vellik
