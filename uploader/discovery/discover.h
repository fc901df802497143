// Client folders and saves: which clients the uploader serves right now,
// where the addon's save files are in them, and why none were found.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/installation.h"
#include "common/error.h"

namespace vellik {

// A file's size and modification time; the zero value stands for a file
// that could not be looked up.
struct FileState {
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modTime{};

    bool operator==(const FileState&) const = default;
};

// One save file of the addon.
struct Save {
    std::string flavor;  // the client folder's name
    std::string path;    // the file's full path
    FileState file;      // as it was when the save was found

    // The same save: the file's state is only what was seen of it.
    bool operator==(const Save& other) const { return flavor == other.flavor && path == other.path; }
};

// The usable clients of wow, of the saved game folder when wow is empty, or
// of the usual places when neither names a folder. Never an error.
std::vector<Install> installs(const std::string& wow);

// Why installs(wow) found nothing; none when it finds clients.
Status folderReason(const std::string& wow);

// The places looked at when no game folder is named: the launcher's install
// paths for the contract's products, then the default game folder.
std::vector<std::string> searchedFolders();

// The addon's save of every account of one client, in account-name order.
std::vector<Save> flavorSaves(const std::string& root, const std::string& flavor);

// The names of dir's sub-folders in name order; a link is not a folder here.
std::vector<std::string> subdirectories(const std::string& dir);

// The file's size and modification time (links followed), or the zero value.
FileState stat(const std::string& path);

}  // namespace vellik
