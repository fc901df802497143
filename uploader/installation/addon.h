// The Quillmere addon: one verified copy of the release's package kept in the
// state folder ("addon.zip" with its manifest "addon.json"), placed into the
// AddOns folder of every served client with a table of contents adjusted to
// that client, and refreshed on every upload pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/installation.h"
#include "records/upload.h"
#include "common/error.h"
#include "state/state.h"

namespace vellik {

// The package's table of contents, inside the archive and inside a client.
inline constexpr std::string_view addonFolder = "Quillmere";
inline constexpr std::string_view addonTOCName = "Quillmere/Quillmere.toc";
// A table of contents is a few lines; the game's folder is not ours alone.
inline constexpr size_t addonTOCLimit = 1 << 20;

// An opened package (the addon's, or the program's): a read-only file tree over a zip archive whose every
// entry was checked when it was opened (names that stay inside the tree,
// folders and regular files only, sizes within bounds). Copies share the
// open archive; its file is closed when the last holder lets go.
class AddonArchive {
public:
    struct Zip;
    explicit AddonArchive(std::shared_ptr<Zip> zip) : zip_(std::move(zip)) {}

    // A file of the tree by slash-separated name, whole.
    Result<std::string> read(std::string_view name) const;
    // Copies the whole tree into target, which must not hold the same files
    // yet (the tree copy of dir.h).
    Status copyTo(const std::string& target) const;
    // Unpacks the whole tree into folder as the program archive is unpacked:
    // each file with its own permission bits plus owner read and write.
    Status unpackTo(const std::string& folder) const;
    // The names of the tree's files and folders (folders end in "/"), sorted.
    std::vector<std::string> names() const;

private:
    Status walk(const std::string& target, bool unpack) const;
    std::shared_ptr<Zip> zip_;
};

// An entry the tree copy refuses: "unexpected archive entry %q".
extern const ErrorTag errUnexpectedEntry;
// Bounds on what an archive may unpack to, checked against the sizes its
// entries declare before anything is written and again while copying.
inline constexpr std::uint64_t archiveEntryLimit = 512ull << 20;
inline constexpr std::uint64_t archiveTotalLimit = 1ull << 30;

// Opens the zip archive held in the first size bytes of fd (the descriptor
// is duplicated; the caller keeps its own) and checks every entry.
Result<AddonArchive> openArchive(int fd, std::uint64_t size);
// The same for a file by path.
Result<AddonArchive> openArchive(const std::string& path);

// The kept package, if "addon.json" verifies, is not older than this program
// and "addon.zip" matches its digest.
Result<AddonArchive> keptAddon(const State& state);
// The kept package, downloading the site's release first when there is none.
Result<AddonArchive> addonPackage(const State& state, const std::string& endpoint);
// Installs into every client of the game folders; returns the AddOns folders.
Result<std::vector<std::string>> installAddon(const State& state, const std::string& endpoint,
                                              const std::vector<std::string>& roots);
// Brings the addon up to date in the found clients; never fails, logs.
void refreshAddons(const State& state, const std::string& endpoint, const std::vector<Install>& found);
// The upload pass's step that refreshes the addon before the saves are read.
PassSteps addonSteps(const State& state, const std::string& endpoint);
// "clients-seen.json": the client folders handled so far, and whether there
// is no such record yet (first).
std::pair<std::vector<std::string>, bool> seenClients(const State& state);

// Places the package into one client; the error carries no paths.
Status addonInto(const AddonArchive& files, const Install& install);
// Places the package into an AddOns folder through a hidden temporary folder
// beside the target and swaps it in.
Status placeAddon(const AddonArchive& files, const std::string& addons, const std::string& interfaces);

// The table of contents placed into a client: "## X-Program:" lines dropped,
// each "## Interface:" line replaced by the client's interfaces and the
// "## X-Program: Quillmere" line.
std::string programTOC(std::string_view toc, std::string_view interfaces);
// The "## Version:" of a table of contents; empty when it has none.
std::string tocVersion(std::string_view toc);
// The installed addon's table of contents in a client.
std::string addonTOC(const Install& install);
// The version of the addon installed in the folder's first client; none when
// it cannot be read or is empty.
std::optional<std::string> installedAddon(const std::string& folder);
// The same for one client.
std::optional<std::string> installedAddon(const Install& install);

}  // namespace vellik
