// A player's computer for tests of the running service: a game folder with
// one retail client, the stand-in site, and a HOME where the service runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "discovery/game_folder.h"
#include "service/daemon.h"
#include "service/running_daemon.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik::testing {

struct Computer {
    Sandbox box;
    Site site;
    std::string root = box / "World of Warcraft";
    RunningDaemon daemon{box / "home"};

    // siteArgs go to the stand-in site: the keys it accepts, by default one.
    explicit Computer(std::vector<std::string> siteArgs = {"--key", "key-a=player"})
        : site{SiteOptions{std::move(siteArgs), ""}} {
        box.write("World of Warcraft/.build.info", buildInfo({{"wow", "11.2.0.62213"}}));
        makeClient(root, "_retail_", "wow");
    }

    std::string savePath(const std::string& account) const {
        return root + "/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua";
    }
    // A save written now; an aged one is read at once instead of after the still wait.
    std::string writeSave(const std::string& account, const std::string& text, bool aged) const {
        std::string path = savePath(account);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeText(path, text);
        if (aged) setAge(path, 60);
        return path;
    }
    void link(const std::string& key) const { box.write("home/.config/orvane-vellik/key", key + "\n"); }
    bool waitUploads(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitFor([&] { return site.uploads().size() >= n; }, timeout);
    }
};

// One GET on the local API, answered whole.
inline std::string getApi(const std::string& path) {
    int fd = connectLocalApi();
    if (fd < 0) return "";
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + apiAddress + "\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
}

}  // namespace vellik::testing
