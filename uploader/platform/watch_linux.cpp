// Linux watching: a fresh inotify instance for every wait, so that events of
// an earlier list never end a later wait, and one eventfd for the user event,
// which keeps a trigger made between two waits.
#include "platform/watch.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vellik::platform {

struct Watcher {
    std::mutex mu;
    int event = -1;

    ~Watcher() {
        if (event >= 0) ::close(event);
    }
};

namespace {

constexpr uint32_t watchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;

// Open failures of this kind skip the target, as a missing one does.
bool skippable(int code) {
    return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM || code == ELOOP ||
           code == ENAMETOOLONG;
}

// A folder reports writes and attribute changes of its entries with their
// names; those are changes of the entries, not of the folder.
bool counts(const inotify_event& e) {
    if (e.mask & (IN_Q_OVERFLOW | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
    if (e.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) return true;
    if (e.mask & (IN_MODIFY | IN_ATTRIB)) return e.len == 0;
    return false;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::shared_ptr<Watcher>> newWatcher() {
    auto watcher = std::make_shared<Watcher>();
    watcher->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watcher->event < 0) return systemError("eventfd", errno);
    return watcher;
}

Status wait(Watcher& watcher, const std::vector<std::string>& targets, const std::function<void()>& armed,
            const std::function<bool(const std::string& path)>& ignored) {
    int event;
    {
        std::lock_guard lock(watcher.mu);
        event = watcher.event;
    }
    if (event < 0) return systemError("wait", EBADF);

    Fd queue{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (queue.fd < 0) return systemError("inotify_init1", errno);
    // A target met twice (the same folder under two names) keeps its first name.
    std::map<int, const std::string*> watched;
    for (const auto& target : targets) {
        int wd = ::inotify_add_watch(queue.fd, target.c_str(), watchMask);
        if (wd >= 0) {
            watched.emplace(wd, &target);
            continue;
        }
        if (!skippable(errno)) return pathError("inotify_add_watch", target, errno);
    }
    // Whether a counted change may still be passed over.
    auto passed = [&](const inotify_event& e) {
        if (!ignored || e.wd < 0 || (e.mask & (IN_Q_OVERFLOW | IN_IGNORED))) return false;
        auto target = watched.find(e.wd);
        if (target == watched.end()) return false;
        const std::string& path = *target->second;
        if (e.len == 0) return ignored(path);
        std::string name(e.name, ::strnlen(e.name, e.len));
        return ignored(!path.empty() && path.back() == '/' ? path + name : path + "/" + name);
    };
    armed();

    pollfd fds[2] = {{queue.fd, POLLIN, 0}, {event, POLLIN, 0}};
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return systemError("poll", errno);
        }
        if (fds[1].revents) {
            uint64_t count;
            // Clears the trigger; a failed read only means another wait took it.
            [[maybe_unused]] auto n = ::read(event, &count, sizeof count);
            return {};
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) return systemError("poll", EIO);
        ssize_t n = ::read(queue.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return systemError("read", errno);
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (counts(*e) && !passed(*e)) return {};
            at += sizeof(inotify_event) + e->len;
        }
    }
}

void wake(Watcher& watcher) {
    std::lock_guard lock(watcher.mu);
    if (watcher.event < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(watcher.event, &one, sizeof one);
}

void close(Watcher& watcher) {
    std::lock_guard lock(watcher.mu);
    if (watcher.event >= 0) ::close(watcher.event);
    watcher.event = -1;
}

}  // namespace vellik::platform
