// The uploader's service as a real process for tests: the built program with
// "run" under a temporary HOME, stopped by a signal, its log read back from
// the state folder.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "support/support.h"

namespace vellik::testing {

class RunningDaemon {
public:
    // home is the HOME of the process; its state folder is home/.config/orvane-vellik.
    explicit RunningDaemon(std::string home) : home_(std::move(home)) {}

    std::string stateDir() const { return home_ + "/.config/orvane-vellik"; }
    std::string logPath() const { return stateDir() + "/uploader.log"; }
    // Standard error of the process, which also receives every log line.
    std::string errPath() const { return home_ + "/daemon.err"; }

    // Starts the program with args after "run"; env entries are set or replaced.
    void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        ProcessOptions options;
        options.unset = {"XPC_SERVICE_NAME", "ORVANE_VELLIK_AGENT"};
        // The test's fakes in home/bin, never the host's desktop programs.
        options.env = {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"PATH", hermeticPath(home_ + "/bin")}};
        for (const auto& [k, v] : env) options.env[k] = v;
        std::vector<std::string> argv{programPath(), "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        ::mkdir(home_.c_str(), 0700);
        process_ = ChildProcess(argv, options, errPath());
        ended_ = false;
    }

    // Started and not yet stopped or waited for by the test (it may have ended by itself).
    bool running() const { return process_.pid() > 0 && !ended_; }
    pid_t pid() const { return process_.pid(); }

    // Sends sig and waits for the exit: the exit status, 128 + a signal that
    // ended it, or -1 when it did not end within timeout.
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return ended(process_.stop(sig, timeout));
    }

    // Waits for the exit of a program that ends by itself ("run --once"), as stop does.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return ended(process_.wait(timeout)); }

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
    int ended(int status) {
        if (status >= 0) ended_ = true;
        return status;
    }

    std::string home_;
    ChildProcess process_;
    bool ended_ = false;
};

}  // namespace vellik::testing
