// The running program's own file.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vellik::platform {

// The absolute path of the running program with every symbolic link resolved.
Result<std::string> runningProgram();

// What tells one file at a path from another: a package upgrade puts a new
// file there (another inode), a copy over it changes its time or size.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path (links followed); a missing file is an
// error that notExist recognises.
Result<FileIdentity> fileIdentity(const std::string& path);

}  // namespace vellik::platform
