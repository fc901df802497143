/*
 * Implements the test helpers: temporary folders that remove themselves, small file utilities, and
 * two ways to run a program. runProcess forks, wires the child's standard input, output and error,
 * drains both pipes at the same time and reaps the child, optionally sending SIGTERM after a
 * delay. ChildProcess leaves the program running and polls its status with waitpid. hermeticPath
 * builds a PATH from a per-process folder of links to system tools, made once and removed at exit.
 * The remaining functions check state folders, probe the local API port and set or restore
 * environment variables.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/json.h"
#include "state/settings.h"
#include "state/state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vellik::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
    // mkdtemp replaces the XXXXXX in place and creates a uniquely named folder with owner-only
    // permissions.
    std::string pattern = (fs::temp_directory_path() / "vellik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Folders left without write permission by a test would stop the removal.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that chmod never follows a link out of the sandbox; errors
        // collect in ec and are ignored, so the destructor does not throw.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
}

std::string Sandbox::write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    // Parent folders are created first, so a name like "assets/addon.zip" works in a fresh
    // sandbox.
    fs::create_directories(fs::path(full).parent_path());
    writeText(full, content);
    return full;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat is used, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder gives an empty list; the names are sorted so callers see a
    // stable order.
    for (auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void setAge(const std::string& path, double seconds) {
    auto when = std::chrono::system_clock::now() - std::chrono::duration<double>(seconds);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    struct timeval times[2];
    // Both access and modification time are set. Microseconds split into seconds and a remainder:
    // 5250000 µs becomes tv_sec 5 and tv_usec 250000.
    times[0].tv_sec = times[1].tv_sec = us / 1000000;
    times[0].tv_usec = times[1].tv_usec = us % 1000000;
    if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("utimes " + path);
}

void fakeProgram(const std::string& dir, const std::string& name, const std::string& script) {
    fs::create_directories(dir);
    std::string full = dir + "/" + name;
    // The #!/bin/sh line lets execvp run the script directly once mode 0755 makes it executable.
    writeText(full, "#!/bin/sh\n" + script + "\n");
    ::chmod(full.c_str(), 0755);
}


namespace {

// The programs a test may only ever meet as fakes.
const std::set<std::string> desktopPrograms = {
    "zenity", "kdialog", "xdg-open", "gio", "gnome-open", "kde-open", "kde-open5", "sensible-browser",
    "x-www-browser", "www-browser", "chromium", "firefox", "systemctl", "loginctl", "hostnamectl",
    "notify-send", "open", "osascript", "launchctl", "scutil"};

// One folder per test process with links to every ordinary tool, made once.
// Its name is never freed: the removal at exit runs after static destructors.
const std::string& ordinaryTools() {
    // A function-local static, so the folder is built once even when the first calls come from
    // several threads.
    static const std::string* dir = [] {
        std::string made = (fs::temp_directory_path() / ("vellik-tools-" + std::to_string(::getpid()))).string();
        // A folder left under the same pid by an earlier process is cleared first.
        fs::remove_all(made);
        fs::create_directories(made);
        // Folders are walked in PATH order; create_symlink reports an existing name through ec, so
        // the earlier link stays.
        for (const char* from : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(from, ec)) {
                std::string name = entry.path().filename().string();
                if (desktopPrograms.count(name)) continue;
                fs::create_symlink(entry.path(), made + "/" + name, ec);  // the first folder on PATH wins
            }
        }
        // The creating pid is captured because a forked child inherits atexit registrations.
        static const pid_t maker = ::getpid();
        std::atexit([] {
            if (::getpid() == maker) fs::remove_all(ordinaryTools());  // not from a forked child
        });
        return new std::string(made);
    }();
    return *dir;
}

// Reads until end of file and retries on EINTR; any other read error ends the loop with what has
// been collected.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// dir comes first so that fakes shadow linked tools of the same name.
std::string hermeticPath(const std::string& dir) { return dir + ":" + ordinaryTools(); }

namespace {

// Reads the inode flags, changes only FS_IMMUTABLE_FL and writes them back; returns false if the
// open or either ioctl fails.
bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

Immutable::Immutable(std::string path) : path_(std::move(path)) { held_ = setImmutable(path_, true); }

Immutable::~Immutable() { release(); }

void Immutable::release() {
    // held_ stays true if clearing fails, so the destructor tries again.
    if (held_) held_ = !setImmutable(path_, false);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int master = -1, slave = -1;
    // With stdinTerminal the child's input is a pseudo-terminal slave, so the program sees a
    // terminal; the master stays open until the child is reaped.
    if (options.stdinTerminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty");
    }

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (options.stdinTerminal) {
            ::dup2(slave, 0);
        } else {
            std::string in = options.stdinPath.value_or("/dev/null");
            int fd = ::open(in.c_str(), O_RDONLY);
            if (fd >= 0) ::dup2(fd, 0);
        }
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        for (auto& name : options.unset) ::unsetenv(name.c_str());
        for (auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        // Exit codes 126 for a bad working folder and 127 for a failed exec follow the shell's
        // convention.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Closing the parent's write ends lets the drains see end of file once the child closes its
    // copies.
    if (slave >= 0) ::close(slave);

    ProcessResult result;
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    std::thread stopper;
    if (options.stopAfter) {
        // Signalled only before the child is reaped, so its pid is still its own.
        stopper = std::thread([&] {
            std::unique_lock lock(mu);
            // Waits up to stopAfter for done; if both outputs are not yet drained by then, the
            // child gets SIGTERM.
            if (!ended.wait_for(lock, *options.stopAfter, [&] { return done; })) ::kill(pid, SIGTERM);
        });
    }
    // Error is drained on its own thread while this one drains output, so a child that fills
    // either pipe is never left blocked.
    std::thread errReader([&] { result.err = drain(errPipe[0]); });
    result.out = drain(outPipe[0]);
    errReader.join();
    if (stopper.joinable()) {
        {
            std::lock_guard lock(mu);
            // done is set under the lock and then notified, so the stopper wakes at once instead
            // of waiting out its delay.
            done = true;
        }
        ended.notify_all();
        stopper.join();
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (master >= 0) ::close(master);
    // A child ended by a signal reports 128 + its number, e.g. 143 after SIGTERM (15).
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// No pipes here: output goes to a file or the null device, so nothing needs draining while the
// program runs.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                           const std::string& output) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        for (const auto& name : options.unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        int out = output.empty() ? ::open("/dev/null", O_WRONLY) : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The moved-from object gets pid -1, so its destructor neither kills nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The current child, if still running, is killed and reaped before this object takes over
        // the other's.
        this->~ChildProcess();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, -1);
    }
    return *this;
}

bool ChildProcess::running() {
    // Once status_ is recorded, waitpid is not called again, because after reaping the pid may
    // belong to another process.
    if (pid_ <= 0 || status_ >= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Polls running() every 2 ms; returns -1 on timeout or when nothing was started, and otherwise the
// cached status.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
    if (running()) ::kill(pid_, sig);
    return wait(timeout);
}

// The caller owns the returned socket and must close it.
int connectLocalApi() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(47930);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    ::close(fd);
    return -1;
}

bool localApiListens() {
    int fd = connectLocalApi();
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// pred is checked before any sleep, so a condition that already holds returns true even with a
// zero timeout; otherwise it is rechecked every 10 ms.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void expectStateReadable(const std::string& dir, const std::string& when) {
    for (const auto& name : listDir(dir)) {
        std::string text = readText(dir + "/" + name);
        if (name.ends_with(".json")) {
            EXPECT_TRUE(parseJSON(text)) << name << " " << when << ": " << text;
        } else if (name.ends_with(".jsonl")) {
            // Append-only: each line whole, written by one write.
            for (size_t start = 0; start < text.size();) {
                // Every line must end in a newline: "{}\n{}" passes its first line and then
                // reports the second as partial.
                size_t end = text.find('\n', start);
                if (end == std::string::npos) {
                    ADD_FAILURE() << name << " ends in a partial line " << when;
                    break;
                }
                EXPECT_TRUE(parseJSON(text.substr(start, end - start))) << name << " " << when;
                start = end + 1;
            }
        }
    }
    // Besides each file parsing, the folder as a whole must open.
    auto state = openStateAt(dir);
    EXPECT_TRUE(state) << when << ": " << state.error().message;
}

void expectSaveRecorded(const std::string& dir, const std::string& savePath, const std::string& key) {
    auto state = openStateAt(dir);
    // ASSERT_ returns from the function when state, saves or history are missing, so later lines
    // never dereference them.
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->ledger.saves);
    EXPECT_EQ(state->ledger.key, digest(key));
    EXPECT_TRUE(state->ledger.saves->contains(digest(savePath)));
    auto sends = readSends(*state);
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.front().save, digest(savePath));
    EXPECT_TRUE(sends.front().result == "accepted" || sends.front().result == "duplicate") << sends.front().result;
}

std::string corpusDir() {
    std::error_code ec;
    if (fs::is_directory(VELLIK_CORPUS_DIR, ec)) return fs::canonical(VELLIK_CORPUS_DIR, ec).string();
    return "";
}

std::string programPath() { return VELLIK_PROGRAM; }

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // The old value is saved before the change, so the destructor can restore it, or unset the
    // variable if it had none.
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace vellik::testing
