#include "installation/dir.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "platform/exchange.h"

namespace vellik {

namespace {

// Anything at path, a dangling link included.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, in byte order.
Result<std::vector<std::string>> entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return pathError("open", dir, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int code = errno;
    ::closedir(d);
    if (code != 0) return pathError("readdirent", dir, code);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies a regular file with its own mode, or with mode when one is given.
Status copyFile(const std::string& source, const std::string& dest, std::optional<mode_t> mode = std::nullopt) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return pathError("open", source, errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int code = errno;
        ::close(in);
        return pathError("stat", source, code);
    }
    Status result = copyInto(dest, mode.value_or(st.st_mode), [&](char* buffer, size_t size) -> Result<size_t> {
        for (;;) {
            ssize_t n = ::read(in, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return pathError("read", source, errno);
        }
    });
    ::close(in);
    return result;
}

// One entry of the walk; source is an entry found in its folder (not followed).
Status copyEntry(const std::string& source, const std::string& dest, bool root) {
    struct stat st {};
    // The root was looked up through links already; below it a link is copied as a link.
    int looked = root ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
    if (looked != 0) return pathError(root ? "stat" : "lstat", source, errno);

    if (S_ISDIR(st.st_mode)) {
        if (auto made = makeTreeFolder(dest); !made) return made;
        auto names = entries(source);
        if (!names) return names.error();
        for (const auto& name : *names) {
            if (auto copied = copyEntry(join(source, name), join(dest, name), false); !copied) return copied;
        }
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
            if (n < 0) return pathError("readlink", source, errno);
            if (static_cast<size_t>(n) < text.size()) {
                text.resize(static_cast<size_t>(n));
                break;
            }
            text.resize(text.size() * 2);  // the link changed since its lookup
        }
        if (::symlink(text.c_str(), dest.c_str()) != 0) return pathError("symlink", dest, errno);
        return {};
    }
    if (S_ISREG(st.st_mode)) return copyFile(source, dest);
    return pathError("CopyFS", source, EINVAL);
}

}  // namespace

Status removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return pathError("remove", path, ec.value());
    return {};
}

Result<std::string> swapIn(const std::string& fresh, const std::string& target) {
    std::string old = target + ".old";
    if (auto removed = removeAll(old); !removed) return removed.error();
    // In one step where the system offers it: the live name always names a
    // whole copy, the new one or the previous one.
    Status exchanged = exists(target) ? platform::exchangePaths(fresh, target)
                                      : Status(makeError(platform::errExchangeUnsupported));
    if (exchanged) {
        // The previous copy now sits under the building name.
        if (::rename(fresh.c_str(), old.c_str()) == 0) return old;
        Error failed = pathError("rename", fresh, errno);
        (void)platform::exchangePaths(fresh, target);   // best effort: the previous copy back
        return failed;
    }
    if (!is(exchanged.error(), platform::errExchangeUnsupported)) return exchanged.error();
    if (::rename(target.c_str(), old.c_str()) != 0 && errno != ENOENT) return pathError("rename", target, errno);
    if (::rename(fresh.c_str(), target.c_str()) == 0) return old;
    Error failed = pathError("rename", fresh, errno);
    ::rename(old.c_str(), target.c_str());  // best effort: the previous copy back under its own name
    return failed;
}

Status restore(const std::string& old, const std::string& target) {
    // Swapped back in one step where possible, so that the live name is never empty.
    if (exists(target)) {
        Status exchanged = platform::exchangePaths(old, target);
        if (exchanged) return removeAll(old);
        if (!is(exchanged.error(), platform::errExchangeUnsupported)) return exchanged;
    }
    if (auto removed = removeAll(target); !removed) return removed;
    if (::rename(old.c_str(), target.c_str()) != 0) return pathError("rename", old, errno);
    return {};
}

Result<bool> repairReplacement(const std::string& target, bool keepOld) {
    std::string old = target + ".old";
    bool restored = false;
    if (!exists(target) && exists(old)) {
        if (::rename(old.c_str(), target.c_str()) != 0) return pathError("rename", old, errno);
        restored = true;
    }
    if (auto removed = removeAll(target + ".new"); !removed) return removed.error();
    if (!keepOld && exists(target)) {
        if (auto removed = removeAll(old); !removed) return removed.error();
    }
    return restored;
}

Status replace(const std::string& source, const std::string& target) {
    std::string fresh = target + ".new";
    // Both steps run even when the first fails, so that both causes are told.
    Status removed = removeAll(fresh);
    Status copied = copyTree(source, fresh);
    if (!removed || !copied) {
        if (removed) return copied;
        if (copied) return removed;
        return wrap(removed.error().message + "\n" + copied.error().message, removed.error());
    }
    auto old = swapIn(fresh, target);
    if (!old) return old.error();
    (void)removeAll(*old);  // a leftover is removed by the next replacement
    return {};
}

Status copyTree(const std::string& source, const std::string& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return pathError("stat", source, errno);
    if (S_ISDIR(st.st_mode)) return copyEntry(source, target, true);
    // A single file is a program: executable whatever its source said.
    return copyFile(source, target, 0755);
}

Status makeTreeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return pathError("mkdir", path, ec.value());
    // create_directories makes folders with 0777 before the mask, as wanted.
    return {};
}

Status copyInto(const std::string& path, mode_t mode, const std::function<Result<size_t>(char*, size_t)>& read) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode & 0777) | 0666);
    if (fd < 0) return pathError("open", path, errno);
    char buffer[65536];
    for (;;) {
        auto n = read(buffer, sizeof buffer);
        Status failed;
        if (!n) {
            failed = n.error();
        } else if (*n == 0) {
            break;
        } else {
            failed = writeAll(fd, std::string_view(buffer, *n), path);
        }
        if (!failed) {
            ::close(fd);
            const Error& cause = failed.error();
            Error err = pathError("Copy", path, cause.code != 0 ? cause.code : EIO);
            err.message = "Copy " + path + ": " + cause.message;
            err.cause = std::make_shared<const Error>(cause);
            return err;
        }
    }
    if (::close(fd) != 0) return pathError("close", path, errno);
    return {};
}

}  // namespace vellik
