// Helpers for tests: temporary folders, child processes, fake programs,
// waiting on a condition, and the corpus of real files.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vellik::testing {

// A fresh temporary folder, removed with everything in it at the end.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the sandbox, creating its folders.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& content);
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);

// Sets a file's modification time to that many seconds ago (a save the game
// wrote a while back, which the uploader reads at once).
void setAge(const std::string& path, double seconds);

// Places an executable shell script named name in dir.
void fakeProgram(const std::string& dir, const std::string& name, const std::string& script);

// A PATH that finds the fakes in dir first and then the system's ordinary
// tools, but never the host's own desktop programs (dialogs, browser opener,
// service manager, computer name): a test sees the same world whether or not
// they are installed.
std::string hermeticPath(const std::string& dir);

// Holds a file immutable: the kernel refuses to replace, rename, move or
// append to it, root included, as on a state folder that cannot be written.
// Released at the end; held() is false where the file system or the
// process's rights do not allow it.
class Immutable {
public:
    explicit Immutable(std::string path);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool held() const { return held_; }
    void release();

private:
    std::string path_;
    bool held_ = false;
};

struct ProcessResult {
    int status = -1;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> env{};  // set or replaced in the child's environment
    std::vector<std::string> unset{};          // removed from the child's environment
    std::optional<std::string> stdinPath{};    // standard input from this file (default /dev/null)
    bool stdinTerminal = false;                // standard input from a new pseudo-terminal
    std::string cwd{};
    // For programs that serve until stopped: SIGTERM once this much time has passed.
    std::optional<std::chrono::milliseconds> stopAfter{};
};

// Runs a program to its end and collects its outputs.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program running beside the test, for those that serve until stopped.
// Standard input is the null device; standard output and error go to output
// (appended), or to the null device when it is empty. Killed and reaped at
// the end if still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options, const std::string& output = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    pid_t pid() const { return pid_; }
    // Whether it was started and has not been seen to end.
    bool running();
    // The exit status (128 + a signal that ended it) once it has ended
    // within timeout; -1 while it still runs.
    int wait(std::chrono::milliseconds timeout);
    // Sends sig, then waits as wait does.
    int stop(int sig, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A socket connected to the local API address (127.0.0.1:47930), or -1.
int connectLocalApi();
// Whether something listens on the local API address.
bool localApiListens();

// Polls pred until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every file of a state folder that the uploader reads back, checked whole
// (JSON files parse, history files hold whole JSON lines), and the folder
// opens. when names the moment in failure messages.
void expectStateReadable(const std::string& dir, const std::string& when);

// After an undisturbed upload of the save at savePath under key: the ledger
// holds it for that key and the history's newest record is its acceptance.
void expectSaveRecorded(const std::string& dir, const std::string& savePath, const std::string& key);

// The folder of real players' files; empty when it is absent.
std::string corpusDir();

// The built program, for tests that run it as a process.
std::string programPath();

// Sets an environment variable for the test's process and restores it at the end.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vellik::testing
