/*
 * Keeps one verified copy of the addon package in the state folder and places it into game
 * clients. When the kept copy is missing, fails its digest or is older than this program,
 * addonPackage fetches the site's release, downloads it, renames it into "addon.zip" and writes
 * "addon.json", then reopens it through keptAddon. Placing copies the archive's tree into a hidden
 * folder beside the target, rewrites its table of contents for the client and swaps the folder in.
 * refreshAddons runs this for each found client and uses "clients-seen.json" to tell new clients
 * from ones it has already handled.
 */
#include "installation/addon.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/lettercase.h"
#include "common/digest.h"
#include "common/files.h"
#include "site/network.h"
#include "common/own_writes.h"
#include "installation/dir.h"
#include "manifest/manifest.h"

namespace vellik {

namespace {

// Errors built with this prefix append the path-free message and a full stop, and wrap keeps the
// full error as their cause.
constexpr const char* downloadFailed = "The Quillmere addon could not be downloaded from Ambrel: ";

// ASCII case-insensitive comparison, so a manifest digest written in upper-case hex still matches
// the lower-case hex that hashFile returns.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The lowercase hex SHA-256 of everything fd holds from its current offset, and its size.
Result<std::pair<std::string, std::uint64_t>> hashFile(int fd, const std::string& path) {
    // Reads to end of file in 64 KiB chunks and retries reads interrupted by a signal. The
    // returned size is the number of bytes hashed, and keptAddon passes it on so that the archive
    // is opened over exactly those bytes.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::uint64_t size = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            EVP_MD_CTX_free(ctx);
            return pathError("read", path, code);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    return std::pair{hex(std::string_view(reinterpret_cast<const char*>(out), length)), size};
}

// Text lines, each with its line feed; the last may lack one.
std::vector<std::string_view> lines(std::string_view text) {
    // Example: "a\nb" gives "a\n" and "b", and an empty text gives no lines, so joining the pieces
    // gives back the input unchanged.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        size_t length = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Lines are matched without trimming, so an indented header is copied as it is. Example: "##
// Interface: 1\n## X-Program: X\nbody" with "2" gives "## Interface: 2\n## X-Program:
// Quillmere\nbody". A table with no Interface line gets no X-Program line at all.
std::string programTOC(std::string_view toc, std::string_view interfaces) {
    std::string out;
    out.reserve(toc.size() + 64);
    for (auto line : lines(toc)) {
        if (line.starts_with("## X-Program:")) continue;
        if (line.starts_with("## Interface:")) {
            out += "## Interface: ";
            out += interfaces;
            out += "\n## X-Program: Quillmere\n";
            continue;
        }
        out += line;
    }
    return out;
}

// Unlike programTOC, each line is trimmed first, and the first Version line wins: "  ## Version:
// 1.2 \n" gives "1.2".
std::string tocVersion(std::string_view toc) {
    constexpr std::string_view prefix = "## Version:";
    for (auto line : lines(toc)) {
        auto text = trimmed(line);
        if (text.starts_with(prefix)) return std::string(trimmed(text.substr(prefix.size())));
    }
    return "";
}

std::string addonTOC(const Install& install) {
    return findPath(install.client(), "Interface/AddOns/Quillmere/Quillmere.toc");
}

// The step keeps state by reference and endpoint by copy, so state must outlive the returned
// steps.
PassSteps addonSteps(const State& state, const std::string& endpoint) {
    return PassSteps{[&state, endpoint](const std::vector<Install>& found) { refreshAddons(state, endpoint, found); }};
}

// An unreadable folder and a folder with no clients both give none. Only the first client found is
// looked at.
std::optional<std::string> installedAddon(const std::string& folder) {
    auto found = clientsIn(folder);
    if (!found || found->empty()) return std::nullopt;
    return installedAddon(found->front());
}

std::optional<std::string> installedAddon(const Install& install) {
    auto toc = readFile(addonTOC(install), addonTOCLimit);
    if (!toc) return std::nullopt;
    std::string version = tocVersion(*toc);
    if (version.empty()) return std::nullopt;
    return version;
}

// A missing, unreadable or unverified manifest and a release older than this program all give the
// same notKept error, so addonPackage falls back to downloading.
Result<AddonArchive> keptAddon(const State& state) {
    const Error notKept = makeError("no kept addon of this release");
    auto release = readRecovered<Release>(state, "addon.json", smallStateFile, parseRelease);
    if (!release || !verify(*release, releaseKey())) return notKept;
    if (newer(programVersion, release->version)) return notKept;

    std::string path = state.path("addon.zip");
    auto opened = openPlain(path, O_RDONLY);
    if (!opened) return opened.error();
    // The same descriptor is hashed and then opened, so the archive that is read is the file whose
    // digest was checked.
    int fd = *opened;
    auto hashed = hashFile(fd, path);
    if (!hashed) {
        ::close(fd);
        return hashed.error();
    }
    if (!equalFold(hashed->first, release->addon.sha256)) {
        ::close(fd);
        return makeError("the kept addon does not match its SHA-256");
    }
    // Opened over the same descriptor and only the bytes just hashed.
    auto archive = openArchive(fd, hashed->second);
    ::close(fd);
    return archive;
}

// The checks run in order, and each step runs only if the one before it succeeded: download,
// rename into "addon.zip", then write the manifest. The result always comes from keptAddon, so a
// fresh download passes the same verification as a kept copy.
Result<AddonArchive> addonPackage(const State& state, const std::string& endpoint) {
    if (auto kept = keptAddon(state)) return kept;
    auto origin = siteBase(endpoint);
    if (!origin) return origin.error();
    auto release = fetchRelease(*origin);
    if (!release) {
        Error bare = pathless(release.error());
        return wrap(downloadFailed + bare.message + ".", release.error());
    }
    if (newer(programVersion, release->version)) {
        return makeError("Ambrel serves the Quillmere addon " + release->version + ", older than this program's " +
                         std::string(programVersion) + ".");
    }
    auto file = download(state, *origin, release->addon.url, release->addon.sha256);
    OwnWrite own(state.path("addon.zip"));
    // kept holds the first failure. Later steps are skipped once it holds an error.
    Status kept = file ? Status() : Status(file.error());
    if (kept && ::rename(file->c_str(), state.path("addon.zip").c_str()) != 0) {
        kept = pathError("rename", *file, errno);
    }
    if (kept) kept = state.writeJSON("addon.json", releaseJSON(*release));
    if (!kept) {
        if (file) (void)removeFile(*file);
        Error bare = pathless(kept.error());
        return wrap(downloadFailed + bare.message + ".", kept.error());
    }
    auto archive = keptAddon(state);
    // Paths are stripped here because the error may be shown to the user.
    if (!archive) return pathless(archive.error());
    return archive;
}

// The temporary folder's random suffix keeps concurrent placements apart. It is removed whether or
// not placing succeeds, and a placing error is reported before any cleanup error.
Status placeAddon(const AddonArchive& files, const std::string& addons, const std::string& interfaces) {
    if (auto made = makeDirs(addons, 0755); !made) return made;
    auto suffix = randomHex(8);
    if (!suffix) return suffix.error();
    // Hidden by its leading dot, and beside the target so that the swap is a rename.
    std::string temp = join(addons, ".Quillmere-" + *suffix);
    if (::mkdir(temp.c_str(), 0700) != 0) return pathError("mkdir", temp, errno);

    auto place = [&]() -> Status {
        if (auto copied = files.copyTo(temp); !copied) return copied;
        std::string toc = join(temp, std::string(addonTOCName));
        auto content = readFile(toc, addonTOCLimit);
        if (!content) return content.error();
        std::string adjusted = programTOC(*content, interfaces);
        // The copied table of contents is rewritten in place with the client's interfaces before
        // the swap, so the client never sees the archive's own text.
        int fd = ::open(toc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return pathError("open", toc, errno);
        Status written = writeAll(fd, adjusted, toc);
        // A close failure is reported only when the write itself succeeded, so the first error
        // wins.
        if (::close(fd) != 0 && written) written = pathError("close", toc, errno);
        if (!written) return written;
        // swapIn returns where the previous addon folder ended up, and that folder is then
        // removed.
        auto old = swapIn(join(temp, std::string(addonFolder)), join(addons, std::string(addonFolder)));
        if (!old) return old.error();
        return removeAll(*old);
    };
    Status placed = place();
    Status cleaned = removeAll(temp);
    if (!placed) return placed;
    return cleaned;
}

Status addonInto(const AddonArchive& files, const Install& install) {
    // An AddOns folder spelled in another letter case (Wine) is used, not doubled.
    Status placed = placeAddon(files, findPath(install.client(), "Interface/AddOns"), install.interfaces);
    if (!placed) return pathless(placed.error());
    return {};
}

// The first error in any root or client ends the whole install, even when some clients already
// received the addon.
Result<std::vector<std::string>> installAddon(const State& state, const std::string& endpoint,
                                              const std::vector<std::string>& roots) {
    auto archive = addonPackage(state, endpoint);
    if (!archive) return archive.error();
    std::vector<std::string> placed;
    for (const auto& root : roots) {
        auto found = clientsIn(root);
        if (!found) return found.error();
        for (const auto& install : *found) {
            if (auto into = addonInto(*archive, install); !into) return into.error();
            placed.push_back(findPath(install.client(), "Interface/AddOns"));
        }
    }
    // Roots that exist but hold no clients end up here too.
    if (placed.empty()) {
        return makeError(
            "WoW Forever was not found on this computer. Install it with the Battle.net app, then open Quillmere again.");
    }
    return placed;
}

// A record that is missing or cannot be decoded counts as a first run with nothing seen.
std::pair<std::vector<std::string>, bool> seenClients(const State& state) {
    auto decode = [](std::string_view text) -> Result<std::vector<std::string>> {
        auto doc = parseJSON(text);
        if (!doc) return doc.error();
        if (!doc->is_array()) return makeError("not a list");
        std::vector<std::string> seen;
        for (const auto& item : *doc) {
            if (!item.is_string()) return makeError("a client folder is not a text");
            seen.push_back(item.get<std::string>());
        }
        return seen;
    };
    auto seen = readRecovered<std::vector<std::string>>(state, "clients-seen.json", smallStateFile, decode);
    if (!seen) return {{}, true};
    return {std::move(*seen), false};
}

// When no client is found, nothing is downloaded. A client without the addon is left alone unless
// it is new since the record, so a user's removal is respected. On a first run, clients that
// already have a differing addon are updated, and the rest are only recorded.
void refreshAddons(const State& state, const std::string& endpoint, const std::vector<Install>& found) {
    if (found.empty()) return;
    auto archive = addonPackage(state, endpoint);
    if (!archive) {
        state.log("addon result=failed: " + pathless(archive.error()).message);
        return;
    }
    auto toc = archive->read(addonTOCName);
    if (!toc) {
        state.log("addon result=failed: " + pathless(toc.error()).message);
        return;
    }
    auto [seen, first] = seenClients(state);
    std::vector<std::string> handled = seen;
    auto handle = [&](const std::string& path) {
        if (std::find(handled.begin(), handled.end(), path) == handled.end()) handled.push_back(path);
    };

    for (const auto& install : found) {
        std::string path = install.client();
        bool isNew = !first && std::find(seen.begin(), seen.end(), path) == seen.end();
        auto installed = readFile(addonTOC(install), addonTOCLimit);
        if (!installed && !isNew) {
            // Removed by the user, or there before the record began: left alone.
            handle(path);
            continue;
        }
        // The addon is current only when its whole table of contents equals what placing would
        // write for this client's interfaces.
        if (installed && *installed == programTOC(*toc, install.interfaces)) {
            handle(path);
            continue;
        }
        if (auto placed = addonInto(*archive, install); !placed) {
            state.log("addon result=failed: " + placed.error().message);
            // A failed client is not recorded as handled. If it was new, it still counts as new at
            // the next refresh.
            continue;   // tried again at the next refresh
        }
        handle(path);
        state.log("addon client=" + install.folder + " interface=" + install.interfaces + " result=installed");
    }

    // The record only ever grows. It is written on a first run, even when it is empty, and
    // otherwise only when a client was added.
    if (first || handled.size() > seen.size()) {
        Json list = Json::array();
        for (const auto& path : handled) list.push_back(path);
        if (auto written = state.writeJSON("clients-seen.json", list); !written) {
            state.log("clients seen result=not kept: " + pathless(written.error()).message);
        }
    }
}

}  // namespace vellik
