/*
 * Keeps process-wide state under one mutex: one remembered manifest, for the last origin kept, and
 * the answer shared while any ReleaseRound is open. Rounds are counted, so nested or overlapping
 * rounds share one answer until the last of them ends; shareAnswer records nothing and roundAnswer
 * returns nothing when no round is open.
 */
#include "manifest/release_memory.h"

#include <mutex>

namespace vellik {

namespace {

struct Memory {
    std::mutex mu;
    std::string keptOrigin;
    std::optional<KeptManifest> kept;
    int rounds = 0;  // rounds open now
    std::string sharedOrigin;
    std::optional<Result<Release>> shared;
};

Memory& memory() {
    static Memory* m = new Memory;  // never freed: used until the process ends
    return *m;
}

}  // namespace

std::optional<KeptManifest> keptManifest(const std::string& origin) {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    if (!m.kept || m.keptOrigin != origin) return std::nullopt;
    return m.kept;
}

void keepManifest(const std::string& origin, KeptManifest kept) {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    m.keptOrigin = origin;
    m.kept = std::move(kept);
}

std::optional<Result<Release>> roundAnswer(const std::string& origin) {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    // An answer shared for another origin is not returned, so that fetch asks the site itself.
    if (m.rounds == 0 || !m.shared || m.sharedOrigin != origin) return std::nullopt;
    return m.shared;
}

void shareAnswer(const std::string& origin, const Result<Release>& answer) {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    if (m.rounds == 0) return;
    m.sharedOrigin = origin;
    m.shared = answer;
}

ReleaseRound::ReleaseRound() {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    m.rounds++;
}

ReleaseRound::~ReleaseRound() {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    // Only the last round to close drops the answer, so the next round's first fetch asks the site
    // again.
    if (--m.rounds == 0) m.shared.reset();
}

}  // namespace vellik
