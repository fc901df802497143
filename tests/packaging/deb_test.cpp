// The Debian package as a user gets it: built by cpack from this build,
// checked by lintian, inspected with dpkg-deb, installed into an empty root
// with dpkg, upgraded to a higher version, removed and purged; its programs'
// libraries come from the packages it depends on, and its session scripts do
// what they say with fake programs first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_EQ(field(info.out, "Section"), "net");
    // The long description is wrapped below 80 columns.
    for (const auto& line : linesOf(info.out)) {
        if (line.starts_with(" ")) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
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

// lintian (scripts/packages/linux.txt) finds no error and no warning.
TEST_F(Package, Lintian) {
    if (runProcess({"sh", "-c", "command -v lintian"}).status != 0) GTEST_SKIP() << "lintian is not installed";
    auto checked = runProcess({"lintian", "--info", "--pedantic", deb});
    std::vector<std::string> found;
    for (const auto& line : linesOf(checked.out + checked.err)) {
        if (line.starts_with("E: ") || line.starts_with("W: ")) found.push_back(line);
    }
    EXPECT_TRUE(found.empty()) << checked.out << checked.err;
    EXPECT_NE(checked.status, 2) << checked.err;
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
        {"/usr/bin/quillmere", "-rwxr-xr-x"},
        {"/usr/lib/systemd/user/wiki.orvane.vellik-uploader.service", "-rw-r--r--"},
        {"/usr/share/man/man1/orvane-vellik.1.gz", "-rw-r--r--"},
        {"/usr/share/man/man1/quillmere.1.gz", "-rw-r--r--"},
        {"/usr/share/doc/quillmere/copyright", "-rw-r--r--"},
        {"/usr/share/doc/quillmere/changelog.gz", "-rw-r--r--"},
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

// The same package with a higher version, as the next release would be.
std::string higherVersion(const std::string& deb, const std::string& folder, const std::string& version) {
    std::string tree = folder + "/tree";
    EXPECT_EQ(runProcess({"dpkg-deb", "-R", deb, tree}).status, 0);
    std::string control = testing::readText(tree + "/DEBIAN/control");
    auto at = control.find("\nVersion: ");
    control.replace(at, control.find('\n', at + 1) - at, "\nVersion: " + version);
    testing::writeText(tree + "/DEBIAN/control", control);
    std::string out = folder + "/quillmere_" + version + ".deb";
    auto built = runProcess({"dpkg-deb", "--root-owner-group", "-b", tree, out});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    return out;
}

// An empty root that dpkg installs into. Its maintainer scripts run outside
// it (the root holds no shell) with DPKG_ROOT naming it, as Debian's
// chrootless mode does, and with a fake systemctl first on PATH.
struct Root {
    Sandbox root;
    Sandbox tools;
    testing::ProcessOptions env;
    Root() {
        fs::create_directories(root / "var/lib/dpkg/info");
        fs::create_directories(root / "var/lib/dpkg/updates");
        testing::writeText(root / "var/lib/dpkg/status", "");
        testing::fakeProgram(tools / "bin", "systemctl", "printf '%s\\n' \"$*\" >> '" + tools / "systemctl.log" + "'\n");
        env.env["PATH"] = tools / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }
    testing::ProcessResult dpkg(std::vector<std::string> args) const {
        std::vector<std::string> argv{"dpkg", "--root=" + root.path(), "--log=/dev/null",
                                      // The root holds no libraries, so their packages cannot be there.
                                      "--force-depends", "--force-script-chrootless"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, env);
    }
    std::string status() const {
        return runProcess({"dpkg", "--root=" + root.path(), "-s", "quillmere"}).out;
    }
    // Every file under the root outside dpkg's own database.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            std::string path = e.path().string().substr(root.path().size());
            if (!e.is_directory() && !path.starts_with("/var/lib/dpkg")) out.push_back(path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A manual page as man shows it, from its file.
std::string manPage(const std::string& file) {
    testing::ProcessOptions options;
    options.env = {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}, {"LC_ALL", "C.UTF-8"}};
    auto shown = runProcess({"man", "-l", "-P", "cat", file}, options);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    return shown.out;
}

TEST_F(Package, InstallUpgradeRemoveAndPurgeInAnEmptyRoot) {
    Root r;
    std::string root = r.root.path();
    auto installed = r.dpkg({"-i", deb});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_NE(r.status().find("Status: install ok installed"), std::string::npos) << r.status();

    // The package's user service starts the packaged program with the session.
    std::string unit = testing::readText(root + "/usr/lib/systemd/user/" + unitName);
    EXPECT_NE(unit.find("\nExecStart=\"/usr/bin/orvane-vellik\" \"run\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=ORVANE_VELLIK_AGENT=1\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nConditionFileIsExecutable=/usr/bin/orvane-vellik\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nPartOf=graphical-session.target\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=graphical-session.target\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("XPC_SERVICE_NAME"), std::string::npos) << unit;

    // The control app beside the uploader is the very copy it carries, so
    // the uploader never writes into /usr/bin.
    EXPECT_EQ(testing::readText(root + "/usr/bin/quillmere"), testing::readText(QUILLMERE_CARRIED));

    // Both manual pages read in man.
    std::string uploaderPage = manPage(root + "/usr/share/man/man1/orvane-vellik.1.gz");
    EXPECT_NE(uploaderPage.find("orvane-vellik - send World of Warcraft records to Ambrel"), std::string::npos)
        << uploaderPage;
    EXPECT_NE(uploaderPage.find("ORVANE_VELLIK_AGENT"), std::string::npos);
    std::string appPage = manPage(root + "/usr/share/man/man1/quillmere.1.gz");
    EXPECT_NE(appPage.find("quillmere - window and tray icon of the Quillmere uploader"), std::string::npos) << appPage;

    // The desktop entry opens an installed program with an installed icon.
    std::string entry = testing::readText(root + "/usr/share/applications/quillmere.desktop");
    EXPECT_NE(entry.find("\nExec=/usr/libexec/quillmere/open-quillmere\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=quillmere\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    std::string session = testing::readText(root + "/etc/xdg/autostart/quillmere-session.desktop");
    EXPECT_NE(session.find("\nTryExec=/usr/libexec/quillmere/session-start\n"), std::string::npos);
    EXPECT_NE(session.find("\nExec=/usr/libexec/quillmere/session-start\n"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/share/icons/hicolor/48x48/apps/quillmere.png"));
    auto check = runProcess({"sh", "-c", "command -v desktop-file-validate"});
    if (check.status == 0) {
        for (const char* file : {"/usr/share/applications/quillmere.desktop", "/etc/xdg/autostart/quillmere-session.desktop"}) {
            auto valid = runProcess({"desktop-file-validate", root + file});
            EXPECT_EQ(valid.status, 0) << file << ": " << valid.out << valid.err;
        }
    }

    // Every library a program asks for directly comes from a package it depends on.
    auto info = runProcess({"dpkg-deb", "-f", deb, "Depends"});
    std::set<std::string> depends = packagesOf(linesOf(info.out).at(0));
    for (const char* program : {"usr/bin/orvane-vellik", "usr/bin/quillmere"}) {
        auto ldd = runProcess({"ldd", root + "/" + program});
        ASSERT_EQ(ldd.status, 0) << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
        auto needed = runProcess({"sh", "-c", "readelf -d \"$0\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'",
                                  root + "/" + program});
        for (const auto& lib : linesOf(needed.out)) {
            auto found = runProcess({"sh", "-c",
                                     "p=$(ldd \"$0\" | awk -v l=\"$1\" '$2 == \"=>\" && $1 == l {print $3} "
                                     "$2 != \"=>\" && $1 ~ (\"/\" l \"$\") {print $1}'); "
                                     "dpkg -S \"$(readlink -f \"$p\")\" 2>/dev/null || dpkg -S \"$p\"",
                                     root + "/" + program, lib});
            std::string owner = found.out.substr(0, found.out.find(':'));
            EXPECT_TRUE(depends.count(owner)) << program << " needs " << lib << " from " << found.out;
        }
    }

    std::vector<std::string> first = r.files();

    // Upgrade: the next version's package replaces every file in place.
    Sandbox next;
    std::string higher = higherVersion(deb, next.path(), "1.7.7.1");
    auto upgraded = r.dpkg({"-i", higher});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_NE(r.status().find("\nVersion: 1.7.7.1\n"), std::string::npos) << r.status();
    EXPECT_EQ(r.files(), first);
    EXPECT_EQ(testing::readText(root + "/usr/lib/systemd/user/" + unitName), unit);

    // Remove: the programs, the unit and the scripts go; the autostart entry
    // is the administrator's and stays, and its TryExec names a program that
    // is gone, so no desktop runs it.
    auto removed = r.dpkg({"-r", "quillmere"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(r.files(), std::vector<std::string>{"/etc/xdg/autostart/quillmere-session.desktop"});
    EXPECT_FALSE(testing::exists(root + "/usr/libexec/quillmere/session-start"));

    // Purge: an administrator had enabled the service for everyone; that
    // link goes, and nothing is left.
    fs::create_directories(root + "/etc/systemd/user/graphical-session.target.wants");
    fs::create_symlink("/usr/lib/systemd/user/" + std::string(unitName),
                       root + "/etc/systemd/user/graphical-session.target.wants/" + unitName);
    auto purged = r.dpkg({"-P", "quillmere"});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string path = e.path().string().substr(root.size());
        if (!e.is_directory() && !path.starts_with("/var/lib/dpkg")) left.push_back(path);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/etc/systemd/user/graphical-session.target.wants/" + unitName)));
    // The host's service manager was never asked.
    EXPECT_FALSE(testing::exists(r.tools / "systemctl.log"));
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

    // A unit file alone is not an enabled service.
    tree.write(std::string("home/.config/systemd/user/") + unitName, "[Unit]\n");
    auto notEnabled = runProcess({start}, env({{"DISPLAY", ":5"}}));
    EXPECT_EQ(notEnabled.status, 0) << notEnabled.err;
    EXPECT_EQ(calls(), "");

    // Enabled by setup: the link to the package's unit in the user's folder.
    fs::create_directories(tree / "home/.config/systemd/user/graphical-session.target.wants");
    fs::create_symlink(std::string("/usr/lib/systemd/user/") + unitName,
                       tree / "home/.config/systemd/user/graphical-session.target.wants/" + unitName);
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
    testing::fakeProgram(tree / "home/.config/orvane-vellik", "quillmere",
                         "printf '%s\\n' \"$0\" \"$@\" > '" + tree / "opened" + "'\n");
    auto opened = runProcess({tree / "usr/libexec/quillmere/open-quillmere", "--tray"}, env({}));
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(testing::readText(tree / "opened"), tree / "home/.config/orvane-vellik/quillmere\n--tray\n");
}

// Without a copy (the packaged uploader runs, or nothing is set up) the
// packaged control app opens.
TEST_F(Scripts, OpenOtherwiseThePackagedApp) {
    testing::fakeProgram(tree / "usr/bin", "quillmere", "printf '%s\\n' \"$@\" > '" + tree / "opened" + "'\n");
    auto opened = runProcess({tree / "usr/libexec/quillmere/open-quillmere"}, env({}));
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_TRUE(testing::exists(tree / "opened"));
}

}  // namespace
}  // namespace vellik
