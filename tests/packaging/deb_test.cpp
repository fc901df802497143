// The Debian package as a user gets it: built by cpack from this build,
// inspected with dpkg-deb, installed into an empty root with dpkg and purged
// again; its programs' libraries come from the packages it depends on, and
// its session scripts do what they say with fake programs first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "support/support.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;
using testing::Sandbox;

constexpr const char* unitName = "wiki.orvane.vellik-uploader.service";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The value of a control field ("Depends: ...").
std::string field(const std::string& control, const std::string& name) {
    for (const auto& line : linesOf(control)) {
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    }
    return "";
}

// The package names of a Depends field, alternatives and versions dropped.
std::set<std::string> packagesOf(const std::string& depends) {
    std::set<std::string> out;
    std::string name;
    bool inName = true;
    for (char c : depends + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty()) out.insert(name);
            name.clear();
            inName = true;
        } else if (c == ' ' || c == '(' || c == ':') {
            if (!name.empty()) inName = false;
        } else if (inName) {
            name += c;
        }
    }
    return out;
}

// The package, built once for the whole test program (cpack takes a while)
// in a folder removed at exit; empty when the build failed.
const std::string& builtPackage() {
    static Sandbox box;
    static const std::string deb = [] {
        testing::ProcessOptions options;
        options.cwd = VELLIK_BINARY_DIR;
        auto made = runProcess({"cpack", "-G", "DEB", "-B", box / "out", "--config",
                                std::string(VELLIK_BINARY_DIR) + "/CPackConfig.cmake"},
                               options);
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        for (const auto& name : testing::listDir(box / "out")) {
            if (name.ends_with(".deb")) return box / ("out/" + name);
        }
        return std::string();
    }();
    return deb;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        deb = builtPackage();
        ASSERT_FALSE(deb.empty()) << "no package was built";
    }
    std::string deb;
};

TEST_F(Package, ControlFields) {
    EXPECT_EQ(fs::path(deb).filename(), "quillmere_1.7.7_" + linesOf(runProcess({"dpkg", "--print-architecture"}).out)[0] + ".deb");
    auto info = runProcess({"dpkg-deb", "-f", deb});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(field(info.out, "Package"), "quillmere");
    EXPECT_EQ(field(info.out, "Version"), "1.7.7");
    EXPECT_EQ(field(info.out, "Section"), "games");
    EXPECT_FALSE(field(info.out, "Maintainer").empty());
    std::set<std::string> depends = packagesOf(field(info.out, "Depends"));
    for (const char* want : {"systemd", "libc6", "libcurl4", "libssl3", "libzip4", "libdeflate0", "libqt6core6",
                             "libqt6widgets6", "libqt6network6", "libstdc++6"}) {
        EXPECT_TRUE(depends.count(want)) << want << " missing from " << field(info.out, "Depends");
    }
    EXPECT_EQ(field(info.out, "Recommends"), "xdg-utils, zenity | kdialog");
    auto conffiles = runProcess({"dpkg-deb", "-I", deb, "conffiles"});
    EXPECT_EQ(conffiles.out, "/etc/xdg/autostart/quillmere-session.desktop\n");
}

TEST_F(Package, Files) {
    auto listing = runProcess({"dpkg-deb", "-c", deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::map<std::string, std::string> files;  // path -> mode
    for (const auto& line : linesOf(listing.out)) {
        auto path = line.substr(line.find("./") + 1);
        if (line[0] != 'd') files[path] = line.substr(0, 10);
    }
    std::map<std::string, std::string> want = {
        {"/usr/bin/orvane-vellik", "-rwxr-xr-x"},
        {"/usr/bin/Quillmere", "-rwxr-xr-x"},
        {"/usr/libexec/quillmere/open-quillmere", "-rwxr-xr-x"},
        {"/usr/libexec/quillmere/session-start", "-rwxr-xr-x"},
        {"/usr/share/applications/quillmere.desktop", "-rw-r--r--"},
        {"/etc/xdg/autostart/quillmere-session.desktop", "-rw-r--r--"},
        {"/usr/share/icons/hicolor/scalable/apps/quillmere.svg", "-rw-r--r--"},
    };
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        std::string n = std::to_string(size);
        want["/usr/share/icons/hicolor/" + n + "x" + n + "/apps/quillmere.png"] = "-rw-r--r--";
    }
    EXPECT_EQ(files, want);
}

TEST_F(Package, InstallsIntoAnEmptyRootAndPurgesClean) {
    Sandbox root;
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    testing::writeText(root / "var/lib/dpkg/status", "");
    // The root holds no libraries, so their packages cannot be there.
    auto installed = runProcess({"dpkg", "--root=" + root.path(), "--log=/dev/null", "--force-depends", "-i", deb});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    auto status = runProcess({"dpkg", "--root=" + root.path(), "-s", "quillmere"});
    EXPECT_NE(status.out.find("Status: install ok installed"), std::string::npos) << status.out;

    // The desktop entry opens an installed program with an installed icon.
    std::string entry = testing::readText(root / "usr/share/applications/quillmere.desktop");
    EXPECT_NE(entry.find("\nExec=/usr/libexec/quillmere/open-quillmere\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=quillmere\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    std::string session = testing::readText(root / "etc/xdg/autostart/quillmere-session.desktop");
    EXPECT_NE(session.find("\nExec=/usr/libexec/quillmere/session-start\n"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor/48x48/apps/quillmere.png"));
    auto check = runProcess({"sh", "-c", "command -v desktop-file-validate"});
    if (check.status == 0) {
        for (const char* file : {"usr/share/applications/quillmere.desktop", "etc/xdg/autostart/quillmere-session.desktop"}) {
            auto valid = runProcess({"desktop-file-validate", root / file});
            EXPECT_EQ(valid.status, 0) << file << ": " << valid.out << valid.err;
        }
    }

    // Every library a program asks for directly comes from a package it depends on.
    auto info = runProcess({"dpkg-deb", "-f", deb, "Depends"});
    std::set<std::string> depends = packagesOf(linesOf(info.out).at(0));
    for (const char* program : {"usr/bin/orvane-vellik", "usr/bin/Quillmere"}) {
        auto ldd = runProcess({"ldd", root / program});
        ASSERT_EQ(ldd.status, 0) << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
        auto needed = runProcess({"sh", "-c", "readelf -d \"$0\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'",
                                  root / program});
        for (const auto& lib : linesOf(needed.out)) {
            auto found = runProcess({"sh", "-c",
                                     "p=$(ldd \"$0\" | awk -v l=\"$1\" '$2 == \"=>\" && $1 == l {print $3} "
                                     "$2 != \"=>\" && $1 ~ (\"/\" l \"$\") {print $1}'); "
                                     "dpkg -S \"$(readlink -f \"$p\")\" 2>/dev/null || dpkg -S \"$p\"",
                                     root / program, lib});
            std::string owner = found.out.substr(0, found.out.find(':'));
            EXPECT_TRUE(depends.count(owner)) << program << " needs " << lib << " from " << found.out;
        }
    }

    auto purged = runProcess({"dpkg", "--root=" + root.path(), "--log=/dev/null", "-P", "quillmere"});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        std::string path = e.path().string().substr(root.path().size());
        if (!e.is_directory() && !path.starts_with("/var/lib/dpkg")) left.push_back(path);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// The session scripts as the package installs them, run from a copy of
// their place in the package with fake programs first on PATH.
class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree / "usr/libexec/quillmere");
        for (const char* script : {"open-quillmere", "session-start"}) {
            fs::copy_file(std::string(VELLIK_SOURCE_DIR) + "/packaging/linux/" + script,
                          tree / "usr/libexec/quillmere" + "/" + script);
        }
        testing::fakeProgram(tree / "bin", "systemctl",
                             "printf '%s\\n' \"$*\" >> '" + tree / "systemctl.log" + "'\n");
    }
    std::string calls() const {
        return testing::exists(tree / "systemctl.log") ? testing::readText(tree / "systemctl.log") : "";
    }
    testing::ProcessOptions env(std::map<std::string, std::string> more) const {
        more["PATH"] = tree / "bin" + ":/usr/bin:/bin";
        more["HOME"] = tree / "home";
        testing::ProcessOptions options;
        options.env = std::move(more);
        options.unset = {"XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
        return options;
    }
    Sandbox tree;
};

TEST_F(Scripts, SessionStartOnlyForAnAgentThatIsSetUp) {
    std::string start = tree / "usr/libexec/quillmere/session-start";
    auto nothing = runProcess({start}, env({{"DISPLAY", ":5"}}));
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(calls(), "");

    tree.write(std::string("home/.config/systemd/user/") + unitName, "[Unit]\n");
    auto started = runProcess({start}, env({{"DISPLAY", ":5"}, {"XAUTHORITY", "/run/user/1/xauth"}}));
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(calls(), std::string("--user import-environment DISPLAY XAUTHORITY\n--user start ") + unitName + "\n");

    // The configuration folder of XDG_CONFIG_HOME, and no display to hand over.
    fs::remove(tree / "systemctl.log");
    fs::rename(tree / "home/.config", tree / "config");
    auto moved = runProcess({start}, env({{"XDG_CONFIG_HOME", tree / "config"}}));
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(calls(), std::string("--user start ") + unitName + "\n");
}

TEST_F(Scripts, OpenPrefersTheInstalledCopy) {
    tree.write("home/.config/orvane-vellik/orvane-vellik", "");
    fs::permissions(tree / "home/.config/orvane-vellik/orvane-vellik", fs::perms::owner_all);
    testing::fakeProgram(tree / "home/.config/orvane-vellik", "Quillmere",
                         "printf '%s\\n' \"$0\" \"$@\" > '" + tree / "opened" + "'\n");
    auto opened = runProcess({tree / "usr/libexec/quillmere/open-quillmere", "--tray"}, env({}));
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(testing::readText(tree / "opened"), tree / "home/.config/orvane-vellik/Quillmere\n--tray\n");
}

}  // namespace
}  // namespace vellik
