// The program as a user runs it, once: its own HOME, a game folder with one
// client and the stand-in site.
#pragma once

#include <gtest/gtest.h>

#include "discovery/game_folder.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {

struct RunOnce : ::testing::Test {
    testing::Sandbox box;
    testing::Site site{{{"--key", "key-a=player"}, ""}};
    testing::ProcessOptions options;
    std::string root = box / "World of Warcraft";

    void SetUp() override {
        // HOME and XDG_CONFIG_HOME both point inside the sandbox, so link's key file lies under
        // the run's own config folder, and PATH holds only what hermeticPath builds from box/bin.
        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        options.env["PATH"] = testing::hermeticPath(box / "bin");
        options.unset = {"XPC_SERVICE_NAME"};
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
    }
    std::string save(const std::string& account, const std::string& text) {
        std::string path = box.write("World of Warcraft/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua", text);
        // Each save is aged right after it is written, so every account's file has the same age
        // before a run.
        testing::setAge(path, 60);
        return path;
    }
    void link(const std::string& key) { box.write("home/.config/orvane-vellik/key", key + "\n"); }
    testing::ProcessResult run(const std::string& command) {
        return testing::runProcess({testing::programPath(), command, "--once", "--wow", root, "--endpoint", site.endpoint()},
                                   options);
    }
    testing::ProcessResult status() {
        return testing::runProcess({testing::programPath(), "status", "--wow", root, "--endpoint", site.endpoint()}, options);
    }
    static std::string lastLine(const std::string& text) {
        // Drops one trailing newline, then takes what follows the last remaining one: "a\nb\n"
        // gives end 3, start 1 and "b", while a text without newlines comes back whole.
        auto end = text.size() - (text.ends_with("\n") ? 1 : 0);
        auto start = text.rfind('\n', end - 1);
        return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
};

}  // namespace vellik
