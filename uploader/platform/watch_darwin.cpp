// macOS watching: one kernel event queue per watcher with user event 1, and
// the targets opened for events only and registered anew for every wait.
#include "platform/watch.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/event.h>
#include <unistd.h>

namespace vellik::platform {

// The mutex guards kq, so that wake and close from other threads never touch a descriptor while it
// is being replaced; kq stays -1 when creation failed or after close.
struct Watcher {
    std::mutex mu;
    int kq = -1;

    ~Watcher() {
        if (kq >= 0) ::close(kq);
    }
};

namespace {

// Holds every target opened for one wait and closes them all when the wait returns, which also
// takes their registrations off the queue.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds) ::close(fd);
    }
};

}  // namespace

Result<std::shared_ptr<Watcher>> newWatcher() {
    auto watcher = std::make_shared<Watcher>();
    watcher->kq = ::kqueue();
    if (watcher->kq < 0) return systemError("kqueue", errno);
    ::fcntl(watcher->kq, F_SETFD, FD_CLOEXEC);
    struct kevent user;
    // EV_CLEAR resets the user event once it is reported, so each wake ends one wait, and a
    // trigger made before a wait stays pending until that wait collects it.
    EV_SET(&user, 1, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (::kevent(watcher->kq, &user, 1, nullptr, 0, nullptr) < 0) {
        // The error is taken before close, which may change errno.
        Error err = systemError("kevent", errno);
        ::close(watcher->kq);
        watcher->kq = -1;
        return err;
    }
    return watcher;
}

Status wait(Watcher& watcher, const std::vector<std::string>& targets, const std::function<void()>& armed,
            const std::function<bool(const std::string& path)>& ignored) {
    int kq;
    {
        std::lock_guard lock(watcher.mu);
        // Only the descriptor is copied under the lock; the wait blocks without it, so wake can
        // still lock and trigger.
        kq = watcher.kq;
    }
    if (kq < 0) return systemError("wait", EBADF);

    Descriptors open;
    std::vector<struct kevent> changes;
    for (const auto& target : targets) {
        int fd = ::open(target.c_str(), O_EVTONLY | O_CLOEXEC);
        if (fd < 0) continue;
        open.fds.push_back(fd);
        struct kevent change;
        // udata names the target, which outlives the wait.
        EV_SET(&change, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR,
               NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE, 0,
               const_cast<std::string*>(&target));
        changes.push_back(change);
    }
    if (!changes.empty()) {
        // All targets are registered in one call, retried when a signal interrupts it.
        while (::kevent(kq, changes.data(), static_cast<int>(changes.size()), nullptr, 0, nullptr) < 0) {
            if (errno != EINTR) return systemError("kevent", errno);
        }
    }
    // Called only after registration, so any change made after armed returns is caught.
    armed();

    struct kevent event;
    for (;;) {
        int n = ::kevent(kq, nullptr, 0, &event, 1, nullptr);
        if (n < 0) {
            if (errno != EINTR) return systemError("kevent", errno);
            continue;
        }
        // The queue names no entry of a folder: only the target itself is asked about.
        if (n > 0 && event.filter == EVFILT_VNODE && ignored && event.udata != nullptr &&
            ignored(*static_cast<const std::string*>(event.udata))) {
            continue;
        }
        return {};
    }
}

void wake(Watcher& watcher) {
    std::lock_guard lock(watcher.mu);
    if (watcher.kq < 0) return;
    struct kevent trigger;
    // The result is not checked: wake reports nothing.
    EV_SET(&trigger, 1, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    ::kevent(watcher.kq, &trigger, 1, nullptr, 0, nullptr);
}

void close(Watcher& watcher) {
    std::lock_guard lock(watcher.mu);
    if (watcher.kq >= 0) ::close(watcher.kq);
    watcher.kq = -1;
}

}  // namespace vellik::platform
