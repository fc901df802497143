// File helpers shared by every part of the uploader: whole-file reads, the
// atomic replacement, one-line appends.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "frame/error.h"

namespace vellik {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Replaces path atomically: a temporary file beside it (name + "." + random
// part + ".tmp"), written, flushed to disk, given mode, then renamed over
// path, and the folder flushed. Readers see the old or the new content, never
// a part; no temporary file survives any way out.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Appends one whole line with a single write, creating the file with mode.
Status appendLine(const std::string& path, std::string_view line, mode_t mode = 0600);

// Writes all of data to fd, going on after short writes.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Creates a folder and its missing parents with mode.
Status makeDirs(const std::string& path, mode_t mode);

// Removes a file; a missing file is no error.
Status removeFile(const std::string& path);

// A random hex text of 2*bytes digits from the system's secure source.
Result<std::string> randomHex(size_t bytes);

// path joined with name by one slash.
std::string join(const std::string& path, const std::string& name);

}  // namespace vellik
