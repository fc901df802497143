/*
 * Self-update runs here from fetch to cleanup. checkRelease or updateNow finds a newer release and
 * calls applyUpdate. applyUpdate goes through replaceProgram, which downloads the archive, notes
 * "update-attempt" and calls swapProgram, which unpacks, trial-runs and swaps in the new copy. It
 * then writes "update.json", stops the local API and restarts. When the restart returns,
 * applyUpdate puts the old copy back and serves the API again. In the new process, finishUpdate
 * confirms the update, refreshes the addon and deletes the old copy. The Updater's mutex guards
 * its offered release and failed version, while assetName is a process-wide choice.
 */
#include "installation/update.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "discovery/installation.h"
#include "common/build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "state/settings.h"
#include "installation/addon.h"
#include "installation/dir.h"
#include "installation/extract.h"
#include "installation/guard.h"
#include "installation/setup.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/trial.h"

namespace vellik {

namespace {

// With no '/' the whole path comes back, since substr(0, npos) keeps everything;
// "/a/b/download-1f" gives "/a/b".
std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

bool endsWith(const std::string& text, const std::string& end) {
    // The size test comes first so that text.size() - end.size() cannot wrap around for a text
    // shorter than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Removes a file or folder when the scope ends, on every path.
struct RemovedAtEnd {
    // An empty path removes nothing; a removal error is dropped because a destructor has no way to
    // report it.
    std::string path;
    ~RemovedAtEnd() {
        if (!path.empty()) (void)removeAll(path);
    }
};

}  // namespace

// Only "version" and "previous" are required texts; a "starts" or "confirmed" of the wrong type is
// ignored and keeps its default of 0 or false.
std::optional<PendingUpdate> pendingUpdate(const State& state) {
    auto decode = [](std::string_view text) -> Result<PendingUpdate> {
        auto value = parseJSON(text);
        if (!value) return value.error();
        if (!value->is_object()) return makeError("not an object");
        auto version = value->find("version");
        auto previous = value->find("previous");
        if (version == value->end() || !version->is_string() || previous == value->end() || !previous->is_string()) {
            return makeError("version or previous is not a text");
        }
        PendingUpdate pending{version->get<std::string>(), previous->get<std::string>()};
        if (auto starts = value->find("starts"); starts != value->end() && starts->is_number_integer()) {
            pending.starts = starts->get<int>();
        }
        if (auto confirmed = value->find("confirmed"); confirmed != value->end() && confirmed->is_boolean()) {
            pending.confirmed = confirmed->get<bool>();
        }
        return pending;
    };
    return readRecovered<PendingUpdate>(state, "update.json", smallStateFile, decode);
}

Status writePending(const State& state, const PendingUpdate& pending) {
    // Default values are left out, so a fresh record holds two keys and pendingUpdate reads the
    // missing ones back as 0 and false.
    Json doc{{"version", pending.version}, {"previous", pending.previous}};
    if (pending.starts != 0) doc["starts"] = pending.starts;
    if (pending.confirmed) doc["confirmed"] = true;
    return state.writeJSON("update.json", doc);
}

namespace {

// The new program, run once from where it was unpacked: it must load its
// configuration and tell the release's version, or it is not installed.
Status tryNewProgram(const std::string& program, const std::string& version) {
    // The trial runs "check" under trialLimit; the trimmed output must equal the release's version
    // exactly, so "1.4.0\n" passes for "1.4.0" and "1.4" does not.
    auto run = platform::tryProgram({program, "check"}, trialLimit, 4096);
    if (!run) return makeError("the new program does not start: " + run.error().message);
    if (run->exitStatus != 0) {
        return makeError("the new program does not start: exit status " + std::to_string(run->exitStatus));
    }
    std::string told = trimSpace(run->output);
    if (told != version) {
        return makeError("the new program tells version " + quote(told) + ", not " + quote(version));
    }
    return {};
}

void logFailure(const State& state, const std::string& subject, const Error& err) {
    state.log(subject + " result=failed: " + pathless(err).message);
}

}  // namespace

namespace {
// Never destroyed: threads that outlive main may still ask for it.
std::string& assetName = *new std::string(build::updateAsset);
}

// The name is read by programAsset, installsReleases and swapProgram, so it steers which asset is
// downloaded and which folder is looked for after unpacking.
void useProgramAsset(const std::string& name) { assetName = name; }

Asset programAsset(const Release& release) {
    const std::string& which = assetName;
    if (which == "darwin") return release.darwin;
    if (which == "windows") return release.windows;
    // Any name other than the three known ones, and a release without a Linux asset, yield an
    // empty Asset, whose empty url makes download refuse it.
    if (which == "linux-x86_64") return release.linuxX86_64.value_or(Asset{});
    return {};
}

// An empty asset name means no release carries a program for this build, so nothing is installed.
bool installsReleases(const std::string& exe) { return !assetName.empty() && !platform::packagedProgram(exe); }

std::string attempted(const State& state) {
    auto text = state.readOwn("update-attempt", smallStateFile);
    // A failed read and a missing file both give "", which never matches a release version in
    // checkRelease.
    if (!text || !*text) return "";
    return trimSpace(**text);
}

void checkRelease(Updater& u) {
    auto fetched = fetchRelease(u.origin);
    if (!fetched) {
        u.state.log("release result=failed: " + fetched.error().message);
        return;
    }
    std::shared_ptr<const Release> release;
    // An older or equal release stores null below, which withdraws any offer made earlier.
    if (newer(fetched->version, runningVersion())) release = std::make_shared<const Release>(std::move(*fetched));

    bool skip = false;
    {
        std::lock_guard lock(u.mu);
        u.update = release;
        // "update-attempt" is written before the swap, so a version whose swap never completed is
        // not retried automatically, just like one that failed in this process.
        skip = release && (release->version == u.failed || release->version == attempted(u.state));
    }
    // The broadcast happens after the lock is released, so listeners can read the fields it
    // guards.
    u.broadcast();

    if (!release || skip || !readSettings(u.state).autoUpdate || !installsReleases(u.exe)) return;
    // The busy label is cleared only when applyUpdate returns; a successful restart replaces the
    // process first.
    u.setBusy("update");
    (void)applyUpdate(u, *release);
    u.setBusy("");
}

Status updateNow(Updater& u) {
    auto release = fetchRelease(u.origin);
    if (!release) return release.error();
    // An equal or older version counts as success with nothing to do; failed, attempted and the
    // settings are not consulted.
    if (!newer(release->version, runningVersion())) return {};
    return applyUpdate(u, *release);
}

Result<std::string> replaceProgram(Updater& u, const Release& release) {
    Asset asset = programAsset(release);
    auto archive = download(u.state, u.origin, asset.url, asset.sha256);
    if (!archive) return archive.error();
    // The archive is deleted on every return, whether the swap succeeded or not.
    RemovedAtEnd dropArchive{*archive};
    if (auto noted = u.state.write("update-attempt", release.version + "\n"); !noted) return noted.error();
    return swapProgram(*archive, u.exe, release.version);
}

Result<std::string> swapProgram(const std::string& archive, const std::string& exe, const std::string& version) {
    // The work folder goes beside the archive; mkdtemp fills in the six X's in place, which is why
    // pattern's buffer is passed.
    std::string pattern = join(parentOf(archive), "update-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return pathError("mkdtemp", pattern, errno);
    RemovedAtEnd dropFolder{pattern};

    if (auto unpacked = extractZip(archive, pattern); !unpacked) return unpacked.error();
    // The archive holds the folder its asset names: the macOS application
    // bundle, or the portable Linux bundle.
    bool portable = assetName == "linux-x86_64";
    // A "linux-x86_64" asset unpacks to the portable bundle and any other to "Quillmere.app", so
    // the asset name also chooses the folder.
    std::string fresh = join(pattern, portable ? portableBundleName : "Quillmere.app");
    std::string program = join(fresh, portable ? "bin/orvane-vellik" : "Contents/MacOS/orvane-vellik");
    Bundle b = bundle(exe);
    // A bare running program replaces only its file, so just the unpacked program is copied
    // instead of the whole bundle.
    if (b.inner.empty()) fresh = program;
    if (auto tried = tryNewProgram(program, version); !tried) return tried.error();

    // The copy is built under source + ".new", e.g. "orvane-vellik-linux-x86_64.new", and the live
    // copy is untouched until swapIn.
    std::string building = b.source + ".new";
    Status cleared = removeAll(building);
    // Both steps run even if clearing failed, and when both fail the two messages are joined with
    // a line feed.
    Status copied = copyTree(fresh, building);
    if (!cleared || !copied) {
        if (!cleared && !copied) return makeError(cleared.error().message + "\n" + copied.error().message);
        return cleared ? copied.error() : cleared.error();
    }
    return swapIn(building, b.source);
}

Status applyUpdate(Updater& u, const Release& release) {
    // The target is taken from exe before the swap, naming the live location that restore puts the
    // previous copy back into.
    std::string target = bundleTarget(u.exe);
    auto previous = replaceProgram(u, release);
    Status noted = previous ? writePending(u.state, PendingUpdate{release.version, *previous}) : Status(previous.error());
    if (!noted) {
        // Without "update.json" the new process could not finish the update:
        // the program that runs now goes back in place.
        if (previous) (void)restore(*previous, target);
        {
            std::lock_guard lock(u.mu);
            // Recording the version as failed stops checkRelease from trying it again for the rest
            // of this process.
            u.failed = release.version;
        }
        logFailure(u.state, "update version=" + release.version, noted.error());
        return noted.error();
    }
    u.state.log("update version=" + release.version + " result=installed");

    // The listener is closed before the restart, and bind reopens it if the restart returns.
    u.closeListener();
    u.state.log("service reason=update result=restarting");
    Status restarted = platform::restartProgram(u.exe);
    logFailure(u.state, "restart", restarted.error());
    if (auto restored = restore(*previous, target); !restored) {
        logFailure(u.state, "restore", restored.error());
    } else {
        (void)removeFile(u.state.path("update.json"));
    }
    u.bind();
    return restarted.error();
}

void finishUpdate(Updater& u) {
    auto pending = pendingUpdate(u.state);
    // A record whose previous copy does not end in ".old" is left alone, file included.
    if (!pending || !endsWith(pending->previous, ".old")) return;
    if (!pending->confirmed) {
        // The API listens: the new program started, nothing rolls it back now.
        pending->confirmed = true;
        updateConfirmed();
        if (auto noted = writePending(u.state, *pending); !noted) logFailure(u.state, "update confirmation", noted.error());
    }
    if (pending->version != runningVersion()) {
        u.state.log("update version=" + pending->version + " result=not raised: running " + runningVersion());
    }

    auto installed = installedAddon(u.gameFolder());
    // The addon is reinstalled when it cannot be read or its version differs from this program's.
    if (!installed || *installed != programVersion) {
        if (auto placed = u.installAddon(); !placed) logFailure(u.state, "addon", placed.error());
    }

    // The previous copy is the only program left when its live name is gone
    // (a restore that failed half way): it stays then.
    std::string live = pending->previous.substr(0, pending->previous.size() - 4);
    Status removed = ::access(live.c_str(), F_OK) == 0 ? removeAll(pending->previous)
                                                       : Status(pathError("stat", live, ENOENT));
    if (!removed) {
        u.state.log("previous program result=kept: " + pathless(removed.error()).message);
        return;
    }
    (void)removeFile(u.state.path("update.json"));
    u.state.log("update version=" + pending->version + " result=finished");
}

}  // namespace vellik
