// The signed release manifest: what a release holds, whether its signature
// holds, how two versions compare, and the downloads of its files, which are
// trusted only from the site's own origin and with the digest the manifest names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_config.h"
#include "common/error.h"
#include "common/json.h"
#include "state/state.h"

namespace vellik {

// The running program's version.
inline const std::string_view programVersion{build::programVersion};

// The version this process runs as: programVersion, unless a test program
// that carries another version declared it with useRunningVersion.
std::string runningVersion();
void useRunningVersion(const std::string& version);

// One downloadable file of a release.
struct Asset {
    std::string url;     // "url": absolute on the site, or relative to its origin
    std::string sha256;  // "sha256": hex, compared without regard to case

    bool operator==(const Asset&) const = default;
};

// "release.json" on the site and "addon.json" in the state folder.
struct Release {
    std::string version;    // "version"
    Asset darwin;           // "darwin"
    Asset windows;          // "windows": not downloaded here, but signed
    Asset addon;            // "addon"
    std::string signature;  // "signature": standard base64 of the Ed25519 signature
    // "linux-x86_64": the portable Linux bundle; signed only when present,
    // so that a manifest without it signs as it always did.
    std::optional<Asset> linuxX86_64 = std::nullopt;

    bool operator==(const Release&) const = default;
};

// The release signer's Ed25519 public key.
using ReleaseKey = std::array<unsigned char, 32>;

// The bytes the signature covers: the seven signed fields in order, then the
// Linux asset's url and sha256 when the release has one, each followed by a
// line feed.
std::string message(const Release& release);

// The signature verifies over message(release) with key (plain Ed25519).
bool verify(const Release& release, const ReleaseKey& key);

// A manifest from JSON text: keys matched without regard to case, unknown
// keys ignored.
Result<Release> parseRelease(std::string_view text);
// The manifest as JSON; the signature is left out when empty.
Json releaseJSON(const Release& release);

// A key from its 44-character standard base64 form; "release key" unless it
// decodes to exactly 32 bytes.
Result<ReleaseKey> decodeReleaseKey(std::string_view text);
// The key releases are checked with: the build's VELLIK_RELEASE_KEY unless
// useReleaseKey replaced it. Call checkReleaseKey first at start.
ReleaseKey releaseKey();
// Decodes the build's key; its error ("release key") stops the program at start.
Status checkReleaseKey();
// Replaces the key for the rest of the process; tests check manifests that
// a key of their own signed.
void useReleaseKey(const ReleaseKey& key);

// candidate is a later version than current: dotted parts compared as
// signed decimal integers, a missing or non-numeric part counting as 0.
bool newer(std::string_view candidate, std::string_view current);

// The most a manifest may hold; a longer one is refused unread.
inline constexpr size_t manifestLimit = 1 << 20;
// The most a download may hold. The largest package, the program archive
// with its libraries, is tens of megabytes; a file past this ceiling is cut
// off and refused as it arrives.
inline constexpr std::uint64_t downloadLimit = 512ull << 20;

// The site's current release, GET origin + "/assets/quillmere/release.json",
// refused unless signed with releaseKey() or longer than manifestLimit. Asked
// with the ETag of the last manifest the site sent to this process, whose body
// is used again when the site answers 304 (not modified).
Result<Release> fetchRelease(const std::string& origin);

// While a round is open, every fetchRelease gets the answer of the round's
// first one, failures included: the daemon opens one per wake-up so that the
// addon refresh and the release check ask the site once.
class ReleaseRound {
public:
    ReleaseRound();
    ~ReleaseRound();
    ReleaseRound(const ReleaseRound&) = delete;
    ReleaseRound& operator=(const ReleaseRound&) = delete;
};

// Downloads address (resolved against origin; another scheme, host or port is
// refused before any request) to a new 0600 "download-..." file in the state
// folder and checks its SHA-256 against digest. Returns the file's path; the
// caller renames or removes it. A file longer than downloadLimit is refused
// as soon as it passes it. No file is left behind on failure.
Result<std::string> download(const State& state, const std::string& origin, const std::string& address,
                             const std::string& digest);

}  // namespace vellik
