#include "common/own_writes.h"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace vellik {

namespace {

struct Written {
    int writing = 0;                    // writes of this path that have not ended
    std::optional<FileIdentity> left;   // what the last ended write left
};

// One entry per file this process ever wrote: a handful of state files.
struct Memory {
    std::mutex mu;
    std::map<std::string, Written> files;
};

Memory& memory() {
    static Memory* m = new Memory;  // never freed: used until the process ends
    return *m;
}

FileIdentity identityOf(const struct stat& st) {
#ifdef __APPLE__
    const timespec& m = st.st_mtimespec;
    const timespec& c = st.st_ctimespec;
#else
    const timespec& m = st.st_mtim;
    const timespec& c = st.st_ctim;
#endif
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, m.tv_sec * 1'000'000'000LL + m.tv_nsec,
                        c.tv_sec * 1'000'000'000LL + c.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> identify(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> identifyTarget(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

OwnWrite::OwnWrite(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(memory().mu);
    memory().files[path_].writing++;
}

OwnWrite::~OwnWrite() {
    auto now = identify(path_);
    std::lock_guard lock(memory().mu);
    Written& w = memory().files[path_];
    w.writing--;
    w.left = now;
}

bool ownWrite(const std::string& path) {
    auto now = identify(path);
    std::lock_guard lock(memory().mu);
    auto found = memory().files.find(path);
    if (found == memory().files.end()) return false;
    const Written& w = found->second;
    if (w.writing > 0) return true;
    // Missing both times: the last thing this process did was remove it.
    return now == w.left;
}

}  // namespace vellik
