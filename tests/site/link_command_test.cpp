// The link command as a user runs it: a real process, a real headless
// Chromium as its browser, the stand-in site.
#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.h"
#include "platform/platform.h"
#include "support/opener.h"
#include "support/site.h"
#include "support/support.h"

extern char** environ;

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;
using testing::SiteOptions;
using testing::after;
using testing::firstLine;
using testing::returnTo;

struct Program {
    Sandbox box;
    testing::ProcessOptions options;

    Program() {
        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        options.env["PATH"] = testing::hermeticPath(box / "bin");
        // XDG_RUNTIME_DIR is dropped from the child's environment, so a test that wants the
        // program to place its private page in a runtime folder must set the variable itself, as
        // the opener test does.
        options.unset = {"XPC_SERVICE_NAME", "XDG_RUNTIME_DIR"};
        // The fake hostnamectl fixes the computer name, which the site later records as the link's
        // label.
        testing::fakeProgram(box / "bin", "hostnamectl", "echo 'Test Machine'");
    }
    // The path follows from XDG_CONFIG_HOME set above, so changing that entry means changing this
    // path too.
    std::string stateFile(const std::string& name) const { return box / ("home/.config/orvane-vellik/" + name); }
    // Blocks until the process exits; the program's own path is put in front of the arguments as
    // argv[0].
    testing::ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testing::programPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::runProcess(argv, options);
    }
};

// The program running in the background, its outputs read as they come.
struct Running {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string outText, errText;

    // Builds the child's environment from this process's environ, leaving out every name that
    // Program overrides or unsets and then appending the overrides, so each name appears once. An
    // entry without '=' is treated as a name on its own, because find returns npos.
    Running(const Program& program, const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (program.options.env.count(name)) continue;
            if (std::find(program.options.unset.begin(), program.options.unset.end(), name) != program.options.unset.end()) continue;
            env.push_back(entry);
        }
        for (const auto& [name, value] : program.options.env) env.push_back(name + "=" + value);
        std::vector<std::string> argv{testing::programPath()};
        argv.insert(argv.end(), args.begin(), args.end());

        int outPipe[2], errPipe[2];
        // On failure the object keeps pid -1 and both descriptors -1; the tests catch this with
        // ASSERT_GT on pid.
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from /dev/null, so the child can never block waiting on the test's
        // terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The pipe ends were made close-on-exec, and dup2 clears that flag only on the copies at 1
        // and 2. After exec the child therefore holds nothing but those two copies.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // posix_spawn uses cargv[0] as the path itself, with no PATH search. pid is set to -1 on
        // failure because its value is not to be relied on then.
        if (::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        // The parent keeps only the read ends. End of file reaches pump only once every process
        // holding a write end has closed it, and that includes any grandchild that inherited the
        // program's output.
        out = outPipe[0];
        err = errPipe[0];
    }
    // Kills and reaps any child still tracked. finish sets pid to -1, so a process that has
    // already been reaped is never signalled again.
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }

    // Reads what is there within the time; false at the end of both outputs.
    bool pump(std::chrono::milliseconds wait) {
        // A descriptor that has already been closed is -1. poll skips it and leaves its revents at
        // 0.
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (out < 0 && err < 0) return false;
        // A timeout or a poll error still reports the streams as open, so callers go on pumping
        // until their own deadline runs out.
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
        std::string* texts[2] = {&outText, &errText};
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            // n starts at 1, so a descriptor with no event this round counts as still open. A read
            // error, where n is below 0, also counts as open.
            ssize_t n = 1;
            if (fds[i].revents != 0) {
                char buf[4096];
                n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) texts[i]->append(buf, static_cast<size_t>(n));
            }
            // A hang-up with no data left reads 0; that stream is then closed and marked -1 so
            // later polls ignore it.
            if (n == 0) {
                ::close(fds[i].fd);
                (i == 0 ? out : err) = -1;
            } else {
                open = true;
            }
        }
        return open;
    }
    // Only standard output is searched. The loop stops when the text is found, when the deadline
    // has passed, or when both streams have ended; the final find catches text that came in during
    // the last pump.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (outText.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !pump(100ms)) return outText.find(text) != std::string::npos;
        }
        return true;
    }
    // Drains both pipes to end of file before waitpid, so a child blocked on a full pipe cannot
    // deadlock the wait. This also means finish waits for any process that still holds the
    // program's output.
    int finish() {
        while (pump(100ms)) {
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // Follows the shell convention: a normal exit gives its own code, and death by a signal
        // gives 128 plus the signal, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The address a redirect page sends the browser to.
std::string addressIn(const std::string& page) {
    // Takes the first href="..." in the page file and cuts it at the next double quote.
    std::string href = after(testing::readText(page), "href=\"");
    href = href.substr(0, href.find('"'));
    // Only &amp; is unescaped. Each pass searches again from the start, so "&amp;amp;" becomes
    // "&amp;" and then "&".
    for (size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
    return href;
}

// The browser's part after approval: the site's redirect to the loopback
// listener, followed. Returns the listener's status line.
std::string approveAndReturn(const Site& site, const std::string& approvalAddress, const std::string& account) {
    // The request id is everything after "vellik=" in the approval address, so it has to be the
    // last parameter there. It is sent with the account as a form post, the way the site's
    // approval page would send it.
    auto approved = site.call("POST", "/link/approve", "vellik=" + after(approvalAddress, "vellik=") + "&account=" + account,
                              {"Content-Type: application/x-www-form-urlencoded"});
    return returnTo(approved.header("Location"));
}

// The processes whose argument list holds text, by id.
std::vector<std::string> argumentsHolding(const std::string& text) {
    // Scans the numeric entries of /proc and reads each cmdline, where the arguments are separated
    // by NUL bytes; the returned strings keep those bytes. Processes that end or refuse the open
    // are skipped, and the result is empty when /proc cannot be opened.
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        std::string pid = entry->d_name;
        // Skips ".", "..", "self" and every other entry that is not a process id.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string args;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) args.append(buf, static_cast<size_t>(n));
        ::close(fd);
        if (args.find(text) != std::string::npos) found.push_back(pid + ": " + args);
    }
    ::closedir(proc);
    return found;
}

// An opener that stays, as xdg-open does when it starts the browser itself,
// and leaves a child holding its output for a minute: the link is approved
// through it within seconds. The browser never sees the approval address as
// an argument; it gets a private page that is gone when the link ends.
TEST(LinkCommand, AnOpenerThatStaysNeitherHoldsNorLeaksTheLink) {
    Site site;
    Program program;
    const std::string box = program.box.path();
    // The runtime folder is made 0700 and handed to the program, and the prefix check below proves
    // the private page is written there.
    ASSERT_EQ(::mkdir((box + "/run").c_str(), 0700), 0);
    program.options.env["XDG_RUNTIME_DIR"] = box + "/run";
    // The fake opener records its pid and writes the opened path through a temporary file and mv,
    // so waitFor never reads a half-written name. It then leaves a background sleep holding its
    // outputs and execs into a sleep of its own, so it stays running for a minute.
    testing::fakeProgram(box + "/bin", "xdg-open",
                         "echo $$ > '" + box + "/opener'\n"
                         "echo \"$1\" > '" + box + "/opened.tmp' && mv '" + box + "/opened.tmp' '" + box + "/opened'\n"
                         "sleep 60 &\n"
                         "echo $! > '" + box + "/child'\n"
                         "exec sleep 60");
    testing::OpenerCleanup cleanup{box};

    // The clock starts before the spawn, so the bound below covers the whole run of the command.
    auto began = std::chrono::steady_clock::now();
    Running running(program, {"link", "--endpoint=" + site.endpoint()});
    ASSERT_GT(running.pid, 0);
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(box + "/opened"); }, 20s));
    std::string page = firstLine(box + "/opened");
    // rfind with start 0 compares only at the beginning, which makes it a starts-with test.
    EXPECT_EQ(page.rfind(box + "/run/", 0), 0u) << page;
    struct stat info {};
    // lstat is used, not stat, so a symbolic link in place of the page fails the regular-file
    // check instead of being followed.
    ASSERT_EQ(::lstat(page.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string address = addressIn(page);
    ASSERT_EQ(address.rfind(site.base() + "/link?vellik=", 0), 0u) << address;

    // While the link waits, no process shows the address or its request id.
    std::string id = after(address, "vellik=");
    // The id must be longer than 8 characters so that a match in /proc cannot be a short string
    // turning up by chance.
    ASSERT_GT(id.size(), 8u);
    EXPECT_EQ(argumentsHolding(id), std::vector<std::string>{});

    // Approval happens while the opener and its child are both still sleeping; the link has to
    // finish in spite of them.
    EXPECT_EQ(approveAndReturn(site, address, "player"), "HTTP/1.1 303 See Other");
    ASSERT_TRUE(running.waitForOutput("This computer is linked to your Ambrel account.\n", 20s)) << running.outText;
    // finish drains to end of file. If the opener's background child held the program's output
    // pipes, this would wait out its minute, and the time check below would fail.
    EXPECT_EQ(running.finish(), 0) << running.errText;
    EXPECT_LT(std::chrono::steady_clock::now() - began, platform::browserOpenerWait + 5s);
    // The opener still ran when the link went on: it counts as opened.
    EXPECT_EQ(running.outText.find("Open that address in a browser."), std::string::npos);
    // Signal 0 only checks that the opener process still exists.
    EXPECT_EQ(::kill(std::stoi(firstLine(box + "/opener")), 0), 0);
    EXPECT_FALSE(testing::exists(page));
    EXPECT_TRUE(testing::exists(program.stateFile("key")));
}

// A link while a working key is stored: refused without --replace, nothing
// started at the site; with it, the new account's key replaces the old one.
TEST(LinkCommand, ALinkWhileLinkedNeedsReplace) {
    Site site;
    // The site is told that "working-key" belongs to the account player, so the key stored below
    // is one the site accepts.
    site.control({{"keys", {{"working-key", "player"}}}});
    Program program;
    const std::string box = program.box.path();
    testing::fakeProgram(box + "/bin", "xdg-open",
                         "echo \"$1\" > '" + box + "/opened.tmp' && mv '" + box + "/opened.tmp' '" + box + "/opened'");
    // A status run must succeed first; the key is then written straight into the state file.
    ASSERT_EQ(program.run({"status", "--endpoint=" + site.endpoint()}).status, 0);
    testing::writeText(program.stateFile("key"), "working-key\n");

    auto refused = program.run({"link", "--endpoint=" + site.endpoint()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("This computer is already linked to an Ambrel account. To link it to another account "
                               "instead, run \"orvane-vellik link --replace\".\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(testing::readText(program.stateFile("key")), "working-key\n");
    EXPECT_FALSE(testing::exists(box + "/opened"));
    // No request to start a link reached the site during the refused run.
    for (const auto& request : site.requests()) EXPECT_NE(request["path"], "/api/contrib/link");

    // It runs in the background because it waits for the approval that the test gives next.
    Running replacing(program, {"link", "--replace", "--endpoint=" + site.endpoint()});
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(box + "/opened"); }, 20s));
    EXPECT_EQ(approveAndReturn(site, addressIn(firstLine(box + "/opened")), "second"), "HTTP/1.1 303 See Other");
    EXPECT_EQ(replacing.finish(), 0) << replacing.errText;
    std::string key = firstLine(program.stateFile("key"));
    // A new key was stored, and the site's answer below ties it to the account "second".
    EXPECT_NE(key, "working-key");
    auto account = site.call("GET", "/api/contrib/vellik", "", {"Authorization: Bearer " + key});
    EXPECT_NE(account.body.find("\"second\""), std::string::npos) << account.body;
}

TEST(LinkCommand, ApprovedInARealBrowser) {
    // The test is skipped when the browser binary is not at this path.
    if (!testing::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
    // A browser that never arrives ends the link within a minute, not ten.
    Site site(SiteOptions{{"--link-ttl", "60"}, ""});
    Program program;
    std::string driver = std::string(VELLIK_SOURCE_DIR) + "/tests/site/approve_in_chromium.py";
    testing::fakeProgram(program.box / "bin", "xdg-open",
                         "python3 '" + driver + "' \"file://$1\" '" + program.box / "browser.json" + "' '" +
                             program.box / "profile" + "' </dev/null >/dev/null 2>&1 &");

    // Blocks until the link ends, which here happens only after the browser has approved the link.
    auto linked = program.run({"link", "--endpoint=" + site.endpoint()});
    // The browser finishes on its own; its result is there once it has quit.
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(program.box / "browser.json"); }, 60s));
    ASSERT_EQ(linked.status, 0) << linked.err;

    auto browser = parseJSON(testing::readText(program.box / "browser.json"));
    ASSERT_TRUE(browser);
    ASSERT_FALSE(browser->contains("error")) << browser->dump();
    // The address the browser finally landed on, which is the site's account page naming the
    // linked account.
    EXPECT_EQ((*browser)["url"], site.base() + "/account?linked=player");
    EXPECT_NE((*browser)["text"].get<std::string>().find("now linked to the account player"), std::string::npos);

    const std::string intro = "Approve Quillmere in your browser: " + site.base() + "/link?vellik=";
    EXPECT_EQ(linked.out.rfind(intro, 0), 0u) << linked.out;
    EXPECT_NE(linked.out.find("\nThis computer is linked to your Ambrel account.\n"), std::string::npos) << linked.out;

    // The key file ends in one newline, which is stripped before the key is used.
    std::string key = testing::readText(program.stateFile("key"));
    ASSERT_GT(key.size(), 1u);
    EXPECT_EQ(key.back(), '\n');
    key.pop_back();
    auto check = site.call("GET", "/api/contrib/vellik", "", {"Authorization: Bearer " + key});
    EXPECT_EQ(check.status, 200);
    std::string log = testing::readText(program.stateFile("uploader.log"));
    // The key must not appear in standard output, in standard error or in the uploader log.
    for (const std::string* text : {&linked.out, &linked.err, &log}) EXPECT_EQ(text->find(key), std::string::npos);

    auto status = program.run({"status", "--endpoint=" + site.endpoint()});
    EXPECT_NE(status.out.find("\nlinked: yes\n"), std::string::npos) << status.out;
}

TEST(LinkCommand, ASignalDuringTheWaitEndsAndCancelsTheLink) {
    Site site;
    // Each signal gets a fresh Program and sandbox, while one Site serves all three.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Program program;
        // An opener that exits with status 3 makes the program print its fallback line, which the
        // test uses as the sign that the wait has begun.
        testing::fakeProgram(program.box / "bin", "xdg-open", "exit 3");
        Running running(program, {"link", "--endpoint=" + site.endpoint()});
        ASSERT_GT(running.pid, 0);
        ASSERT_TRUE(running.waitForOutput("Open that address in a browser.\n", 20s)) << running.outText;
        ::kill(running.pid, signal);
        // Exit status 1 rather than 128 plus the signal shows that the program caught the signal
        // and ended by itself.
        EXPECT_EQ(running.finish(), 1);
        EXPECT_EQ(running.outText.rfind("Approve Quillmere in your browser: " + site.base() + "/link?vellik=", 0), 0u);
        // Picks out the last line of standard error. Searching back from size() - 2 skips the
        // final newline, so the substring starts after the newline before it.
        EXPECT_EQ(running.errText.substr(running.errText.rfind('\n', running.errText.size() - 2) + 1),
                  "Quillmere was closed before the link was approved\n")
            << running.errText;
        EXPECT_FALSE(testing::exists(program.stateFile("key")));

        // The site's link request was cancelled, which needs its id and the verifier.
        std::string id = running.outText.substr(running.outText.find("vellik=") + 7);
        id = id.substr(0, id.find('\n'));
        auto links = parseJSON(site.call("GET", "/_control").body);
        ASSERT_TRUE(links);
        std::string state;
        for (const auto& link : (*links)["links"]) {
            if (link["request"] == id) state = link["state"];
        }
        EXPECT_EQ(state, "cancelled");
    }
}

}  // namespace
}  // namespace vellik
