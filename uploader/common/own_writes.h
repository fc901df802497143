// This process's own changes to the files it keeps, so that the service's
// folder watching can tell them from changes that other processes make: a
// write is announced before it starts and remembered with the file's
// identity once it has ended.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace vellik {

// What identifies one version of a file without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;  // nanoseconds
    long long changed = 0;   // nanoseconds

    bool operator==(const FileIdentity&) const = default;
};

// The identity of path itself (a link is not followed); none when it is missing.
std::optional<FileIdentity> identify(const std::string& path);
// The identity of the file path leads to (a link is followed), as a read of
// path sees it. Any write changes the change time, which no program can set.
std::optional<FileIdentity> identifyTarget(const std::string& path);

// Marks path as being written by this process from construction until
// destruction; then remembers what the file is (device, inode, size,
// modification and change times) as this process left it.
class OwnWrite {
public:
    explicit OwnWrite(std::string path);
    ~OwnWrite();
    OwnWrite(const OwnWrite&) = delete;
    OwnWrite& operator=(const OwnWrite&) = delete;

private:
    std::string path_;
};

// The file at path is one this process is writing right now, or is still
// exactly what this process's last write (or removal) of it left there. A
// file replaced, changed, removed or created by anyone else is not.
bool ownWrite(const std::string& path);

}  // namespace vellik
