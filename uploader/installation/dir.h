// Replacing folders safely: a new copy is built beside the target under
// another name and swapped in with two renames; the previous copy stays under
// target + ".old" until the caller drops or restores it. Errors keep their
// paths; callers that show them reduce them with pathless.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "common/error.h"

namespace vellik {

// Makes fresh the live target: removes a stale target + ".old", renames
// target (if any) to it, then fresh to target. Returns target + ".old" for
// the caller to remove or restore; on failure the previous target is put back.
Result<std::string> swapIn(const std::string& fresh, const std::string& target);

// The swap exchanges the two names in one step where the system can (the
// building name then holds the previous copy until it is renamed to
// target + ".old"), so that a crash never leaves target missing.

// Puts a previous copy back: swaps old and target (or, where that cannot be
// done in one step, removes target and renames old), then removes the copy
// that was live.
Status restore(const std::string& old, const std::string& target);

// At start, what an interrupted replacement of target left: a missing target
// beside its ".old" copy is put back (true), a ".new" copy being built is
// removed, and so is the ".old" copy beside a live target unless keepOld.
Result<bool> repairReplacement(const std::string& target, bool keepOld);

// Copies source to target + ".new" (after removing what an earlier run left
// there), swaps it in and drops the previous copy.
Status replace(const std::string& source, const std::string& target);

// Copies a folder tree (depth first, entries in lexical order; links copied
// as links), or a single file as an executable (0755 before the mask). The
// destination's files must not exist yet. The first failure stops the copy
// and what was copied stays.
Status copyTree(const std::string& source, const std::string& target);

// Removes path with everything under it (links are removed, not followed);
// a missing path is no error.
Status removeAll(const std::string& path);

// The tree copy's steps, shared with copies out of archives.
// A folder and its missing parents (0777 before the mask); an existing folder is fine.
Status makeTreeFolder(const std::string& path);
// Creates path exclusively with (mode & 0777) | 0666 before the mask and
// fills it from read (which returns bytes read, 0 at the end). A failed copy
// is the error "Copy path: ...".
Status copyInto(const std::string& path, mode_t mode, const std::function<Result<size_t>(char*, size_t)>& read);

}  // namespace vellik
