// What fetchRelease remembers between requests: the manifest the site last
// sent with its ETag (asked for again only if it changed), and the answer
// shared by every fetch of an open ReleaseRound.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "manifest/manifest.h"

namespace vellik {

// The body of the site's last 200 answer, and the ETag it came with.
struct KeptManifest {
    std::string etag;
    std::string body;
};

std::optional<KeptManifest> keptManifest(const std::string& origin);
void keepManifest(const std::string& origin, KeptManifest kept);

// The answer of this round's first fetch from origin; none outside a round.
std::optional<Result<Release>> roundAnswer(const std::string& origin);
// Shares answer with the rest of the open round; nothing outside a round.
void shareAnswer(const std::string& origin, const Result<Release>& answer);

}  // namespace vellik
