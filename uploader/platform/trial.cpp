/*
 * Runs a program on trial under a time limit. posix_spawn starts it in a process group of its own,
 * with input and standard error on the null device and output into a pipe. The output is read
 * until it ends or the deadline passes. The group is then killed and the child reaped: a late run
 * or a signal is an error, any other end gives the exit status and output.
 */
#include "platform/trial.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

extern char** environ;

namespace vellik::platform {

Result<TrialRun> tryProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            size_t outputLimit) {
    if (argv.empty()) return makeError("no program");
    // Both ends close on exec, so the child keeps only the write end duplicated onto descriptor 1.
    int out[2];
    if (closingPipe(out) != 0) return systemError("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) reaches what it
    // starts.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes args[0] as a path; it is not looked up on PATH.
    int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    // The write end is already closed here, so read sees end of file once the child and its group
    // close theirs.
    if (spawned != 0) {
        ::close(out[0]);
        return systemError("exec", spawned);
    }

    // Read until the output ends or the time is up; what the program leaves
    // running in its group is ended with it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool late = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // After a timeout, left is 0 or below on the next turn, which sets late.
        if (ready <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past outputLimit is read and dropped so the pipe keeps draining: with a limit of
        // 10, 6 kept and 4096 read, 4 are appended.
        if (output.size() < outputLimit) output.append(buf, std::min(static_cast<size_t>(n), outputLimit - output.size()));
    }
    ::close(out[0]);

    int status = 0;
    if (late) ::kill(-pid, SIGKILL);
    for (;;) {
        // WNOHANG with a 10 ms sleep lets the deadline still be checked while waiting.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return systemError("wait", errno);
        }
        // Closed its output but still runs: it gets what is left of the time.
        if (!late && std::chrono::steady_clock::now() >= deadline) {
            late = true;
            ::kill(-pid, SIGKILL);
        }
        ::usleep(10000);
    }
    ::kill(-pid, SIGKILL);   // whatever it left running in its group
    // Whole seconds only: a limit of 1500 ms reads as 1 s.
    if (late) return makeError("no answer within " + std::to_string(limit.count() / 1000) + " s");
    if (WIFSIGNALED(status)) return makeError("ended by signal " + std::to_string(WTERMSIG(status)));
    return TrialRun{WEXITSTATUS(status), std::move(output)};
}

}  // namespace vellik::platform
