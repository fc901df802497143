#include "control/launch.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/files.h"
#include "common/memory.h"
#include "site/network.h"
#include "installation/dir.h"
#include "installation/setup.h"
#include "platform/detached.h"
#include "service/daemon.h"

namespace vellik {

namespace {

std::uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One slice of a universal file: its place in the file.
struct Slice {
    std::uint64_t offset;
    std::uint64_t size;
};

// fat header = magic count { cputype subtype offset size align [reserved] },
// big-endian; the 64-bit form has 64-bit offsets and sizes.
std::vector<Slice> universalSlices(std::string_view contents) {
    if (contents.size() < 8) return {};
    std::uint64_t magic = bigEndian(contents, 0, 4);
    bool wide = magic == 0xcafebabf;
    if (magic != 0xcafebabe && !wide) return {};
    std::uint64_t count = bigEndian(contents, 4, 4);
    size_t entry = wide ? 32 : 20;
    if (count == 0 || count > (contents.size() - 8) / entry) return {};
    std::vector<Slice> slices;
    for (std::uint64_t i = 0; i < count; ++i) {
        size_t at = 8 + i * entry;
        if (wide) slices.push_back({bigEndian(contents, at + 8, 8), bigEndian(contents, at + 16, 8)});
        else slices.push_back({bigEndian(contents, at + 8, 4), bigEndian(contents, at + 12, 4)});
    }
    return slices;
}

// Writes the carried copy to path, created or truncated, with mode 0755.
Status writeExecutable(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return pathError("open", path, errno);
    Status written = writeAll(fd, controlFile(), path);
    if (written && ::fchmod(fd, 0755) != 0) written = pathError("chmod", path, errno);
    if (::close(fd) != 0 && written) written = pathError("close", path, errno);
    return written;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool sameControl(std::string_view contents) {
    std::string_view carried = controlFile();
    if (contents == carried) return true;
    for (const Slice& slice : universalSlices(contents)) {
        if (slice.size != carried.size()) continue;
        if (slice.offset > contents.size() || slice.size > contents.size() - slice.offset) continue;
        if (contents.substr(slice.offset, slice.size) == carried) return true;
    }
    return false;
}

namespace {

// The carried copy is read only when it is compared or written; its pages are
// handed back afterwards so that the idle service does not keep megabytes of
// it resident. They come back from the program file if it is read again.
void releaseCarriedPages() {
    std::string_view carried = controlFile();
    releasePages(carried.data(), carried.size());
}

Result<std::string> placeControlApp(const std::string& exe) {
    std::string path = join(folderOf(exe), build::controlProgram);
    // A portable bundle brings its control app built to find the bundle's
    // libraries, and replaces it with the whole bundle on update.
    if (bundle(exe).portable && ::access(path.c_str(), X_OK) == 0) return path;
    // Ours is the carried copy, or a universal file holding it among a few
    // others: anything much larger is not ours, and is replaced unread.
    const size_t largestOurs = 4 * controlFile().size() + (size_t{1} << 20);
    if (auto contents = readFile(path, largestOurs); contents && sameControl(*contents)) return path;

    std::string fresh = path + ".new";
    if (Status written = writeExecutable(fresh); !written) return written.error();
    auto old = swapIn(fresh, path);
    if (!old) {
        Status removed = removeFile(fresh);
        if (!removed) return makeError(old.error().message + "\n" + removed.error().message);
        return old.error();
    }
    (void)removeAll(*old);
    return path;
}

}  // namespace

Result<std::string> controlApp(const std::string& exe) {
    auto path = placeControlApp(exe);
    releaseCarriedPages();
    return path;
}

std::vector<std::string> controlArguments(const std::string& stateDir, const std::string& origin,
                                          const std::string& exe, bool tray) {
    std::vector<std::string> args{"--api", apiAddress, "--state", stateDir, "--origin", origin, "--program", exe};
    if (tray) args.push_back("--tray");
    return args;
}

void startControl(Daemon& d) {
    auto path = controlApp(d.exe);
    if (!path) {
        d.s.log("control result=failed: " + pathless(path.error()).message);
        return;
    }
    // The site client writes an origin as a URL with a root path; the app
    // wants scheme and host alone.
    std::string origin = site(d.origin);
    if (origin.ends_with('/') && !d.origin.ends_with('/')) origin.pop_back();
    Status started = platform::startDetached(*path, controlArguments(d.s.dir, origin, d.exe, true));
    if (!started) d.s.log("control result=failed: " + pathless(started.error()).message);
}

Status openControl(const State& state, const std::string& exe, const std::string& origin) {
    auto path = controlApp(exe);
    if (!path) return path.error();
    return platform::startDetached(*path, controlArguments(state.dir, origin, exe, false));
}

}  // namespace vellik
