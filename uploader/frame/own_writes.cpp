#include "frame/own_writes.h"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace vellik {

namespace {

// What identifies one version of a file without reading it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

bool same(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool identify(const std::string& path, Identity& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
#ifdef __APPLE__
    out.modified = st.st_mtimespec;
    out.changed = st.st_ctimespec;
#else
    out.modified = st.st_mtim;
    out.changed = st.st_ctim;
#endif
    return true;
}

struct Written {
    int writing = 0;        // writes of this path that have not ended
    bool known = false;     // left holds what the last ended write left
    Identity left;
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

}  // namespace

OwnWrite::OwnWrite(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(memory().mu);
    memory().files[path_].writing++;
}

OwnWrite::~OwnWrite() {
    Identity now;
    bool exists = identify(path_, now);
    std::lock_guard lock(memory().mu);
    Written& w = memory().files[path_];
    w.writing--;
    w.known = exists;
    w.left = now;
}

bool ownWrite(const std::string& path) {
    Identity now;
    bool exists = identify(path, now);
    std::lock_guard lock(memory().mu);
    auto found = memory().files.find(path);
    if (found == memory().files.end()) return false;
    const Written& w = found->second;
    if (w.writing > 0) return true;
    return exists && w.known && same(now, w.left);
}

}  // namespace vellik
