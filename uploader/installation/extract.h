// Unpacking a downloaded zip archive into a folder of its own, refusing any
// entry that could write outside that folder.
#pragma once

#include <string>
#include <zip.h>

#include "common/error.h"

namespace vellik {

// An archive entry's name names a place inside the folder it is unpacked
// into: not empty, not absolute, and not leading out once "." and ".."
// elements are resolved.
bool localName(const std::string& name);

// The entry's file mode from its Unix attributes (0 when the archive was made
// elsewhere and carries none).
mode_t entryMode(zip_t* archive, zip_uint64_t index);

// Unpacks every entry of the archive file into folder. Every entry is checked
// first, as the addon package's are (local names, folders and plain files
// only, each entry and the whole within the size bounds), and nothing is
// written unless all pass; no file grows past the size its entry declares.
// Folders get 0755, files their own permission bits plus owner read and
// write. A refused entry: "unexpected archive entry %q".
Status extractZip(const std::string& archive, const std::string& folder);

}  // namespace vellik
