// Self-update against a signed release on the stand-in site: the decisions
// of the release check, the swap of a real program file or bundle, and the
// restart of a real daemon process into the new program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "discovery/clients.h"
#include "common/build_config.h"
#include "common/digest.h"
#include "state/settings.h"
#include "installation/setup.h"
#include "installation/update.h"
#include "platform/platform.h"
#include "release_fixture.h"


namespace vellik {
namespace {

using testing::ReleaseWorld;

// How long a daemon may take for a whole update on a busy machine: a test
// program of tens of megabytes is downloaded, hashed, unpacked and copied.
constexpr std::chrono::seconds patience{90};

std::string currentVersion() { return std::string(programVersion); }

// The self-update inside the test process, over fields of its own in place
// of a daemon's; what it asks of the daemon is counted.
struct InProcess {
    ReleaseWorld world{"1.7.8"};
    State state = *openStateAt(world.box / "state");
    std::string exe = world.box / "app/orvane-vellik";
    std::mutex mu;
    std::shared_ptr<const Release> update;
    std::string failed;
    int broadcasts = 0, closes = 0, binds = 0, addonInstalls = 0;
    std::vector<std::string> busy;

    InProcess() {
        useReleaseKey(*decodeReleaseKey(world.releaseKey));
        readClients(state, world.endpoint());
        useProgramAsset("darwin");
        world.box.write("app/orvane-vellik", "#!/bin/sh\necho old program\n");
        ::chmod(exe.c_str(), 0755);
        testing::writeProgramArchive(world.assets + "/darwin.zip", world.box.write("new-program", "#!/bin/sh\necho 1.7.8\n"));
    }
    ~InProcess() { useProgramAsset(build::updateAsset); }

    Updater updater() {
        return Updater{state,
                       world.site->base(),
                       exe,
                       mu,
                       update,
                       failed,
                       [this] { ++broadcasts; },
                       [this](const std::string& label) { busy.push_back(label); },
                       [this] { ++closes; },
                       [this] { ++binds; },
                       [this] { return world.root; },
                       [this]() -> Status {
                           ++addonInstalls;
                           return {};
                       }};
    }
    std::string log() const {
        std::string path = state.path("uploader.log");
        return testing::exists(path) ? testing::readText(path) : "";
    }
    bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }
    int downloads() const {
        int n = 0;
        for (const auto& r : world.site->requests()) n += r["path"] == "/assets/quillmere/darwin.zip";
        return n;
    }
    // Nothing of an update is left behind in the state folder or beside the program.
    void expectNoLeftovers() const {
        for (const auto& name : testing::listDir(state.dir)) {
            EXPECT_NE(name.rfind("download-", 0), 0u) << name;
            EXPECT_NE(name.rfind("update-", 0) == 0 && name != "update-attempt", true) << name;
        }
        EXPECT_EQ(testing::listDir(world.box / "app"), std::vector<std::string>{"orvane-vellik"});
    }
};

TEST(Update, ReleaseCheckOffersAndInstallsOnlyWhenAllowed) {
    struct Case {
        std::string name;
        std::string siteVersion;
        bool autoUpdate;
        std::string attempted;  // "update-attempt" before the check
        std::string failed;     // the version that failed in this process
        bool offered, installs;
    } cases[] = {
        {"same version", "1.7.7", true, "", "", false, false},
        {"older version", "1.7.6", true, "", "", false, false},
        {"newer, automatic", "1.7.8", true, "", "", true, true},
        {"automatic updates off", "1.7.8", false, "", "", true, false},
        {"attempted before", "1.7.8", true, "1.7.8", "", true, false},
        {"an older attempt", "1.7.8", true, "1.7.6", "", true, true},
        {"failed in this run", "1.7.8", true, "", "1.7.8", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcess t;
        t.world.fake("systemctl", "exit 1\n");
        testing::ScopedEnv agent(platform::agentMark().name, platform::agentMark().value);
        testing::ScopedEnv path("PATH", t.world.options.env["PATH"]);
        t.world.site->control({{"manifest", {{"version", c.siteVersion},
                                             {"darwin", {{"url", "/assets/quillmere/darwin.zip"},
                                                         {"sha256", digest(testing::readText(t.world.assets + "/darwin.zip"))}}},
                                             {"windows", {{"url", ""}, {"sha256", ""}}},
                                             {"addon", {{"url", ""}, {"sha256", ""}}}}}});
        ASSERT_TRUE(writeSettings(t.state, Settings{false, c.autoUpdate}));
        if (!c.attempted.empty()) {
            ASSERT_TRUE(t.state.write("update-attempt", c.attempted + "\n"));
        }
        t.failed = c.failed;
        // An offer from an earlier check is replaced, whatever this one finds.
        t.update = std::make_shared<const Release>(Release{"9.9.9", {}, {}, {}, ""});

        auto u = t.updater();
        checkRelease(u);
        ASSERT_EQ(t.update != nullptr, c.offered);
        if (c.offered) {
            EXPECT_EQ(t.update->version, c.siteVersion);
        }
        EXPECT_EQ(t.broadcasts, 1);
        EXPECT_EQ(t.downloads(), c.installs ? 1 : 0);
        if (c.installs) {
            // The restart fails here (the service manager refuses), so the old
            // program is back and the API listens again.
            EXPECT_EQ(t.busy, (std::vector<std::string>{"update", ""}));
            EXPECT_EQ(testing::readText(t.state.path("update-attempt")), "1.7.8\n");
            EXPECT_TRUE(t.logHas(" update version=1.7.8 result=installed\n")) << t.log();
            EXPECT_TRUE(t.logHas(" restart result=failed: systemctl: exit status 1\n")) << t.log();
            EXPECT_EQ(testing::readText(t.exe), "#!/bin/sh\necho old program\n");
            EXPECT_FALSE(testing::exists(t.state.path("update.json")));
            EXPECT_EQ(t.closes, 1);
            EXPECT_EQ(t.binds, 1);
            EXPECT_EQ(t.world.callLines(),
                      std::vector<std::string>{"systemctl --user --no-block restart wiki.orvane.vellik-uploader.service"});
        } else {
            EXPECT_TRUE(t.busy.empty());
            EXPECT_EQ(t.closes + t.binds, 0);
        }
        t.expectNoLeftovers();
    }
}

TEST(Update, UpdateCommandInstallsWhatTheCheckSkips) {
    InProcess t;
    t.world.fake("systemctl", "exit 1\n");
    testing::ScopedEnv agent(platform::agentMark().name, platform::agentMark().value);
    testing::ScopedEnv path("PATH", t.world.options.env["PATH"]);
    ASSERT_TRUE(writeSettings(t.state, Settings{false, false}));
    ASSERT_TRUE(t.state.write("update-attempt", "1.7.8\n"));
    t.failed = "1.7.8";

    auto u = t.updater();
    checkRelease(u);
    EXPECT_EQ(t.downloads(), 0);

    auto done = updateNow(u);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "systemctl: exit status 1");
    EXPECT_EQ(t.downloads(), 1);
    EXPECT_EQ(t.binds, 1);
}

TEST(Update, NothingNewerIsNoError) {
    InProcess t;
    t.world.site->control({{"manifest", {{"version", currentVersion()}}}});
    auto u = t.updater();
    EXPECT_TRUE(updateNow(u));
    EXPECT_EQ(t.downloads(), 0);

    // A refused manifest: logged by the check, returned by the command, the offer kept.
    t.world.site->control({{"manifest", {{"version", "1.7.8"}, {"signature", "AAAA"}}}});
    t.update = std::make_shared<const Release>(Release{"1.7.8", {}, {}, {}, ""});
    checkRelease(u);
    EXPECT_NE(t.update, nullptr);
    EXPECT_TRUE(t.logHas(" release result=failed: release.json of version \"1.7.8\" is unsigned or its signature does not match; it is refused\n"))
        << t.log();
    EXPECT_FALSE(updateNow(u));
}

// Every failure before the restart leaves the old program where it was.
TEST(Update, FailedInstallLeavesTheProgram) {
    struct Case {
        std::string name;
        std::string asset;                           // the build's choice
        std::vector<testing::ArchiveEntry> archive;  // none: the usual program archive
        std::string message;
    } cases[] = {
        {"no program for this build", "", {}, "the release names no file for this computer"},
        {"entry leading out", "darwin",
         {{"Quillmere.app/Contents/MacOS/orvane-vellik", "new", S_IFREG | 0755}, {"../escaped", "x", S_IFREG | 0644}},
         "unexpected archive entry \"../escaped\""},
        {"absolute entry", "darwin", {{"/tmp/escaped", "x", S_IFREG | 0644}}, "unexpected archive entry \"/tmp/escaped\""},
        {"symbolic link", "darwin",
         {{"Quillmere.app/Contents/MacOS/orvane-vellik", "/bin/sh", S_IFLNK | 0777}},
         "unexpected archive entry \"Quillmere.app/Contents/MacOS/orvane-vellik\""},
        {"no program inside", "darwin", {{"Quillmere.app/Contents/Info.plist", "<plist/>", S_IFREG | 0644}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcess t;
        useProgramAsset(c.asset);
        if (!c.archive.empty()) testing::writeArchive(t.world.assets + "/darwin.zip", c.archive);
        auto u = t.updater();
        Release release = *fetchRelease(t.world.site->base());

        auto done = applyUpdate(u, release);
        ASSERT_FALSE(done);
        if (!c.message.empty()) {
            EXPECT_EQ(done.error().message, c.message);
        }
        EXPECT_TRUE(t.logHas(" update version=1.7.8 result=failed: " + pathless(done.error()).message + "\n")) << t.log();
        EXPECT_EQ(t.failed, "1.7.8");
        EXPECT_EQ(testing::readText(t.exe), "#!/bin/sh\necho old program\n");
        EXPECT_FALSE(testing::exists(t.state.path("update.json")));
        EXPECT_EQ(t.closes + t.binds, 0);
        EXPECT_FALSE(testing::exists("/tmp/escaped"));
        t.expectNoLeftovers();
    }
}

// The new program is tried where it was unpacked before anything is swapped:
// it must start, exit 0 and tell the release's version.
TEST(Update, ANewProgramThatFailsItsTrialIsNotInstalled) {
    struct Case {
        std::string name;
        std::string program;
        std::string message;
    } cases[] = {
        {"not a program", "not a program", "the new program does not start: exec: exec format error"},
        {"exits 1", "#!/bin/sh\nexit 1\n", "the new program does not start: exit status 1"},
        {"another version", "#!/bin/sh\necho 1.7.9\n", "the new program tells version \"1.7.9\", not \"1.7.8\""},
        {"asked something else", "#!/bin/sh\n[ \"$1\" = check ] || echo 1.7.8\n", "the new program tells version \"\", not \"1.7.8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcess t;
        std::string program = t.world.box.write("trial-program", c.program);
        ::chmod(program.c_str(), 0755);
        testing::writeProgramArchive(t.world.assets + "/darwin.zip", program);
        auto u = t.updater();
        auto done = applyUpdate(u, *fetchRelease(t.world.site->base()));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.message);
        EXPECT_TRUE(t.logHas(" update version=1.7.8 result=failed: " + c.message + "\n")) << t.log();
        EXPECT_EQ(testing::readText(t.exe), "#!/bin/sh\necho old program\n");
        EXPECT_EQ(t.closes + t.binds, 0);
        t.expectNoLeftovers();
    }
}

// The swap went through but "update.json" cannot be written: without it the
// new program could not finish, so the old one goes back.
TEST(Update, AFailedNoteAfterTheSwapPutsTheOldProgramBack) {
    InProcess t;
    t.world.box.write("state/update.json/blocked", "");
    auto u = t.updater();
    Release release = *fetchRelease(t.world.site->base());

    auto done = applyUpdate(u, release);
    ASSERT_FALSE(done);
    EXPECT_TRUE(t.logHas(" update version=1.7.8 result=failed: ")) << t.log();
    EXPECT_EQ(t.failed, "1.7.8");
    EXPECT_EQ(testing::readText(t.exe), "#!/bin/sh\necho old program\n");
    EXPECT_EQ(testing::listDir(t.world.box / "app"), std::vector<std::string>{"orvane-vellik"});
    EXPECT_EQ(t.closes + t.binds, 0);
}

TEST(Update, SwapReplacesTheBareFileOrTheWholeBundle) {
    testing::Sandbox box;
    std::string archive = box / "state/download-1";
    box.write("new-program", "#!/bin/sh\necho new\n");
    ::mkdir((box / "state").c_str(), 0700);
    testing::writeProgramArchive(archive, box / "new-program");

    // A bare program: only its file, from the bundle's program, executable.
    std::string bare = box.write("bin/orvane-vellik", "old");
    ::chmod(bare.c_str(), 0700);
    auto previous = swapProgram(archive, bare, "new");
    ASSERT_TRUE(previous) << previous.error().message;
    EXPECT_EQ(*previous, bare + ".old");
    EXPECT_EQ(testing::readText(bare), "#!/bin/sh\necho new\n");
    EXPECT_EQ(testing::readText(bare + ".old"), "old");
    struct stat st {};
    ASSERT_EQ(::stat(bare.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_EQ(testing::listDir(box / "bin"), (std::vector<std::string>{"orvane-vellik", "orvane-vellik.old"}));

    // A bundle: the whole folder, the previous one kept beside it.
    box.write("Apps/Quillmere.app/Contents/MacOS/orvane-vellik", "old");
    box.write("Apps/Quillmere.app/Contents/only-in-old", "x");
    previous = swapProgram(archive, box / "Apps/Quillmere.app/Contents/MacOS/orvane-vellik", "new");
    ASSERT_TRUE(previous) << previous.error().message;
    EXPECT_EQ(*previous, box / "Apps/Quillmere.app.old");
    EXPECT_EQ(testing::readText(box / "Apps/Quillmere.app/Contents/MacOS/orvane-vellik"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(testing::readText(box / "Apps/Quillmere.app/Contents/Info.plist"), "<plist/>\n");
    EXPECT_FALSE(testing::exists(box / "Apps/Quillmere.app/Contents/only-in-old"));
    EXPECT_TRUE(testing::exists(box / "Apps/Quillmere.app.old/Contents/only-in-old"));
    // The unpacked archive is gone with its temporary folder.
    EXPECT_EQ(testing::listDir(box / "state"), std::vector<std::string>{"download-1"});
}

TEST(Update, FinishUpdate) {
    struct Case {
        std::string name;
        std::string pending;       // "update.json"; empty: none
        std::string installedToc;  // the addon's table of contents in the first client; empty: none
        bool previousLive = true;  // the live program exists beside the previous copy
        bool addonInstalled, previousRemoved;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing pending", "", "", true, false, false, {}},
        {"unreadable", "{\"version\": 1}\n", "", true, false, false,
         {"recover file=update.json result=started fresh: version or previous is not a text"}},
        {"previous not ending in .old", R"({"version": "1.7.7", "previous": "PREV"})", "", true, false, false, {}},
        {"addon current", R"({"version": "1.7.7", "previous": "PREV.old"})", "## Version: 1.7.7\n", true, false, true,
         {"update version=1.7.7 result=finished"}},
        {"addon older", R"({"version": "1.7.7", "previous": "PREV.old"})", "## Version: 1.7.6\n", true, true, true,
         {"update version=1.7.7 result=finished"}},
        {"no addon", R"({"version": "1.7.7", "previous": "PREV.old"})", "", true, true, true,
         {"update version=1.7.7 result=finished"}},
        {"version not raised", R"({"version": "1.7.9", "previous": "PREV.old"})", "## Version: 1.7.7\n", true, false, true,
         {"update version=1.7.9 result=not raised: running 1.7.7", "update version=1.7.9 result=finished"}},
        {"only the previous copy is left", R"({"version": "1.7.7", "previous": "PREV.old"})", "## Version: 1.7.7\n", false,
         false, false, {"previous program result=kept: stat: no such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcess t;
        std::string prev = t.world.box / "app/Quillmere.app";
        t.world.box.write("app/Quillmere.app.old/Contents/MacOS/orvane-vellik", "old");
        t.world.box.write("app/Quillmere.app/Contents/MacOS/orvane-vellik", "new");
        if (!c.previousLive) {
            ASSERT_TRUE(std::filesystem::remove_all(prev));
        }
        std::string pending = c.pending;
        if (auto at = pending.find("PREV"); at != std::string::npos) pending.replace(at, 4, prev);
        if (!pending.empty()) {
            ASSERT_TRUE(t.state.write("update.json", pending));
        }
        if (!c.installedToc.empty()) {
            t.world.box.write("World of Warcraft/_retail_/Interface/AddOns/Quillmere/Quillmere.toc", c.installedToc);
        }

        auto u = t.updater();
        finishUpdate(u);
        EXPECT_EQ(t.addonInstalls, c.addonInstalled ? 1 : 0);
        EXPECT_EQ(testing::exists(prev + ".old"), !c.previousRemoved);
        // An unreadable one is kept aside under a name with the time in it.
        bool keptAside = !c.lines.empty() && c.lines[0].rfind("recover ", 0) == 0;
        EXPECT_EQ(testing::exists(t.state.path("update.json")), !pending.empty() && !c.previousRemoved && !keptAside);
        std::string log = t.log();
        std::vector<std::string> lines;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(log.find(' ', at) + 1, end - log.find(' ', at) - 1);
            if (auto kept = line.find(" kept="); kept != std::string::npos) line.erase(kept, line.find(' ', kept + 1) - kept);
            lines.push_back(line);
            at = end + 1;
        }
        EXPECT_EQ(lines, c.lines);
    }
}


struct DaemonUpdate : ::testing::Test {
    ReleaseWorld world{"1.7.8"};
    std::string program = world.box / "apps/orvane-vellik";
    std::string oldProgram;
    std::string newProgram;   // the release's
    std::vector<std::string> argv;

    void SetUp() override {
        // The old program differs from the release's by a trailing mark, so
        // that the test can tell which one is in place.
        oldProgram = testing::readText(testing::testProgram()) + "old program";
        world.box.write("apps/orvane-vellik", oldProgram);
        ::chmod(program.c_str(), 0755);
        newProgram = testing::readText(
            testing::markedProgram(world.box / "release-program", "1.7.8"));
        testing::writeProgramArchive(world.assets + "/darwin.zip", world.box / "release-program");
        world.storeKey("key-a");
        argv = {program, "run", "--endpoint=" + world.endpoint(), "--wow=" + world.root};
    }
    std::string log() const {
        std::string path = world.stateDir() + "/uploader.log";
        return testing::exists(path) ? testing::readText(path) : "";
    }
    bool waitLog(const std::string& line, std::chrono::seconds timeout = patience) const {
        return testing::waitFor([&] { return log().find(line) != std::string::npos; }, timeout);
    }
};

// Started from a terminal: the process executes the new program in its own
// place, with its arguments, and the new program finishes the update.
TEST_F(DaemonUpdate, RestartsIntoTheNewProgram) {
    testing::ChildProcess daemon(argv, world.options);
    ASSERT_TRUE(waitLog(" update version=1.7.8 result=finished\n")) << log();
    std::string text = log();
    EXPECT_NE(text.find(" update version=1.7.8 result=installed\n"), std::string::npos);
    EXPECT_EQ(text.find("result=not raised"), std::string::npos) << text;

    // Same process, same arguments, the new file.
    std::string cmdline = testing::readText("/proc/" + std::to_string(daemon.pid()) + "/cmdline");
    std::string want;
    for (const auto& a : argv) want += a + '\0';
    EXPECT_EQ(cmdline, want);
    struct stat running {}, file {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(daemon.pid()) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat(program.c_str(), &file), 0);
    EXPECT_EQ(running.st_ino, file.st_ino);
    EXPECT_EQ(testing::readText(program), newProgram);
    EXPECT_EQ(file.st_mode & 0777, 0755u);

    EXPECT_FALSE(testing::exists(program + ".old"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/update.json"));
    EXPECT_EQ(testing::readText(world.stateDir() + "/update-attempt"), "1.7.8\n");
    // The new program brought the addon to its version.
    EXPECT_NE(testing::readText(world.root + "/_retail_/Interface/AddOns/Quillmere/Quillmere.toc").find("## Version: 1.7.7"),
              std::string::npos);
    EXPECT_TRUE(testing::waitFor(testing::localApiListens, patience));

    // The restarted process checks again and leaves the attempted version alone.
    auto manifestRequests = [&] {
        int n = 0;
        for (const auto& r : world.site->requests()) n += r["path"] == "/assets/quillmere/release.json";
        return n;
    };
    EXPECT_TRUE(testing::waitFor([&] { return manifestRequests() >= 2; }, patience));
    EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(30)), 0);
    EXPECT_EQ(log().find("result=installed", log().find("result=finished")), std::string::npos);
}

// Under the login agent the service manager restarts the unit, which ends
// this process; the new program is in place with "update.json" for it.
TEST_F(DaemonUpdate, AgentRestartsThroughTheServiceManager) {
    world.fake("systemctl", "kill -TERM $PPID\n");
    auto env = world.options.env;
    env[platform::agentMark().name] = platform::agentMark().value;
    testing::ProcessOptions options;
    options.env = env;
    testing::ChildProcess daemon(argv, options);
    EXPECT_EQ(daemon.wait(patience), 0) << log();
    EXPECT_EQ(world.callLines(),
              std::vector<std::string>{"systemctl --user --no-block restart wiki.orvane.vellik-uploader.service"});
    EXPECT_EQ(testing::readText(program), newProgram);
    EXPECT_EQ(testing::readText(program + ".old"), oldProgram);
    auto pending = parseJSON(testing::readText(world.stateDir() + "/update.json"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (Json{{"version", "1.7.8"}, {"previous", program + ".old"}}));
}

// A new program that cannot run is refused at its trial: nothing is swapped,
// the process goes on with its API.
TEST_F(DaemonUpdate, AProgramThatCannotRunIsNotInstalled) {
    testing::writeProgramArchive(world.assets + "/darwin.zip", world.box.write("broken", "not a program"));
    testing::ChildProcess daemon(argv, world.options);
    ASSERT_TRUE(waitLog(" update version=1.7.8 result=failed: ")) << log();
    EXPECT_NE(log().find(" update version=1.7.8 result=failed: the new program does not start: exec: exec format error\n"),
              std::string::npos)
        << log();
    EXPECT_TRUE(testing::waitFor(testing::localApiListens, patience));
    EXPECT_EQ(testing::readText(program), oldProgram);
    EXPECT_FALSE(testing::exists(program + ".old"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/update.json"));
    EXPECT_EQ(log().find("result=installed"), std::string::npos);
    EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(30)), 0);
}

// A new program that passes its trial but ends at every start, under the
// service manager, which starts the agent again whenever it ends (emulated
// here: the fake systemctl ends the agent, the test starts it again). The
// start after the last allowed one puts the old program back and starts it.
TEST_F(DaemonUpdate, AProgramThatEndsAtEveryStartIsRolledBack) {
    testing::writeProgramArchive(world.assets + "/darwin.zip",
                                 testing::markedProgram(world.box / "release-program", "1.7.8", "exit"));
    world.fake("systemctl", "kill -TERM $PPID\n");
    testing::ProcessOptions options = world.options;
    auto mark = platform::agentMark();
    options.env[mark.name] = mark.value;
    world.save("ALPHA", "QuillmereDB = {\n\t[\"version\"] = 1,\n}\n");

    int starts = 0;
    bool listening = false;
    auto deadline = std::chrono::steady_clock::now() + 2 * patience;
    while (!listening && std::chrono::steady_clock::now() < deadline) {
        testing::ChildProcess agent(argv, options);
        ++starts;
        testing::waitFor([&] { return !agent.running() || testing::localApiListens(); }, patience);
        // An old program that is about to update answers too: wait for the update's outcome.
        if (testing::localApiListens() && log().find("result=rolled back") != std::string::npos) {
            listening = true;
            EXPECT_TRUE(testing::waitFor([&] { return world.site->uploads().size() >= 1; }, patience)) << log();
            EXPECT_EQ(agent.stop(SIGTERM, std::chrono::seconds(30)), 0);
        } else {
            agent.wait(patience);
        }
    }
    ASSERT_TRUE(listening) << log();
    // The old program updated and was restarted, the new one ended three
    // times, the fourth start rolled back and restarted, the old one serves.
    EXPECT_EQ(starts, 6) << log();
    EXPECT_NE(log().find(" update version=1.7.8 result=rolled back: the new program ended 3 times before its API listened\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(testing::readText(program), oldProgram);
    EXPECT_FALSE(testing::exists(program + ".old"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/update.json"));
}

// Started from a terminal, a new program that never serves is ended by the
// guard's timer, which puts the old program back and becomes it.
TEST_F(DaemonUpdate, AProgramThatNeverListensIsRolledBack) {
    testing::writeProgramArchive(world.assets + "/darwin.zip",
                                 testing::markedProgram(world.box / "release-program", "1.7.8", "hang"));
    testing::ProcessOptions options = world.options;
    options.env["VELLIK_TEST_CONFIRM_SECONDS"] = "5";
    testing::ChildProcess daemon(argv, options);
    ASSERT_TRUE(waitLog(" update version=1.7.8 result=rolled back: the new program's API did not listen within 5 s\n"))
        << log();
    EXPECT_TRUE(testing::waitFor(testing::localApiListens, patience)) << log();
    EXPECT_EQ(testing::readText(program), oldProgram);
    EXPECT_FALSE(testing::exists(program + ".old"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/update.json"));
    // The old program serves again: a new save goes up.
    world.save("ALPHA", "QuillmereDB = {\n\t[\"version\"] = 2,\n}\n");
    EXPECT_TRUE(testing::waitFor([&] { return world.site->uploads().size() >= 1; }, patience)) << log();
    EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vellik
