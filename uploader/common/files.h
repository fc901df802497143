// File helpers shared by every part of the uploader: whole-file reads, the
// atomic replacement, one-line appends.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace vellik {

// The whole content of a regular file of at most limit bytes (a symbolic
// link is followed); anything else fails with errNotPlainFile, a larger
// file with errTooLarge. A FIFO is never waited for.
Result<std::string> readFile(const std::string& path, size_t limit);

// What a file's name holds when it is not a plain file: a folder, a FIFO, a
// device, or (for a state file, whose links are never followed) a symbolic link.
extern const ErrorTag errNotPlainFile;   // "not a regular file"
// A file beyond the size its reader accepts.
extern const ErrorTag errTooLarge;       // "larger than its limit"

// The errNotPlainFile for what a name of that mode holds ("a FIFO, not a
// regular file").
Error notPlainFile(mode_t mode);

// Opens path without following a symbolic link at its last part and without
// blocking on a FIFO or device, and accepts only a regular file; anything
// else fails with errNotPlainFile (the message names what was found).
Result<int> openPlain(const std::string& path, int flags, mode_t mode = 0600);

// The whole content of a regular file of at most limit bytes, opened as
// openPlain does; a larger file fails with errTooLarge.
Result<std::string> readPlain(const std::string& path, size_t limit);

// Moves path aside as path + ".broken-" + the UTC time (a folder, link or
// FIFO as well; a link is moved, its target untouched) and removes all but
// the newest three such copies. Returns the name it was given.
Result<std::string> moveAside(const std::string& path);

// Replaces path atomically: a temporary file beside it (name + "." + random
// part + ".tmp"), written, flushed to disk, given mode, then renamed over
// path, and the folder flushed. Readers see the old or the new content, never
// a part; no temporary file survives any way out.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates path with data only if no file of that name exists yet, atomically:
// the data is written and flushed to a temporary file first, then linked into
// place, so a crash leaves either no file or the whole one. False when a file
// was already there (it is left as it is).
Result<bool> writeNew(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes what interrupted atomic replacements left in dir (files named
// name + "." + 16 hex digits + ".tmp") once they are older than maxAgeSeconds,
// so that a temporary file another process is still writing is never touched.
// Returns how many were removed; failures are skipped.
int removeStaleTemporaries(const std::string& dir, long maxAgeSeconds);

// Holds an exclusive lock on a folder (flock) for its lifetime, across
// processes. A folder that cannot be locked leaves it unlocked (locked() false).
class FolderLock {
public:
    explicit FolderLock(const std::string& dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Appends one whole line with a single write, creating the file with mode;
// the file is opened as openPlain does.
Status appendLine(const std::string& path, std::string_view line, mode_t mode = 0600);

// Writes all of data to fd, going on after short writes.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Creates a folder and its missing parents with mode.
Status makeDirs(const std::string& path, mode_t mode);

// Removes a file, or a folder with everything in it, without following links
// inside; a missing one is no error.
Status removeTree(const std::string& path);

// Removes a file; a missing file is no error.
Status removeFile(const std::string& path);

// A random hex text of 2*bytes digits from the system's secure source.
Result<std::string> randomHex(size_t bytes);

// path joined with name by one slash.
std::string join(const std::string& path, const std::string& name);

}  // namespace vellik
