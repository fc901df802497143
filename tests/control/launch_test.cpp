// The carried control app: its copy beside the program, the universal-file
// comparison, and its start as a detached process with its fixed command line.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "control/launch.h"
#include "common/build_config.h"
#include "common/files.h"
#include "platform/detached.h"
#include "service/daemon.h"
#include "support/support.h"
#include "control/daemon_steps.h"

using namespace vellik;
using namespace vellik::testing;

namespace {

// The control program's bytes come from controlFile and are copied into a string, so tests can
// compare and slice them.
std::string carried() {
    return std::string(controlFile());
}

// Appends value as width bytes, most significant first. For example, 0x0102 with width 4 appends
// 00 00 01 02.
void putBig(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// A universal file whose slices are the given images, each aligned to 4096.
std::string universal(const std::vector<std::string>& images, bool wide = false) {
    std::string header;
    // wide selects the other magic, eight-byte offset and size fields, and one extra four-byte
    // field per slice entry.
    putBig(header, wide ? 0xcafebabf : 0xcafebabe, 4);
    putBig(header, images.size(), 4);
    std::uint64_t offset = 4096;
    std::string body;
    for (size_t i = 0; i < images.size(); ++i) {
        putBig(header, 0x01000007 + i, 4);
        putBig(header, 3, 4);
        putBig(header, offset, wide ? 8 : 4);
        putBig(header, images[i].size(), wide ? 8 : 4);
        putBig(header, 12, 4);
        if (wide) putBig(header, 0, 4);
        // The body is zero-padded up to the slice's offset before the image is appended. Offsets
        // count from the file start, so the body is shifted by the 4096-byte header.
        body.resize(offset - 4096, '\0');
        body += images[i];
        // The next offset rounds up to a 4096 boundary. For a 5000-byte first image,
        // (5000+4095)/4096 = 2, so the second slice starts at 4096+8192 = 12288.
        offset = 4096 + (body.size() + 4095) / 4096 * 4096;
    }
    // The header is padded to exactly 4096 bytes, so the first slice's offset, 4096, points just
    // past it.
    header.resize(4096, '\0');
    return header + body;
}

struct timespec modified(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void backdate(const std::string& path) {
    // Both times are set to second 1000000000, far in the past, so any rewrite of the file would
    // change its modification time.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The processes whose program file is path.
std::vector<pid_t> processesOf(const std::string& path) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        // Non-numeric entries in /proc give 0 from atoi and are skipped.
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        char target[4096];
        // readlink does not null-terminate, so only the first n bytes are compared. A failed read,
        // such as from an exited process, gives n ≤ 0 and is skipped.
        ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n) == path) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

std::vector<std::string> commandLine(pid_t pid) {
    std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    size_t start = 0;
    // In cmdline every argument ends with a NUL byte, including the last, so each terminated word
    // is collected and empty arguments survive as empty strings.
    for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
        words.push_back(raw.substr(start, end - start));
    }
    return words;
}

}  // namespace

TEST(ControlFile, IsTheBuiltProgram) {
    EXPECT_EQ(carried(), readText(QUILLMERE_CARRIED));
    // The embedded bytes must equal the built file and begin with the ELF signature.
    EXPECT_EQ(carried().substr(0, 4), "\x7f" "ELF");
}

TEST(SameControl, ComparesBytesAndUniversalSlices) {
    std::string copy = carried();
    std::string other = copy;
    // XOR 1 flips the lowest bit of the middle byte, so the size stays the same and only the
    // content differs.
    other[other.size() / 2] ^= 1;
    struct Case {
        const char* name;
        std::string contents;
        bool same;
    } cases[] = {
        {"identical", copy, true},
        {"one byte differs", other, false},
        {"one byte longer", copy + "x", false},
        {"empty", "", false},
        {"universal with the copy second", universal({"\xfe\xed\xfa\xcf" + std::string(64, 'a'), copy}), true},
        {"universal 64-bit form", universal({copy}, true), true},
        {"universal whose slices differ", universal({other, "\xfe\xed\xfa\xcf"}), false},
        {"universal cut short in the slice", universal({copy}).substr(0, 4096 + copy.size() - 1), false},
        {"universal without slices", universal({}), false},
    };
    // In these cases the copy counts as the same whether it is the raw file or any slice of a
    // universal file in either width. Truncated slices, differing slices and slice-less files are
    // all rejected.
    for (const Case& c : cases) EXPECT_EQ(sameControl(c.contents), c.same) << c.name;
}

TEST(ControlApp, WritesAMissingCopyExecutable) {
    Sandbox box;
    auto path = controlApp(box / "orvane-vellik");
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(*path, box / build::controlProgram);
    EXPECT_EQ(readText(*path), carried());
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Masking with 07777 compares only the permission and special mode bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(listDir(box.path()), std::vector<std::string>{build::controlProgram});
}

TEST(ControlApp, LeavesTheSameCopyAlone) {
    // Both the raw copy and a universal file holding it as its second slice are accepted
    // unchanged.
    for (const std::string& kept : {carried(), universal({"\xca\xfe", carried()})}) {
        Sandbox box;
        writeText(box / build::controlProgram, kept);
        // Backdating first means a rewrite would show up as a different modification time, down to
        // the nanosecond.
        backdate(box / build::controlProgram);
        struct timespec before = modified(box / build::controlProgram);
        ASSERT_TRUE(controlApp(box / "orvane-vellik").ok());
        struct timespec after = modified(box / build::controlProgram);
        EXPECT_EQ(after.tv_sec, before.tv_sec);
        EXPECT_EQ(after.tv_nsec, before.tv_nsec);
        EXPECT_EQ(readText(box / build::controlProgram), kept);
    }
}

TEST(ControlApp, ReplacesADifferentCopyAndClearsLeftovers) {
    std::string other = carried();
    other[100] ^= 1;
    for (const std::string& old : {std::string("old program"), other, universal({other})}) {
        Sandbox box;
        writeText(box / build::controlProgram, old);
        // Leftover .new and .old files are created here, and they must be gone after the
        // replacement.
        writeText(box / (std::string(build::controlProgram) + ".new"), "half written");
        writeText(box / (std::string(build::controlProgram) + ".old"), "from a crash");
        auto path = controlApp(box / "orvane-vellik");
        ASSERT_TRUE(path.ok()) << path.error().message;
        EXPECT_EQ(readText(*path), carried());
        EXPECT_EQ(listDir(box.path()), std::vector<std::string>{build::controlProgram});
    }
}

// A copy that cannot be written leaves the live one as it was.
TEST(ControlApp, UnwritableCopyFails) {
    Sandbox box;
    writeText(box / build::controlProgram, "old program");
    // A non-empty directory at the .new path makes the temporary copy impossible to write.
    ASSERT_TRUE(makeDirs(box / (std::string(build::controlProgram) + ".new/in the way"), 0755).ok());
    auto path = controlApp(box / "orvane-vellik");
    EXPECT_FALSE(path.ok());
    EXPECT_EQ(readText(box / build::controlProgram), "old program");
}

TEST(ControlApp, NoFolderFails) {
    Sandbox box;
    auto path = controlApp(box / "gone/orvane-vellik");
    ASSERT_FALSE(path.ok());
    // The error message, after pathless, must not contain the sandbox path.
    EXPECT_EQ(pathless(path.error()).message.find(box.path()), std::string::npos);
}

TEST(ControlArguments, InTheirFixedOrder) {
    // The API address is fixed, and --tray is added only when the last flag is true. An empty
    // state stays an empty argument rather than being dropped.
    EXPECT_EQ(controlArguments("/s", "https://o.example", "/p/orvane-vellik", true),
              (std::vector<std::string>{"--api", "127.0.0.1:47930", "--state", "/s", "--origin", "https://o.example",
                                        "--program", "/p/orvane-vellik", "--tray"}));
    EXPECT_EQ(controlArguments("", "o", "e", false),
              (std::vector<std::string>{"--api", "127.0.0.1:47930", "--state", "", "--origin", "o", "--program", "e"}));
}

// The started program's own view: arguments, session, standard streams and
// signal mask, even when the starter blocks signals as the daemon does.
TEST(StartDetached, OwnSessionNullStreamsDefaultSignals) {
    Sandbox box;
    fakeProgram(box.path(), "record",
                "printf '%s\\n' \"$@\" > " + box / "args.part" + "\n"
                "cut -d' ' -f6 /proc/$$/stat > " + box / "sid\n"
                "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                "echo \"$streams\" > " + box / "streams\n"
                // Shell builtins only: the shell blocks signals while it forks.
                "while read -r line; do case $line in SigBlk*) echo \"$line\" > " + box / "mask;; esac; done < /proc/$$/status\n"
                "mv " + box / "args.part " + box / "args\n");
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // SIGTERM and SIGHUP are blocked in this thread only during startDetached. The child must
    // still report an empty blocked mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    // The arguments include one with a space and one that is empty, and both must arrive as
    // separate, unchanged words.
    Status started = platform::startDetached(box / "record", {"--api", "a b", ""});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(started.ok()) << started.error().message;

    // The script renames args.part to args as its last step, so once args exists, every other file
    // has been written.
    ASSERT_TRUE(waitFor([&] { return exists(box / "args"); }));
    EXPECT_EQ(readText(box / "args"), "--api\na b\n\n");
    // A session id different from the test's own shows the child started a new session.
    EXPECT_NE(std::stol(readText(box / "sid")), static_cast<long>(::getsid(0)));
    EXPECT_EQ(readText(box / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(readText(box / "mask"), "SigBlk:\t0000000000000000\n");
}

TEST(StartDetached, MissingProgramFails) {
    Sandbox box;
    Status started = platform::startDetached(box / "nothing", {});
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(notExist(started.error()));
}

// The daemon's start: the carried copy written beside the program and
// running with exactly its fixed command line.
TEST(StartControl, RunsTheCopyWithItsCommandLine) {
    Sandbox box;
    // Qt's offscreen platform lets the started app run without a display, and TMPDIR keeps its
    // socket files inside the sandbox.
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv sockets("TMPDIR", box.path());
    ScopedEnv user("USER", "start-control-test");
    auto state = openStateAt(box / "state");
    ASSERT_TRUE(state.ok()) << state.error().message;
    Daemon d(*state, RunConfig{});
    d.steps = daemonSteps();
    // Placing exe under box/bin makes startControl write the copy into that same folder.
    d.exe = box / "bin/orvane-vellik";
    d.origin = "http://127.0.0.1:1";
    ASSERT_TRUE(makeDirs(box / "bin", 0755).ok());

    startControl(d);
    std::string app = box / (std::string("bin/") + build::controlProgram);
    std::vector<pid_t> running;
    // The test polls /proc until a process whose program file is the written copy appears.
    ASSERT_TRUE(waitFor([&] { return !(running = processesOf(app)).empty(); }));
    EXPECT_EQ(running.size(), 1u);
    EXPECT_EQ(commandLine(running[0]),
              (std::vector<std::string>{app, "--api", "127.0.0.1:47930", "--state", box / "state", "--origin",
                                        "http://127.0.0.1:1", "--program", box / "bin/orvane-vellik", "--tray"}));
    // Every matching process is stopped, and the test waits until none remains, so nothing
    // outlives it.
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return processesOf(app).empty(); }));
}
