// The uploader killed at random moments of its upload passes: every state
// file must stay readable, and a clean pass afterwards must leave the latest
// save at the site, in the ledger and in the history. A short run here; a
// long one on request with VELLIK_CRASH_KILLS=<count>.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "discovery/game_folder.h"
#include "frame/digest.h"
#include "frame/settings.h"
#include "frame/state.h"
#include "support/site.h"
#include "support/support.h"

extern char** environ;

namespace vellik {
namespace {

using testing::Sandbox;
using testing::Site;

int killsRequested() {
    const char* text = std::getenv("VELLIK_CRASH_KILLS");
    return text ? std::atoi(text) : 40;
}

struct Crash : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player"}, ""}};
    std::string root = box / "World of Warcraft";
    std::string stateDir = box / "home/.config/orvane-vellik";
    std::string savePath;
    std::vector<std::string> env;

    void SetUp() override {
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
        box.write("home/.config/orvane-vellik/key", "key-a\n");
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
                entry.starts_with("XPC_SERVICE_NAME="))
                continue;
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + box / "home");
        env.push_back("XDG_CONFIG_HOME=" + box / "home/.config");
    }

    void save(int round) {
        savePath = box.write("World of Warcraft/_retail_/WTF/Account/ALPHA/SavedVariables/Quillmere.lua",
                             "QuillmereDB = {\n\t[\"round\"] = " + std::to_string(round) + ",\n}\n");
        testing::setAge(savePath, 60);
    }

    pid_t start() {
        std::vector<std::string> args = {testing::programPath(), "run", "--once", "--wow", root, "--endpoint",
                                         site.endpoint()};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("spawn failed");
        return pid;
    }

    static int finish(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(Crash, KilledPassesLeaveReadableStateAndACleanPassCatchesUp) {
    // How long one whole pass with an upload takes here once the state folder
    // exists, so that kills land all over such a pass.
    save(-1);
    ASSERT_EQ(finish(start()), 0);
    save(0);
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(start()), 0);
    auto passTime = std::chrono::steady_clock::now() - began;
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(passTime).count() * 6 / 5;

    std::mt19937 random(std::random_device{}());
    int kills = killsRequested();
    int killed = 0;
    for (int round = 1; round <= kills; ++round) {
        save(round);
        pid_t pid = start();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
        if (::kill(pid, SIGKILL) == 0 && finish(pid) == 128 + SIGKILL) ++killed;
        testing::expectStateReadable(stateDir, "after kill " + std::to_string(round));
        if (HasFailure()) return;
    }
    // Kills land inside passes, not only after them.
    EXPECT_GT(killed, kills / 4);
    std::printf("%d of %d passes killed mid-way\n", killed, kills);

    ASSERT_EQ(finish(start()), 0);
    auto uploads = site.uploads();
    ASSERT_FALSE(uploads.empty());
    std::string body = site.uploadBody(uploads.back());
    EXPECT_NE(body.find("\"round\":" + std::to_string(kills)), std::string::npos) << body;

    auto state = openStateAt(stateDir);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->ledger.saves);
    EXPECT_EQ(state->ledger.key, digest("key-a"));
    EXPECT_TRUE(state->ledger.saves->contains(digest(savePath)));
    auto sends = readSends(*state);
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.front().save, digest(savePath));
    EXPECT_TRUE(sends.front().result == "accepted" || sends.front().result == "duplicate") << sends.front().result;

    // And a pass after that has nothing left to send.
    auto before = site.uploads().size();
    ASSERT_EQ(finish(start()), 0);
    EXPECT_EQ(site.uploads().size(), before);
}

}  // namespace
}  // namespace vellik
