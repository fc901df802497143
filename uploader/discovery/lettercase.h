// Folder names inside a game client in whatever letter case they were made.
// Wine keeps Windows names as written, so a client's "Interface/AddOns" may
// sit on disk as "interface/addons"; reusing the existing entry keeps the
// game and the uploader looking at the same folder.
#pragma once

#include <string>
#include <string_view>

namespace vellik {

// dir joined with the entry of dir named name: the exact name when it exists,
// else the first entry (in name order) equal to it apart from ASCII letter
// case, else name as given.
std::string findEntry(const std::string& dir, std::string_view name);

// base joined with relative ("Interface/AddOns"), each element spelled as an
// existing entry when one matches apart from letter case; elements from the
// first missing one on stay as written. Creating the result makes the folder
// where the game looks for it.
std::string findPath(const std::string& base, std::string_view relative);

}  // namespace vellik
