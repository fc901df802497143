// A running service whose program file an upgrade replaces or a removal
// takes away, as a real process: a copy of the built program runs from a
// folder of its own, the next version's build is put over it the way dpkg
// does (a new file renamed over the old), and the stand-in site receives the
// uploads.
// Under the agent a fake systemctl first on PATH records the restart and
// performs it as the service manager would: it stops the service and starts
// the unit's command again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "discovery/game_folder.h"
#include "common/build_config.h"
#include "common/json.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;

// The status document from the local API; null when none answers.
Json status() {
    int fd = testing::connectLocalApi();
    if (fd < 0) return nullptr;
    std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47930\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return nullptr;
    auto doc = parseJSON(answer.substr(body + 4));
    return doc ? *doc : Json(nullptr);
}

std::string statusVersion() {
    Json doc = status();
    return doc.is_object() && doc.contains("version") && doc["version"].is_string() ? doc["version"].get<std::string>()
                                                                                   : "";
}

// The next release's build of the uploader.
std::string newerVersion() { return VELLIK_NEXT_VERSION; }
std::string newerBuild() { return testing::readText(VELLIK_NEXT_PROGRAM); }

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct Upgrade : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player"}, ""}};
    std::string root = box / "World of Warcraft";
    std::string program = box / "bin/orvane-vellik";
    std::vector<std::string> argv;
    testing::ProcessOptions options;
    testing::ChildProcess daemon;

    void SetUp() override {
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
        box.write("home/.config/orvane-vellik/key", "key-a\n");
        fs::create_directories(box / "bin");
        fs::copy_file(testing::programPath(), program);
        fs::permissions(program, fs::perms(0755));
        argv = {program, "run", "--wow", root, "--endpoint", site.endpoint()};
        options.env = {{"HOME", box / "home"},
                       {"XDG_CONFIG_HOME", box / "home/.config"},
                       {"PATH", box / "fake" + ":/usr/bin:/bin"},
                       // Wake-ups every second stand in for the quarter-hour tick.
                       {"VELLIK_TEST_TIMER_SECONDS", "1"}};
        options.unset = {"XPC_SERVICE_NAME", "ORVANE_VELLIK_AGENT", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        fs::create_directories(box / "fake");
        testing::fakeProgram(box / "fake", "hostnamectl", "echo test-computer\n");
    }
    void TearDown() override {
        daemon.stop(SIGTERM, 10s);
        // The service the fake service manager started is no child of ours.
        if (testing::exists(box / "restarted.pid")) {
            pid_t pid = std::stoi(testing::readText(box / "restarted.pid"));
            if (alive(pid)) ::kill(pid, SIGTERM);
            EXPECT_TRUE(testing::waitFor([&] { return !alive(pid); }, 10s));
        }
    }
    std::string log() const {
        std::string file = box / "home/.config/orvane-vellik/uploader.log";
        return testing::exists(file) ? testing::readText(file) : "";
    }
    void start() {
        daemon = testing::ChildProcess(argv, options, box / "daemon.err");
        ASSERT_TRUE(testing::waitFor([] { return statusVersion() == build::programVersion; }, 20s)) << log();
        // Releases carry no program for this build: its package manager updates it.
        EXPECT_EQ(status().value("canUpdate", Json(nullptr)), Json(false));
    }
    // As dpkg unpacks: the new file beside the old, then renamed over it.
    void replaceProgram(const std::string& bytes) {
        testing::writeText(program + ".dpkg-new", bytes);
        fs::permissions(program + ".dpkg-new", fs::perms(0755));
        fs::rename(program + ".dpkg-new", program);
    }
    std::string writeSave(const std::string& text) {
        std::string path = root + "/_retail_/WTF/Account/ALPHA/SavedVariables/Quillmere.lua";
        fs::create_directories(fs::path(path).parent_path());
        testing::writeText(path, text);
        return path;
    }
};

TEST_F(Upgrade, AReplacedProgramRestartsOntoTheNewVersionAndLosesNoSave) {
    struct Case {
        std::string name;
        bool agent;
    } cases[] = {{"under the agent", true}, {"started by hand", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name != cases[0].name) {
            TearDown();
            fs::remove_all(box / "home/.config/orvane-vellik/uploader.log");
            fs::remove(box / "restarted.pid");
            fs::remove(box / "systemctl.log");
            fs::copy_file(testing::programPath(), program, fs::copy_options::overwrite_existing);
            fs::permissions(program, fs::perms(0755));
        }
        if (c.agent) {
            options.env["ORVANE_VELLIK_AGENT"] = "1";
            // Stops the service, and once it is gone starts the unit's command again.
            std::string command;
            for (const auto& word : argv) command += " '" + word + "'";
            testing::fakeProgram(box / "fake", "systemctl",
                                 "printf '%s\\n' \"$*\" >> '" + box / "systemctl.log" + "'\n"
                                 "case \"$*\" in *restart*) ;; *) exit 0 ;; esac\n"
                                 "old=$PPID\n"
                                 "kill -TERM \"$old\"\n"
                                 "( while kill -0 \"$old\" 2>/dev/null; do sleep 0.1; done\n"
                                 "  exec" + command + " ) >> '" + box / "daemon.err" + "' 2>&1 < /dev/null &\n"
                                 "echo $! > '" + box / "restarted.pid" + "'\n");
        } else {
            options.env.erase("ORVANE_VELLIK_AGENT");
            testing::fakeProgram(box / "fake", "systemctl", "printf '%s\\n' \"$*\" >> '" + box / "systemctl.log" + "'\n");
        }
        start();
        ASSERT_TRUE(testing::waitFor([&] { return log().find(" pass saves=") != std::string::npos; }, 20s)) << log();
        size_t uploadsBefore = site.uploads().size();

        std::string text = "QuillmereDB = {[\"case\"] = \"" + c.name + "\"}\n";
        writeSave(text);
        replaceProgram(newerBuild());
        auto replaced = std::chrono::steady_clock::now();

        if (c.agent) {
            // The old process ends cleanly; the service manager starts the new one.
            EXPECT_EQ(daemon.wait(20s), 0) << log();
        }
        ASSERT_TRUE(testing::waitFor([&] { return statusVersion() == newerVersion(); }, 20s))
            << statusVersion() << "\n" << log() << testing::readText(box / "daemon.err");
        EXPECT_LT(std::chrono::steady_clock::now() - replaced, 20s);
        if (!c.agent) {
            EXPECT_TRUE(daemon.running()) << "the process became the new program in its own place";
        }

        ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() > uploadsBefore; }, 30s)) << log();
        auto uploads = site.uploads();
        EXPECT_NE(site.uploadBody(uploads.back()).find(c.name), std::string::npos);
        EXPECT_NE(log().find(" program result=replaced\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("restart result=failed"), std::string::npos) << log();
        if (c.agent) {
            EXPECT_EQ(testing::readText(box / "systemctl.log"),
                      "--user --no-block restart wiki.orvane.vellik-uploader.service\n");
        } else {
            EXPECT_FALSE(testing::exists(box / "systemctl.log"));
        }
    }
}

TEST_F(Upgrade, ARemovedProgramEndsTheServiceWithStatusZero) {
    for (bool agent : {true, false}) {
        SCOPED_TRACE(agent ? "under the agent" : "started by hand");
        if (agent) options.env["ORVANE_VELLIK_AGENT"] = "1";
        else options.env.erase("ORVANE_VELLIK_AGENT");
        testing::fakeProgram(box / "fake", "systemctl", "printf '%s\\n' \"$*\" >> '" + box / "systemctl.log" + "'\n");
        fs::copy_file(testing::programPath(), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        start();
        fs::remove(program);
        EXPECT_EQ(daemon.wait(20s), 0) << log();
        EXPECT_NE(log().find(" program result=removed\n"), std::string::npos) << log();
        // Nothing asked the service manager for anything: the unit's condition
        // keeps it from starting a file that is no more.
        EXPECT_FALSE(testing::exists(box / "systemctl.log"));
        fs::remove(box / "home/.config/orvane-vellik/uploader.log");
    }
}

}  // namespace
}  // namespace vellik
