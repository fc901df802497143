// The uploader's service as a real process for tests: the built program with
// "run" under a temporary HOME, stopped by a signal, its log read back from
// the state folder.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace vellik::testing {

class RunningDaemon {
public:
    // home is the HOME of the process; its state folder is home/.config/orvane-vellik.
    explicit RunningDaemon(std::string home) : home_(std::move(home)) {}
    ~RunningDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningDaemon(const RunningDaemon&) = delete;
    RunningDaemon& operator=(const RunningDaemon&) = delete;

    std::string stateDir() const { return home_ + "/.config/orvane-vellik"; }
    std::string logPath() const { return stateDir() + "/uploader.log"; }
    // Standard error of the process, which also receives every log line.
    std::string errPath() const { return home_ + "/daemon.err"; }

    // Starts the program with args after "run"; env entries are set or replaced.
    void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("XPC_SERVICE_NAME");
        vars["HOME"] = home_;
        vars["XDG_CONFIG_HOME"] = home_ + "/.config";
        for (const auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> envText, argv{programPath(), "run"};
        for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envText) e.push_back(s.data());
        e.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::mkdir(home_.c_str(), 0700);
        posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int failed = posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) pid_ = -1;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends sig and waits for the exit: the exit status, 128 + a signal that
    // ended it, or -1 when it did not end within timeout.
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        return wait(timeout);
    }

    // Waits for the exit of a program that ends by itself ("run --once"), as stop does.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (pid_ <= 0) return -1;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string log() const { return exists(logPath()) ? readText(logPath()) : std::string(); }
    std::string err() const { return exists(errPath()) ? readText(errPath()) : std::string(); }

    // Log lines that contain fragment.
    int count(const std::string& fragment) const {
        std::string text = log();
        int n = 0;
        for (size_t at = 0; (at = text.find(fragment, at)) != std::string::npos; at += fragment.size()) ++n;
        return n;
    }

    // Waits until the log holds at least n lines with fragment.
    bool waitCount(const std::string& fragment, int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitFor([&] { return count(fragment) >= n; }, timeout);
    }

private:
    std::string home_;
    pid_t pid_ = -1;
};

}  // namespace vellik::testing
