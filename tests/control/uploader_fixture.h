// The uploader's daemon as a user runs it, for the local API's end-to-end
// tests: its own HOME, a game folder with one client, the stand-in site, and
// fake system programs first on PATH (systemctl, hostnamectl, xdg-open) that
// note how they were called.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api_client.h"
#include "discovery/game_folder.h"
#include "common/digest.h"
#include "support/site.h"

namespace vellik::testing {

struct Uploader : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player", "--quiet"}, ""}};
    ProcessOptions options;
    std::string root = box / "World of Warcraft";
    std::string bin = box / "bin";
    std::string state = box / "home/.config/orvane-vellik";
    std::string unit = box / "home/.config/systemd/user/wiki.orvane.vellik-uploader.service";
    std::unique_ptr<DaemonProcess> daemon;

    void SetUp() override {
        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        options.env["PATH"] = testing::hermeticPath(bin);
        options.unset = {"XPC_SERVICE_NAME"};
        fakeProgram(bin, "systemctl", "echo \"$*\" >> '" + box.path() + "/systemctl.log'\n");
        fakeProgram(bin, "hostnamectl", "echo 'Test Box'\n");
        fakeProgram(bin, "xdg-open", "echo \"$*\" >> '" + box.path() + "/browser.log'\n");
        game(root);
    }
    void TearDown() override {
        if (daemon) daemon->stop();
    }

    // A game folder with a usable retail client.
    void game(const std::string& folder) const {
        std::filesystem::create_directories(folder);
        writeText(folder + "/.build.info", buildInfo({{"wow", "11.2.0.62213"}}));
        makeClient(folder, "_retail_", "wow");
    }
    // A save of account in the game folder, written a while ago.
    std::string save(const std::string& account, const std::string& text, const std::string& folder = "") const {
        std::string path = (folder.empty() ? root : folder) + "/_retail_/WTF/Account/" + account +
                           "/SavedVariables/Quillmere.lua";
        std::filesystem::create_directories(path.substr(0, path.rfind('/')));
        writeText(path, text);
        setAge(path, 60);
        return path;
    }
    void link() const {
        std::filesystem::create_directories(state);
        writeText(state + "/key", "key-a\n");
    }

    void start(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"--wow", root};
        args.push_back("--endpoint");
        args.push_back(site.endpoint());
        daemon = std::make_unique<DaemonProcess>(args, options, box / "daemon.out");
        ASSERT_TRUE(daemon->ready()) << readText(box / "daemon.out");
    }
    // Waits until the pass made at start is over.
    // The API answers before the first wake-up, so an idle status alone can
    // come before that pass has even begun: its log line is waited for too.
    bool idle() const {
        return waitFor([&] {
            std::string log = exists(state + "/uploader.log") ? readText(state + "/uploader.log") : "";
            bool passed = log.find("by=service pass ") != std::string::npos ||
                          log.find("by=service game folder result=refused") != std::string::npos;
            return passed && status()["busy"].is_null();
        });
    }
    std::string token() const {
        std::string text = readText(state + "/control-token");
        return text.substr(0, text.find('\n'));
    }
    Answer post(const std::string& path, const std::string& body = "{}") const {
        return command(apiPortForTests, path, token(), body);
    }
    Json status() const { return call(apiPortForTests, "GET", "/v1/status").json(); }
    std::string log(const std::string& name) const { return exists(box / name) ? readText(box / name) : ""; }
};

}  // namespace vellik::testing
