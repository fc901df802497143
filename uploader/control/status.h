// The status document: everything the control app shows, computed afresh
// for every answer and every event from the state folder, the game folder
// and the daemon.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "discovery/discover.h"
#include "discovery/installation.h"
#include "common/json.h"
#include "state/settings.h"
#include "records/upload.h"

namespace vellik {

struct Daemon;

// The whole document, keys in their fixed order.
Json status(Daemon& d);

// One save: its id, flavor, file time and size (as the save was found),
// state and last good upload.
Json saveState(const Save& save, const std::string& key, const std::vector<SendRecord>& sends,
               const SaveResult& last);
// The game folder: root, why it cannot be served, and the clients the
// contract does not cover when that is why.
Json folderState(const std::string& folder);
// The same from clientsIn(folder) already looked up (ignored for no folder).
Json folderState(const std::string& folder, const Result<std::vector<Install>>& found);

// A file time in milliseconds since 1970; the zero value of a file that could
// not be looked up is the far past that the control app knows as "none".
long long millis(const FileState& file);

}  // namespace vellik
