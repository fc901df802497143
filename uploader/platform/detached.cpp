#include "platform/detached.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellik::platform {

namespace {

// Between fork and exec only async-signal-safe calls: the process that
// forks may have other threads.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, int report) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    ::execv(path, argv);
    int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The exec's failure comes back through a pipe that closes on success.
    int report[2];
    if (closingPipe(report) != 0) return systemError("pipe", errno);
    pid_t first = ::fork();
    if (first < 0) {
        int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return systemError("fork", code);
    }
    if (first == 0) {
        // A new session, then a second fork so that nobody has to reap the program.
        ::close(report[0]);
        ::setsid();
        pid_t second = ::fork();
        if (second < 0) {
            int code = errno;
            (void)!::write(report[1], &code, sizeof code);
            ::_exit(1);
        }
        if (second > 0) ::_exit(0);
        becomeProgram(argv[0], argv.data(), report[1]);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof code) return pathError("start", program, code);
    return {};
}

Status startBriefly(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    auto pid = spawnProgram(argv, -1, true);
    if (!pid) return pid.error();
    auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(*pid, &status, WNOHANG);
        if (got == *pid) break;
        if (got < 0 && errno != EINTR) return systemError("wait " + argv[0], errno);
        if (std::chrono::steady_clock::now() >= until) {
            // Still running: it has taken the address; its end is no concern
            // of the caller's, only its reaping.
            std::thread([child = *pid] {
                while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(status)) return makeError(argv[0] + ": signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) == 127) return makeError(argv[0] + ": not found");
    if (WEXITSTATUS(status) != 0) return makeError(argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
    return {};
}

}  // namespace vellik::platform
