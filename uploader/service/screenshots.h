// Screenshot lookups: the addon paints a packet naming a page of the site
// into a game screenshot; the daemon finds new pictures in the clients'
// "Screenshots" folders, reads the packet, deletes the picture and opens the
// page in the user's browser, once per request.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "discovery/installation.h"
#include "common/error.h"
#include "state/state.h"
#include "service/packet.h"

namespace vellik {

struct Daemon;

// Picture extensions, compared in lower case.
inline constexpr std::array<std::string_view, 3> screenshotFormats = {".jpg", ".jpeg", ".png"};

// A picture that failed to decode this many times while it did not change
// (cut short, damaged) is not decoded again until it changes: as it is, it
// will not decode later either. It stays watched for that change.
inline constexpr int undecodableAfter = 2;

// Larger pictures are marked read without being decoded, so that a
// decompression bomb in the folder cannot exhaust memory.
inline constexpr std::int64_t maxPicturePixels = 100'000'000;
// No side may be longer either: one row of that width is already megabytes.
inline constexpr std::int64_t maxPictureSide = 1'000'000;

// The lookup memory of one daemon run, used by its work task only.
struct LookupRequests {
    std::chrono::system_clock::time_point since;   // pictures modified earlier are ignored
    std::set<std::string> read;                    // decoded, with or without a packet
    std::set<std::pair<std::uint32_t, std::uint32_t>> opened;   // (session, sequence) delivered
    std::vector<std::string> unread;               // could not be decoded at the last scan
    // Pictures that failed to decode, with the size and modification time
    // they had then and how many scans in a row failed on that same file;
    // after undecodableAfter failures they are left alone until they change.
    struct Failure {
        std::int64_t size = 0;
        std::chrono::system_clock::time_point modified;
        int count = 0;
    };
    std::map<std::string, Failure> failures;

    // The scan: reads every new picture of folders, delivers the packets
    // found and rebuilds unread.
    void open(const State& state, const std::string& origin, const std::vector<std::string>& folders);
    // Counts a failed read of path; whether it is the file's failure after
    // which it is marked read.
    bool undecodable(const std::string& path, const struct stat& info, const Error& err);
    // The picture failed often enough and has not changed since: not tried again.
    bool givenUp(const std::string& path, const struct stat& info) const;
    // Removes the picture and opens the packet's page, unless its request
    // was opened before in this run.
    void deliver(const State& state, const std::string& origin, const std::string& picture, const LookupPacket& packet);
};

// The daemon's scan at the start of every wake-up: the screenshot folders of
// its game folder's clients; when the pictures that could not be read yet
// changed, the watcher is told to follow the new list.
void openLookups(Daemon& d);

// Every client's "Screenshots" folder, whether or not it exists, spelled as
// on disk when it exists in another letter case.
std::vector<std::string> screenshotFolders(const std::vector<Install>& installs);

// The packet in the picture at path, or none. A file that cannot be read or
// is not a complete PNG or JPEG picture is an error; one about its content
// carries errUndecodable.
extern const ErrorTag errUndecodable;   // "picture cannot be decoded"
Result<std::optional<LookupPacket>> readPacket(const std::string& path);
// The same for an open picture file (one with a descriptor: the end of a
// picture is checked through it).
Result<std::optional<LookupPacket>> findPacket(std::FILE* picture);

// The packet's path read as a URL on origin: characters a URL cannot hold
// as they are percent-encoded, a broken "%" escape refused.
Result<std::string> lookupAddress(const std::string& origin, const std::string& path);

}  // namespace vellik
