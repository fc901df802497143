// Folder watching: a kernel queue that reports the first change to any of a
// list of files and folders, and a user event that ends a wait on demand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

struct Watcher;

Result<std::shared_ptr<Watcher>> newWatcher();

// Arms targets from scratch (those that cannot be opened are skipped), calls
// armed, then blocks until one change to a target or the user event. A
// wake() made before the wait began also ends it. Changes to a folder are
// its entries created, removed or renamed, its attributes, and the folder
// itself deleted or moved; changes to a file are writes, attributes, and the
// file deleted or moved.
//
// A change for which ignored answers true does not end the wait. It is asked
// with the path that changed as far as the system tells: the entry of a
// watched folder (Linux) or the watched target itself.
Status wait(Watcher& watcher, const std::vector<std::string>& targets, const std::function<void()>& armed,
            const std::function<bool(const std::string& path)>& ignored = {});

// Triggers the user event; never blocks.
void wake(Watcher& watcher);

// Closes the queue; later waits fail and wakes do nothing.
void close(Watcher& watcher);

}  // namespace vellik::platform
