// The signal watch behind interrupted(): the handlers only write one byte to
// a pipe; a thread reads it and fires the stop signal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "common/interrupt.h"

namespace vellik {

namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the innermost watch's pipe; -1 when none is held.
std::atomic<int> signalPipe{-1};

void onSignal(int) {
    int fd = signalPipe.load();
    if (fd < 0) return;
    int saved = errno;
    char signalled = 's';
    (void)!::write(fd, &signalled, 1);
    errno = saved;
}

}  // namespace

struct Interrupt::Watch {
    int fds[2] = {-1, -1};
    int previousPipe = -1;
    struct sigaction previous[3] = {};
    std::thread reader;
};

Interrupt::Interrupt(Stop stop, std::unique_ptr<Watch> watch) : stop_(std::move(stop)), watch_(std::move(watch)) {}

Interrupt::Interrupt(Interrupt&& other) noexcept = default;

Interrupt& Interrupt::operator=(Interrupt&& other) noexcept {
    if (this != &other) {
        release();
        stop_ = std::move(other.stop_);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

Interrupt::~Interrupt() { release(); }

void Interrupt::release() {
    if (!watch_) return;
    Watch& w = *watch_;
    if (w.fds[1] >= 0) {
        for (size_t i = 0; i < std::size(watchedSignals); ++i) ::sigaction(watchedSignals[i], &w.previous[i], nullptr);
        signalPipe.store(w.previousPipe);
        char quit = 'q';
        (void)!::write(w.fds[1], &quit, 1);
    }
    if (w.reader.joinable()) w.reader.join();
    for (int fd : w.fds) {
        if (fd >= 0) ::close(fd);
    }
    watch_.reset();
}

Interrupt interrupted() {
    Stop stop;
    auto watch = std::make_unique<Interrupt::Watch>();
    // Without a pipe the signals keep their usual effect: the process ends.
    if (::pipe(watch->fds) != 0) return Interrupt(stop, nullptr);
    for (int fd : watch->fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    watch->reader = std::thread([fd = watch->fds[0], stop] {
        for (;;) {
            char got = 0;
            ssize_t n = ::read(fd, &got, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || got == 'q') return;
            stop.fire();
        }
    });

    watch->previousPipe = signalPipe.exchange(watch->fds[1]);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(watchedSignals); ++i) ::sigaction(watchedSignals[i], &action, &watch->previous[i]);
    return Interrupt(stop, std::move(watch));
}

}  // namespace vellik
