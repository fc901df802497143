#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/digest.h"
#include "common/memory.h"

namespace vellik {

const ErrorTag errNotPlainFile{"not a regular file"};
const ErrorTag errTooLarge{"larger than its limit"};

namespace {

constexpr int keptBrokenCopies = 3;

constexpr size_t temporarySuffixDigits = 16;  // randomHex(8)

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFolder(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A temporary file beside path holding data, flushed to disk, with mode.
Result<std::string> writeTemporary(const std::string& path, std::string_view data, mode_t mode) {
    auto suffix = randomHex(temporarySuffixDigits / 2);
    if (!suffix) return suffix.error();
    std::string temp = path + "." + *suffix + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", temp, errno);
    Status result = writeAll(fd, data, temp);
    // Flushed before it takes the real name so that a power loss leaves the
    // old or the new content, never an empty file.
    if (result && ::fsync(fd) != 0) result = pathError("sync", temp, errno);
    if (::close(fd) != 0 && result) result = pathError("close", temp, errno);
    if (result && ::chmod(temp.c_str(), mode) != 0) result = pathError("chmod", temp, errno);
    if (!result) {
        ::unlink(temp.c_str());
        return result.error();
    }
    return temp;
}

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view ext = ".tmp";
    if (!name.ends_with(ext)) return false;
    name.remove_suffix(ext.size());
    if (name.size() < temporarySuffixDigits + 2) return false;
    std::string_view digits = name.substr(name.size() - temporarySuffixDigits);
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name[name.size() - temporarySuffixDigits - 1] == '.';
}

Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // Linux answers EISDIR for a folder, macOS EPERM.
    if (errno != EISDIR && errno != EPERM) return pathError("remove", shown, errno);
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return pathError("open", shown, errno);
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        int code = errno;
        ::close(fd);
        return pathError("open", shown, code);
    }
    Status result;
    while (dirent* entry = ::readdir(folder)) {
        std::string inner = entry->d_name;
        if (inner == "." || inner == "..") continue;
        if (auto removed = removeAt(::dirfd(folder), inner, shown + "/" + inner); !removed && result) result = removed;
    }
    ::closedir(folder);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
        result = pathError("remove", shown, errno);
    }
    return result;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error notPlainFile(mode_t mode) {
    const char* kind = S_ISLNK(mode)                    ? "a symbolic link"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something else";
    Error e = makeError(errNotPlainFile);
    e.message = std::string(kind) + ", not a regular file";
    return e;
}

namespace {

// Keeps fd, opened without waiting in case it was a FIFO, when it is a
// regular file, made blocking again for reading (some file systems in user
// space honour the flag on reads too); otherwise closes it. The file's size.
Result<off_t> keepPlain(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return pathError("stat", path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return notPlainFile(st.st_mode);
    }
    if (int flags = ::fcntl(fd, F_GETFL); flags != -1 && (flags & O_NONBLOCK) != 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return st.st_size;
}

// openPlain, with the file's size.
Result<int> openPlainSized(const std::string& path, int flags, mode_t mode, off_t& size) {
    // O_NONBLOCK: opening a FIFO must not wait for its other end.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int code = errno;
        // A link (ELOOP), a folder opened for writing (EISDIR), a FIFO without
        // a reader (ENXIO): say what is there.
        struct stat st {};
        if (code != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notPlainFile(st.st_mode);
        return pathError("open", path, code);
    }
    auto kept = keepPlain(fd, path);
    if (!kept) return kept.error();
    size = *kept;
    return fd;
}

}  // namespace

Result<int> openPlain(const std::string& path, int flags, mode_t mode) {
    off_t size = 0;
    return openPlainSized(path, flags, mode, size);
}

namespace {

// Reads [from, to) of the file into data + from; returns where it stopped
// (short of to at the file's end) and sets failure to errno on an error.
size_t readPart(int fd, char* data, size_t from, size_t to, int& failure) {
    while (from < to) {
        ssize_t n = ::pread(fd, data + from, to - from, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = errno;
        if (n <= 0) break;
        from += static_cast<size_t>(n);
    }
    return from;
}

// Reads the file's first size bytes. Most of a large read is the kernel
// clearing fresh pages and copying into them, which two cores do in about
// half the time: the second half is read on a thread of its own. Returns the
// bytes read before the first short part (a file that shrank meanwhile).
size_t readInto(int fd, char* data, size_t size, int& failure) {
    if (size < 2 * largeBuffer || std::thread::hardware_concurrency() < 2) return readPart(fd, data, 0, size, failure);
    const size_t half = size / 2;
    int secondFailure = 0;
    size_t secondGot = half;
    std::thread second;
    try {
        second = std::thread([&] { secondGot = readPart(fd, data, half, size, secondFailure); });
    } catch (const std::system_error&) {
        return readPart(fd, data, 0, size, failure);
    }
    const size_t firstGot = readPart(fd, data, 0, half, failure);
    second.join();
    if (failure == 0) failure = secondFailure;
    return firstGot < half ? firstGot : secondGot;
}

Error tooLarge(size_t limit) {
    Error e = makeError(errTooLarge);
    e.message = "larger than " + std::to_string(limit) + " bytes";
    return e;
}

// The whole content of the open regular file fd, of fileSize bytes by its
// own account and at most limit; fd is closed.
Result<std::string> readOpened(int fd, const std::string& path, off_t fileSize, size_t limit) {
    if (static_cast<unsigned long long>(fileSize) > limit) {
        ::close(fd);
        return tooLarge(limit);
    }
    std::string out;
    if (fileSize > 0) {
        // Straight into the string, without zero fill or a second copy: saves
        // are tens of megabytes. A file that grew meanwhile goes on below.
        const size_t size = static_cast<size_t>(fileSize);
        int failure = 0;
        out.resize_and_overwrite(size, [&](char* data, size_t) {
            preferLargePages(data, size);
            return readInto(fd, data, size, failure);
        });
        if (failure != 0) {
            ::close(fd);
            return pathError("read", path, failure);
        }
        if (out.size() < size || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
            ::close(fd);
            return out;
        }
    }
    // Files whose size says nothing (those of /proc), and files that grow
    // while they are read, are held to the limit as well.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return pathError("read", path, code);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            return tooLarge(limit);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> readPlain(const std::string& path, size_t limit) {
    off_t size = 0;
    auto fd = openPlainSized(path, O_RDONLY, 0600, size);
    if (!fd) return fd.error();
    return readOpened(*fd, path, size, limit);
}

Result<std::string> moveAside(const std::string& path) {
    std::string stamped = path + ".broken-" + utcStamp();
    std::string target = stamped;
    struct stat st {};
    for (int i = 2; ::lstat(target.c_str(), &st) == 0; ++i) target = stamped + "-" + std::to_string(i);
    if (::rename(path.c_str(), target.c_str()) != 0) return pathError("rename", path, errno);

    // Only the newest copies stay; the time stamps sort as text.
    std::string prefix = baseName(path) + ".broken-";
    std::vector<std::string> copies;
    if (DIR* folder = ::opendir(parentOf(path).c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            if (std::string_view(entry->d_name).starts_with(prefix)) copies.emplace_back(entry->d_name);
        }
        ::closedir(folder);
    }
    std::sort(copies.begin(), copies.end());
    for (size_t i = 0; i + keptBrokenCopies < copies.size(); ++i) (void)removeTree(join(parentOf(path), copies[i]));
    return target;
}

Status removeTree(const std::string& path) { return removeAt(AT_FDCWD, path, path); }

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string join(const std::string& path, const std::string& name) {
    if (path.empty()) return name;
    if (path.back() == '/') return path + name;
    return path + "/" + name;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for its other end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    auto size = keepPlain(fd, path);
    if (!size) return size.error();
    return readOpened(fd, path, *size, limit);
}

Result<std::string> randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    // getentropy exists on Linux and macOS alike; it gives at most 256 bytes a call.
    for (size_t got = 0; got < bytes;) {
        size_t part = std::min<size_t>(bytes - got, 256);
        if (::getentropy(raw.data() + got, part) != 0) return systemError("getentropy", errno);
        got += part;
    }
    return hex(raw);
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
    auto temp = writeTemporary(path, data, mode);
    if (!temp) return temp.error();
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp->c_str());
        return pathError("rename", *temp, code);
    }
    // The rename itself is durable once the folder is flushed.
    syncFolder(parentOf(path));
    return {};
}

Result<bool> writeNew(const std::string& path, std::string_view data, mode_t mode) {
    auto temp = writeTemporary(path, data, mode);
    if (!temp) return temp.error();
    // link, unlike rename, never replaces a file that is already there.
    int code = ::link(temp->c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp->c_str());
    if (code == EEXIST) return false;
    if (code != 0) return pathError("link", path, code);
    syncFolder(parentOf(path));
    return true;
}

int removeStaleTemporaries(const std::string& dir, long maxAgeSeconds) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return 0;
    int removed = 0;
    std::time_t now = std::time(nullptr);
    while (dirent* entry = ::readdir(folder)) {
        if (!isTemporaryName(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || now - st.st_mtime < maxAgeSeconds) continue;
        if (::unlinkat(::dirfd(folder), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(folder);
    return removed;
}

FolderLock::FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

Status appendLine(const std::string& path, std::string_view line, mode_t mode) {
    auto opened = openPlain(path, O_WRONLY | O_APPEND | O_CREAT, mode);
    if (!opened) return opened.error();
    int fd = *opened;
    // One write per line so that lines of concurrent writers never interleave.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    int code = errno;
    ::close(fd);
    if (n < 0) return pathError("write", path, code);
    if (static_cast<size_t>(n) != line.size()) return pathError("write", path, EIO);
    return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return pathError("mkdir", path, ENOENT);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, ENOTDIR);
    }
    std::string parent = parentOf(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto made = makeDirs(parent, mode); !made) return made;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
    return {};
}

}  // namespace vellik
