// The service as players run it: the program with "run" as a process under
// a temporary HOME, a game folder written to while it runs, and the stand-in
// site receiving the uploads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include "discovery/game_folder.h"
#include "state/settings.h"
#include "service/daemon.h"
#include "service/computer.h"
#include "service/tasks.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;
using testing::getApi;

// Another program holding the local API port.
struct HeldPort {
    // The socket is created in the member initializer, so fd is already -1 here if socket()
    // failed. The test's ASSERT_GE on fd then stops it before it assumes the port is held.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    HeldPort() {
        // SO_REUSEADDR lets the bind succeed even while an earlier connection to apiPort lingers
        // in TIME_WAIT, so holding the port does not depend on what ran before.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(apiPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a failed bind or listen the socket is closed and fd becomes -1, which turns a port
        // that was not really held into a test failure.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) release();
    }
    ~HeldPort() { release(); }
    // Setting fd to -1 after closing lets the destructor run after an explicit release without
    // closing the descriptor a second time.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Joins seconds and nanoseconds into milliseconds: tv_sec 12 with tv_nsec 345678901 gives 12345. A
// failed stat leaves st zeroed, which gives 0.
int64_t modifiedMillis(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct Service : ::testing::Test, testing::Computer {
    // The key-b=other pair is why a save sent with key "key-b" shows up under account "other" in
    // the new-key test.
    Service() : Computer({"--key", "key-a=player", "--key", "key-b=other"}) {}
    void TearDown() override {
        // A test that ends with the service still running also checks that the service shuts down
        // with status 0.
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }
    void start(const std::map<std::string, std::string>& env = {}) {
        daemon.start({"--wow", root, "--endpoint", site.endpoint()}, env);
        // The condition also passes on a logged "listen result=failed", so a test whose port is
        // taken elsewhere still gets past start.
        ASSERT_TRUE(testing::waitFor(testing::localApiListens, 10s) || daemon.count("listen result=failed") > 0);
    }
    std::string writeSave(const std::string& account, const std::string& text, bool aged = false) const {
        return Computer::writeSave(account, text, aged);
    }
    // Replaces a state file by rename, as another uploader process does.
    void replaceStateFile(const std::string& name, const std::string& text) {
        // The text is written to a .tmp file and renamed over the target, so a reader sees either
        // the old file or the new one, never a partly written one.
        std::string path = daemon.stateDir() + "/" + name;
        testing::writeText(path + ".tmp", text);
        fs::rename(path + ".tmp", path);
    }
    std::string lastUploadBody() {
        auto all = site.uploads();
        // With no uploads yet this returns an empty string, so the find() checks fail plainly
        // instead of reading past an empty list.
        return all.empty() ? "" : site.uploadBody(all.back());
    }
};

TEST_F(Service, ASaveIsSentOnceSoonAfterItIsStill) {
    link("key-a");
    start();
    // Waiting for the first empty pass makes sure the save appears after the initial scan, so the
    // delay measures a change seen while the service runs.
    ASSERT_TRUE(daemon.waitCount(" pass saves=0", 1));
    std::string path = writeSave("ALPHA", "QuillmereDB = {[\"level\"] = 80}\n");
    int64_t written = modifiedMillis(path);
    ASSERT_TRUE(waitUploads(1));
    // Both values are compared as milliseconds. For example, a file written at 1000 and received
    // at 7200 gives 6200, which lies inside the expected range of 5000 up to but not including
    // 15000.
    int64_t delay = site.uploads()[0]["at"].get<int64_t>() - written;
    std::printf("measured delay from the save's last write to its upload: %lld ms\n", static_cast<long long>(delay));
    EXPECT_GE(delay, 5000) << "read only once still for 5 seconds";
    EXPECT_LT(delay, 15000);
    EXPECT_NE(lastUploadBody().find("\"level\":80"), std::string::npos);
    // This leaves time for the wake-ups that follow the upload, which must not send the same save
    // again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(site.uploads().size(), 1u) << "the follow-up wake-ups send nothing again";
}

// The nice value (field 19 of a task's stat) and I/O priority of every
// thread of a process; nothing for a thread that ended meanwhile.
struct TaskPriority {
    long nice = 0;
    long io = 0;
};
std::vector<TaskPriority> taskPriorities(pid_t pid) {
    std::vector<TaskPriority> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string stat = testing::readText(task.path().string() + "/stat");
        // The name inside the parentheses may itself hold spaces or ')', so parsing starts after
        // the last ')'. The +2 skips the ')' and the space after it.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // After the name: state is field 3, nice field 19.
        for (int i = 3; i <= 19 && (fields >> field); ++i) {}
        const long tid = std::stol(task.path().filename().string());
        // In ioprio_get, the value 1 selects a single process or thread by id, so each thread's
        // own I/O priority is read.
        out.push_back({std::stol(field), ::syscall(SYS_ioprio_get, 1, tid)});
    }
    return out;
}

// The service runs below the player's programs, every thread of it: the
// processor and the disk serve the game first.
TEST_F(Service, EveryThreadRunsBelowThePlayersPrograms) {
    link("key-a");
    writeSave("ALPHA", "QuillmereDB = {}\n", true);
    start();
    ASSERT_TRUE(waitUploads(1));
    // The test's own niceness is used only in the failure message. The service is expected at 10
    // no matter what it inherits.
    const long ours = ::getpriority(PRIO_PROCESS, 0);
    const auto tasks = taskPriorities(daemon.pid());
    // More than one task shows that the check covers worker threads and not only the main thread.
    ASSERT_GT(tasks.size(), 1u) << "the service's threads";
    for (const auto& task : tasks) {
        EXPECT_EQ(task.nice, 10) << "this test runs at niceness " << ours;
        // 2 << 13 | 7 is 16384 + 7 = 16391.
        EXPECT_EQ(task.io, 2 << 13 | 7) << "best effort, lowest level";
    }
}

TEST_F(Service, ABurstOfWritesDuringAPassCostsAtMostOneMorePass) {
    link("key-a");
    start();
    ASSERT_TRUE(daemon.waitCount(" pass saves=0", 1));
    writeSave("ALPHA", "A = 0\n");
    // The pass has started and waits for the file to be still.
    std::this_thread::sleep_for(1s);
    // Thirty rewrites about 20 ms apart take roughly 0.6 s, and each one keeps the file from being
    // still. Only the last content, "A = 30", should be uploaded.
    for (int i = 1; i <= 30; ++i) {
        writeSave("ALPHA", "A = " + std::to_string(i) + "\n");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waitUploads(1));
    std::this_thread::sleep_for(2s);
    // One pass is the one already waiting. A second one is allowed because the burst may wake the
    // service once more, but never once per write.
    int passes = daemon.count(" pass saves=1");
    EXPECT_GE(passes, 1);
    EXPECT_LE(passes, 2) << daemon.log();
    EXPECT_EQ(site.uploads().size(), 1u);
    EXPECT_EQ(lastUploadBody().find("\"A\":30") != std::string::npos, true) << lastUploadBody();
}

TEST_F(Service, StartedPausedSendsNothing) {
    link("key-a");
    writeSave("ALPHA", "A = 1\n", true);
    // The settings file exists before start, so the service is paused from its first moment.
    box.write("home/.config/orvane-vellik/settings.json", "{\n \"paused\": true\n}\n");
    start();
    writeSave("ALPHA", "A = 2\n", true);
    std::this_thread::sleep_for(1500ms);
    // Not a single pass runs while paused, which is stricter than just finding no uploads.
    EXPECT_EQ(daemon.count(" pass "), 0) << daemon.log();
    EXPECT_EQ(site.uploads().size(), 0u);

    // Resumed by another process through the settings file: the change is sent.
    replaceStateFile("settings.json", "{\n \"paused\": false\n}\n");
    ASSERT_TRUE(waitUploads(1));
    // The upload carries the content written while paused, not the earlier "A = 1".
    EXPECT_NE(lastUploadBody().find("\"A\":2"), std::string::npos);
}

TEST_F(Service, ANewKeyFromAnotherProcessMakesAPass) {
    writeSave("ALPHA", "A = 1\n", true);
    start();
    // The save is seen while no key file exists, so nothing can be sent until the key appears.
    ASSERT_TRUE(daemon.waitCount(" unlinked=1", 1));
    EXPECT_EQ(site.uploads().size(), 0u);
    replaceStateFile("key", "key-b\n");
    ASSERT_TRUE(waitUploads(1));
    EXPECT_EQ(site.uploads()[0]["account"], "other");
}

TEST_F(Service, AClientsFirstStartIsFollowedToItsSave) {
    link("key-a");
    start();
    ASSERT_TRUE(daemon.waitCount(" pass saves=0", 1));
    // The folders appear one level at a time, 200 ms apart, so each new level has to be noticed
    // and watched before the next one exists.
    for (const char* folder : {"WTF", "WTF/Account", "WTF/Account/ALPHA", "WTF/Account/ALPHA/SavedVariables"}) {
        fs::create_directory(root + "/_retail_/" + folder);
        std::this_thread::sleep_for(200ms);
    }
    writeSave("ALPHA", "A = 1\n", true);
    ASSERT_TRUE(waitUploads(1)) << daemon.log();

    // A second account appears while the service runs.
    writeSave("BRAVO", "B = 1\n", true);
    ASSERT_TRUE(waitUploads(2)) << daemon.log();
    EXPECT_NE(lastUploadBody().find("\"B\":1"), std::string::npos);

    // The save is deleted, then written anew.
    fs::remove(savePath("ALPHA"));
    // After the delete, the rewritten file has to be picked up again at the same path.
    std::this_thread::sleep_for(300ms);
    writeSave("ALPHA", "A = 2\n", true);
    ASSERT_TRUE(waitUploads(3)) << daemon.log();
    EXPECT_NE(lastUploadBody().find("\"A\":2"), std::string::npos);
}

TEST_F(Service, EveryStopSignalEndsTheServiceWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Each signal gets a fresh daemon. The check that the API port is freed within 5 s is what
        // lets the next round's wait for the port mean anything.
        testing::RunningDaemon one{box / "home"};
        one.start({"--wow", root, "--endpoint", site.endpoint()});
        ASSERT_TRUE(testing::waitFor(testing::localApiListens, 10s));
        EXPECT_EQ(one.stop(sig, 5s), 0) << strsignal(sig);
        EXPECT_TRUE(testing::waitFor([] { return !testing::localApiListens(); }, 5s));
    }
}

TEST_F(Service, APortHeldElsewhereIsLoggedOnceAndTakenWhenFreed) {
    // The port is held before the service starts, so its first listen fails.
    HeldPort held;
    ASSERT_GE(held.fd, 0);
    link("key-a");
    writeSave("ALPHA", "A = 1\n", true);
    daemon.start({"--wow", root, "--endpoint", site.endpoint()}, {{"VELLIK_TEST_TIMER_SECONDS", "2"}});
    ASSERT_TRUE(waitUploads(1)) << "uploads go on without the API";
    // The five state-file changes each wake the service, and none of these wake-ups may log the
    // listen failure again.
    for (int i = 0; i < 5; ++i) {
        replaceStateFile("poke", std::to_string(i));
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(daemon.waitCount(" pass saves=1", 1));
    // Exactly one failure line, despite the wake-ups, means the failure is logged once.
    EXPECT_EQ(daemon.count("listen result=failed: "), 1) << daemon.log();
    EXPECT_NE(daemon.log().find("address already in use"), std::string::npos) << daemon.log();

    held.release();
    // No file changes: the next timer tick is the wake-up that takes the port.
    ASSERT_TRUE(testing::waitFor(testing::localApiListens, 10s));
    std::string answer = getApi("/v1/status");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << "the service answers on the port: " << answer;
    // Taking the port after release adds no new failure line.
    EXPECT_EQ(daemon.count("listen result=failed: "), 1);
}

TEST_F(Service, AWatcherThatCannotBeReplacedEndsWatchingNotTheService) {
    link("key-a");
    // With the timer at 3 seconds, the service is still woken within the 10-second upload wait
    // after watching has ended.
    daemon.start({"--wow", root, "--endpoint", site.endpoint()}, {{"VELLIK_TEST_TIMER_SECONDS", "3"}});
    ASSERT_TRUE(daemon.waitCount(" pass saves=0", 1));
    std::this_thread::sleep_for(500ms);

    // New descriptors take the lowest free number, which must stay below the
    // limit: with the limit at the lowest number free once the current wait
    // has closed its queue, the next arming fails, and so does a new watcher.
    std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    std::set<int> used;
    int queue = -1;
    for (const auto& name : testing::listDir(fds)) {
        used.insert(std::stoi(name));
        if (fs::read_symlink(fds + "/" + name).string() == "anon_inode:inotify") queue = std::stoi(name);
    }
    ASSERT_GE(queue, 0);
    int lowest = 0;
    while (used.count(lowest) && lowest != queue) ++lowest;
    rlimit old{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    // The soft limit drops to `lowest` while the hard limit stays the same, which is what later
    // allows the old limit to be put back.
    rlimit none{static_cast<rlim_t>(lowest), old.rlim_max};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    // The change wakes the service, so it closes its queue and tries to arm again under the
    // lowered limit.
    replaceStateFile("poke", "1");
    auto failures = [&] {
        std::string err = daemon.err();
        int n = 0;
        for (size_t at = 0; (at = err.find("watch result=failed: ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Two failures are the re-arming and then the attempt to make a new watcher.
    ASSERT_TRUE(testing::waitFor([&] { return failures() >= 2; }, 10s)) << daemon.err();
    // The limit is restored before the save is written, so the later upload can open files again.
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_NE(daemon.err().find("watch result=failed: inotify_init1: too many open files"), std::string::npos)
        << daemon.err();

    // Without a watcher the timer still wakes the service.
    writeSave("ALPHA", "A = 1\n", true);
    ASSERT_TRUE(waitUploads(1, 10s)) << daemon.err();
    // Still exactly two after the upload means nothing tried to watch again.
    EXPECT_EQ(failures(), 2) << "the watch task ended after its replacement failed";
}

// The signal task waits for running account links before the process ends.
TEST(SignalTask, WaitsForRunningLinksThenExitsZero) {
    Sandbox box;
    std::string ended = box / "link-ended";
    int ready[2];
    // The pipe makes the parent send SIGTERM only after the child has blocked the stop signals and
    // started the signal task. An earlier signal would end the child with the default action.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto opened = openStateAt(box / "state");
        // Exit status 3 tells a failure to open the state apart from the 0 the test expects.
        if (!opened) std::_Exit(3);
        // The daemon is allocated and never freed, so it outlives the detached thread that still
        // uses it.
        auto* d = new Daemon(*opened, RunConfig{});
        // The signals are blocked before the helper thread is created, so that thread inherits the
        // blocked mask.
        sigset_t signals = blockStopSignals();
        // One running link is registered. It is marked done 300 ms after stop, and only after the
        // marker file is written, so an exit that did not wait leaves no marker.
        d->links.add();
        std::thread([d, ended] {
            d->stop.wait();
            std::this_thread::sleep_for(300ms);
            testing::writeText(ended, "yes");
            d->links.done();
        }).detach();
        startSignalTask(*d, signals);
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        // The child never returns from here. Its exit has to come from the signal task.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by SIGTERM itself would fail here, because it did not exit normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(testing::exists(ended)) << "the process ended before its link";
}

}  // namespace
}  // namespace vellik
