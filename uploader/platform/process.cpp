#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace vellik::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a program's answer may hold; a dialog prints a line or two.
constexpr size_t maxOutput = 1 << 20;
// After the program itself has ended, what is still in the pipe is read for
// at most this long: a child it left behind may hold the pipe for hours.
constexpr auto drainLimit = 200ms;

// What is kept of a program's standard error: its last lines are what tell.
constexpr size_t maxErrors = 64 << 10;
// What of its last line goes into a message.
constexpr size_t maxDetail = 300;

// Reads the program's output and standard error until both end or, once the
// program itself has exited, until both pipes are momentarily empty or the
// drain time is up. Returns the program's wait status.
int collect(pid_t pid, int fd, int errFd, std::string& output, std::string& errors) {
    int status = 0;
    bool exited = false;
    auto drainUntil = Clock::time_point::max();
    char buf[4096];
    pollfd pipes[2] = {{fd, POLLIN, 0}, {errFd, POLLIN, 0}};
    for (;;) {
        if (!exited) {
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR)) {
                exited = true;
                drainUntil = Clock::now() + drainLimit;
            }
        }
        // Both ended: whatever the program does now, it says nothing more.
        if (pipes[0].fd < 0 && pipes[1].fd < 0) break;
        int wait = 50;
        if (exited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - Clock::now()).count();
            if (left <= 0) break;
            wait = static_cast<int>(std::min<long long>(left, 50));
        }
        int ready = ::poll(pipes, 2, wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // Nothing more came after the program's end: its answer is whole.
            if (exited) break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
            ssize_t n = ::read(pipes[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                pipes[i].fd = -1;  // ended: poll leaves it alone
                continue;
            }
            if (i == 0) {
                size_t room = maxOutput - std::min(maxOutput, output.size());
                output.append(buf, std::min(room, static_cast<size_t>(n)));
            } else {
                errors.append(buf, static_cast<size_t>(n));
                if (errors.size() > maxErrors) errors.erase(0, errors.size() - maxErrors);
            }
        }
    }
    while (!exited) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    return status;
}

// The last non-empty line of text, with control bytes as spaces, cut at a
// character's start.
std::string lastLine(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    size_t end = text.find_last_not_of(space);
    if (end == std::string_view::npos) return "";
    size_t start = text.find_last_of('\n', end);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string line(text.substr(start, end + 1 - start));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    line.erase(0, line.find_first_not_of(' '));
    if (line.size() > maxDetail) {
        size_t cut = maxDetail;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut) + "...";
    }
    return line;
}

}  // namespace

int closingPipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

Result<pid_t> spawnProgram(const std::vector<std::string>& argv, int output, bool ownSession, int errors) {
    if (argv.empty()) return makeError("no program");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (errors >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errors, 2);
    } else if (ownSession) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Only the three standard streams reach the program.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (ownSession) flags |= POSIX_SPAWN_SETSID;

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The service blocks its stop signals in every thread and ignores some;
    // the programs it runs must still end on them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return systemError("exec " + argv[0], spawned);
    return pid;
}

Result<ProgramRun> runProgramStatus(const std::vector<std::string>& argv) {
    if (argv.empty()) return makeError("no program");
    int out[2], err[2];
    if (closingPipe(out) != 0) return systemError("pipe", errno);
    if (closingPipe(err) != 0) {
        int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        return systemError("pipe", code);
    }
    auto pid = spawnProgram(argv, out[1], false, err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
        ::close(out[0]);
        ::close(err[0]);
        return pid.error();
    }
    ProgramRun run;
    int status = collect(*pid, out[0], err[0], run.output, run.errors);
    ::close(out[0]);
    ::close(err[0]);
    if (status < 0) return systemError("wait " + argv[0], errno);
    if (WIFSIGNALED(status)) return makeError(argv[0] + ": signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) == 127) return makeError(argv[0] + ": not found");
    run.exitStatus = WEXITSTATUS(status);
    return run;
}

Error exitError(const std::string& name, const ProgramRun& run) {
    std::string message = name + ": exit status " + std::to_string(run.exitStatus);
    if (std::string detail = lastLine(run.errors); !detail.empty()) message += ": " + detail;
    return makeError(message);
}

Result<std::string> runProgram(const std::vector<std::string>& argv) {
    auto run = runProgramStatus(argv);
    if (!run) return run.error();
    if (run->exitStatus != 0) return exitError(argv[0], *run);
    return std::move(run->output);
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace vellik::platform
