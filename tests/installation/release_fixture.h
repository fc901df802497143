// A signed release on the stand-in site for the installation tests: a fresh
// signing key, the addon package, and the uploader run as a process that
// trusts that key, with fake service manager and browser programs first on
// PATH that record how they were called.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive.h"
#include "discovery/game_folder.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik::testing {

// The uploader built for these tests (see test_program.cpp).
inline std::string testProgram() { return VELLIK_TEST_PROGRAM; }

// A copy of the test program at path that runs as version, with a fault
// (see test_program.cpp): "none", "exit" or "hang".
inline std::string markedProgram(const std::string& path, const std::string& version,
                                 const std::string& fault = "none") {
    writeText(path, readText(testProgram()) + "\nvellik-test version=" + version + " fault=" + fault + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Makes a signing key in file and returns its public half in the build setting's form.
inline std::string makeReleaseKey(const std::string& file) {
    auto made = runProcess({sitePython(), siteScript(), "keygen", file});
    if (made.status != 0) throw std::runtime_error("keygen: " + made.err);
    std::string key = made.out.substr(0, made.out.find('\n'));
    return key;
}

// The addon package of a release: its table of contents and one file.
inline void writeAddonArchive(const std::string& path, const std::string& version) {
    writeArchive(path, {{"Quillmere/", "", S_IFDIR | 0755},
                        {"Quillmere/Quillmere.toc",
                         "## Interface: 110200\n## Title: Quillmere\n## Version: " + version + "\n", S_IFREG | 0644},
                        {"Quillmere/Quillmere.lua", "-- the addon\n", S_IFREG | 0644}});
}

// The program archive of a release holding programFile as its uploader;
// stored uncompressed, since test programs are large and deflating them slow.
inline void writeProgramArchive(const std::string& path, const std::string& programFile) {
    writeArchive(path, {{"Quillmere.app/", "", S_IFDIR | 0755},
                        {"Quillmere.app/Contents/", "", S_IFDIR | 0755},
                        {"Quillmere.app/Contents/MacOS/", "", S_IFDIR | 0755},
                        {"Quillmere.app/Contents/MacOS/orvane-vellik", readText(programFile), S_IFREG | 0755, true},
                        {"Quillmere.app/Contents/Info.plist", "<plist/>\n", S_IFREG | 0644}});
}

struct ReleaseWorld {
    Sandbox box;
    std::string releaseKey = makeReleaseKey(box / "release.key");
    std::string assets = box / "assets";
    std::string bin = box / "bin";
    std::string calls = box / "calls";  // one line per faked program run: name and arguments
    std::unique_ptr<Site> site;
    ProcessOptions options;
    std::string root = box / "World of Warcraft";

    explicit ReleaseWorld(const std::string& releaseVersion = "1.7.7", std::vector<std::string> siteArgs = {}) {
        ::mkdir(assets.c_str(), 0755);
        ::mkdir(bin.c_str(), 0755);
        writeAddonArchive(assets + "/addon.zip", "1.7.7");
        std::vector<std::string> args = {"--key", "key-a=player", "--release-key", box / "release.key", "--assets",
                                         assets, "--release-version", releaseVersion, "--quiet"};
        args.insert(args.end(), siteArgs.begin(), siteArgs.end());
        site = std::make_unique<Site>(SiteOptions{args, ""});

        box.write("World of Warcraft/.build.info",
                  buildInfo({{"wow", "11.2.0.62213"}, {"wow_classic_era", "1.15.7.61582"}}));
        makeClient(root, "_retail_", "wow");
        makeClient(root, "_classic_era_", "wow_classic_era");

        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        options.env["PATH"] = hermeticPath(bin);
        options.env["VELLIK_TEST_RELEASE_KEY"] = releaseKey;
        // The control app that the uploader starts finds no display and leaves at once.
        options.unset = {"XPC_SERVICE_NAME", "ORVANE_VELLIK_AGENT", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        // The service manager accepts everything unless a test says otherwise.
        fake("systemctl", "");
    }

    // A fake program that logs its arguments, then runs script.
    void fake(const std::string& name, const std::string& script) {
        fakeProgram(bin, name, "echo \"" + name + " $*\" >> '" + calls + "'\n" + script);
    }
    std::vector<std::string> callLines() const {
        std::vector<std::string> lines;
        if (!exists(calls)) return lines;
        std::string text = readText(calls);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    std::string stateDir() const { return box / "home/.config/orvane-vellik"; }
    std::string unitFile() const { return box / "home/.config/systemd/user/wiki.orvane.vellik-uploader.service"; }
    std::string endpoint() const { return site->endpoint(); }

    void save(const std::string& account, const std::string& text) {
        std::string path =
            box.write("World of Warcraft/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua", text);
        setAge(path, 60);
    }
    void storeKey(const std::string& key) { box.write("home/.config/orvane-vellik/key", key + "\n"); }

    ProcessResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return runProcess(args, options);
    }
};

}  // namespace vellik::testing
