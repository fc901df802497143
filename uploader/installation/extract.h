// Unpacking a downloaded zip archive into a folder of its own, refusing any
// entry that could write outside that folder.
#pragma once

#include <string>
#include <zip.h>

#include "frame/error.h"

namespace vellik {

// An archive entry's name names a place inside the folder it is unpacked
// into: not empty, not absolute, and not leading out once "." and ".."
// elements are resolved.
bool localName(const std::string& name);

// The entry's file mode from its Unix attributes (0 when the archive was made
// elsewhere and carries none).
mode_t entryMode(zip_t* archive, zip_uint64_t index);

// Unpacks every entry of the archive file into folder, in stored order; the
// first failure ends it.
Status extractZip(const std::string& archive, const std::string& folder);

// Unpacks one entry: a folder entry becomes a folder (0755), a file is
// written with its own permission bits plus owner read and write. A name that
// is not local, or a symbolic link: "unexpected archive entry %q".
Status extractFile(zip_t* archive, zip_uint64_t index, const std::string& folder);

}  // namespace vellik
