// The portable bundle as the release script makes it: every ELF file finds
// its libraries inside the bundle or among the few the system must provide,
// the archives hold plain files and folders the update's reader accepts, the
// uploader runs in a chroot that holds nothing but glibc and the bundle, and
// the control app shows its window on Xvfb with no help from the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "installation/extract.h"
#include "support/support.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;

// The bundle's folder and archive base name; made is where the release script leaves its product,
// and root is the unpacked folder every test inspects.
const std::string name = "orvane-vellik-linux-x86_64";
const std::string made = std::string(VELLIK_BUNDLE_DIR) + "/product";
const std::string root = made + "/" + name;

// Expands to an if-statement that skips the test when the bundle's program is absent, so it must
// come first in each test body.
#define SKIP_WITHOUT_BUNDLE() \
    if (!testing::exists(root + "/bin/orvane-vellik")) GTEST_SKIP() << "the bundle was not made (see bundle_make)"

// The written exclusion list's patterns.
std::vector<std::string> exclusions() {
    // Blank lines and lines starting with '#' are dropped; every other line is kept whole as one
    // fnmatch pattern.
    std::vector<std::string> patterns;
    std::istringstream in(testing::readText(std::string(VELLIK_SOURCE_DIR) + "/packaging/bundle/exclude.txt"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') patterns.push_back(line);
    }
    return patterns;
}

// The patterns are read once, on the first call, into a function-local static. fnmatch runs
// without flags, so '*' matches any characters, '/' included; the name tested is a bare library
// name, so a pattern of the form "libc.so.*" would match "libc.so.6".
bool excluded(const std::string& library) {
    static const auto patterns = exclusions();
    for (const auto& p : patterns) {
        if (::fnmatch(p.c_str(), library.c_str(), 0) == 0) return true;
    }
    return false;
}

// A file shorter than four bytes leaves the stream failed and counts as not ELF. The magic literal
// is split in two because "\x7fELF" would be read as one hex escape swallowing the E.
bool isElf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in && std::string(magic, 4) == "\x7f" "ELF";
}

// is_regular_file follows symlinks, so a library's soname link is listed alongside the file it
// points to; directory links are not descended, since the iterator does not follow them by
// default.
std::vector<std::string> elfFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && isElf(entry.path())) files.push_back(entry.path());
    }
    return files;
}

// The dynamic section's entries of one kind ("NEEDED", "RUNPATH"), as readelf shows them.
std::vector<std::string> dynamic(const std::string& file, const std::string& kind) {
    // -W keeps each entry on one unabridged line. A failed readelf records a test failure through
    // EXPECT_EQ, but the function still returns whatever it parsed.
    auto shown = testing::runProcess({"readelf", "-d", "-W", file});
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> values;
    std::istringstream in(shown.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("(" + kind + ")") == std::string::npos) continue;
        // A line reads like "0x... (NEEDED) Shared library: [libc.so.6]"; the value is the text
        // between the first '[' and the last ']', so a RUNPATH with several entries stays one
        // colon-joined string.
        auto open = line.find('['), close = line.rfind(']');
        if (open != std::string::npos && close != std::string::npos) values.push_back(line.substr(open + 1, close - open - 1));
    }
    return values;
}

TEST(Bundle, EveryLibraryIsInsideOrOnTheWrittenList) {
    SKIP_WITHOUT_BUNDLE();
    auto files = elfFiles();
    // More than twenty ELF files keeps a nearly empty bundle from passing every check below by
    // having nothing to check.
    ASSERT_GT(files.size(), 20u);
    std::set<std::string> needed;
    for (const auto& file : files) {
        std::string relative = file.substr(root.size() + 1);
        // Where the file lies decides how it finds lib/.
        std::string runpath = relative.starts_with("bin/")       ? "$ORIGIN/../lib"
                              : relative.starts_with("lib/")     ? "$ORIGIN"
                              : relative.starts_with("plugins/") ? "$ORIGIN/../../lib"
                                                                 : "?";
        EXPECT_EQ(dynamic(file, "RUNPATH"), std::vector<std::string>{runpath}) << relative;
        // When a file carries DT_RUNPATH the loader ignores DT_RPATH, so only RUNPATH is allowed
        // and the two cannot disagree.
        EXPECT_TRUE(dynamic(file, "RPATH").empty()) << relative;
        for (const auto& library : dynamic(file, "NEEDED")) {
            needed.insert(library);
            EXPECT_TRUE(testing::exists(root + "/lib/" + library) || excluded(library))
                << relative << " needs " << library;
        }
        // The loader, without any help from the environment, agrees.
        testing::ProcessOptions clean;
        // With these unset, ldd resolves through the file's own RUNPATH and the system defaults
        // alone.
        clean.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
        auto resolved = testing::runProcess({"ldd", file}, clean);
        std::istringstream in(resolved.out);
        for (std::string line; std::getline(in, line);) {
            // The "not found" check runs on every line; lines without " => ", such as the vDSO and
            // the loader, are then skipped.
            EXPECT_EQ(line.find("not found"), std::string::npos) << relative << ": " << line;
            auto arrow = line.find(" => ");
            if (arrow == std::string::npos) continue;
            std::string library = line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
            // The path runs from the arrow to " (" and is normalized, so $ORIGIN/../lib collapses
            // to root/lib before the prefix comparison.
            std::string path = fs::path(line.substr(arrow + 4, line.find(" (") - arrow - 4)).lexically_normal();
            EXPECT_TRUE(path.starts_with(root + "/lib/") || excluded(library))
                << relative << " loads " << library << " from " << path;
        }
    }
    // Qt, the uploader's libraries and the C++ runtime travel with it.
    for (const char* library : {"libQt6Widgets.so.6", "libQt6XcbQpa.so.6", "libcurl.so.4", "libzip.so.4", "libstdc++.so.6"}) {
        EXPECT_TRUE(testing::exists(root + "/lib/" + library)) << library;
    }
    for (const char* plugin : {"plugins/platforms/libqxcb.so", "bin/qt.conf"}) {
        EXPECT_TRUE(testing::exists(root + "/" + plugin)) << plugin;
    }
    // libc.so.6 must appear among the NEEDED entries, which shows the readelf parsing found real
    // values rather than passing on an empty parse.
    EXPECT_TRUE(needed.contains("libc.so.6"));
}

// The release archive holds the one folder as plain files and folders with
// their modes, and the self-update's own reader unpacks it whole.
TEST(Bundle, TheArchivesHoldPlainFilesTheUpdateReaderAccepts) {
    SKIP_WITHOUT_BUNDLE();
    // tar -tv prints ls-style lines whose first character is the entry type; only '-' and 'd'
    // pass, so links of any kind fail. Every line must name something under the one top folder.
    auto listed = testing::runProcess({"tar", "-tvzf", made + "/" + name + ".tar.gz"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream in(listed.out);
    size_t entries = 0;
    for (std::string line; std::getline(in, line); ++entries) {
        EXPECT_TRUE(line[0] == '-' || line[0] == 'd') << line;
        EXPECT_NE(line.find(" " + name), std::string::npos) << line;
    }
    EXPECT_GT(entries, 50u);

    testing::Sandbox box;
    // The zip goes through extractZip, the same reader the update uses, and the sandbox must then
    // hold only the bundle folder.
    Status unpacked = extractZip(made + "/" + name + ".zip", box.path());
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    EXPECT_EQ(testing::listDir(box.path()), std::vector<std::string>{name});
    for (const char* file : {"bin/orvane-vellik", "bin/quillmere", "lib/libQt6Core.so.6", "plugins/platforms/libqxcb.so"}) {
        std::string path = box / (name + "/" + file);
        ASSERT_TRUE(testing::exists(path)) << file;
        EXPECT_EQ(testing::readText(path), testing::readText(root + "/" + file)) << file;
        struct stat a {}, b {};
        ::stat(path.c_str(), &a);
        ::stat((root + "/" + file).c_str(), &b);
        // Only the execute bits are compared, so read and write bits may differ after extraction.
        EXPECT_EQ(a.st_mode & 0111, b.st_mode & 0111) << file;
    }
}

// The files of the machine's own glibc package, as the package lists them.
std::vector<std::string> glibcFiles() {
    // dpkg-query -L also lists folders; stat follows symlinks, so a link to a regular file is kept
    // while folders and documentation under /usr/share are dropped. Without dpkg the output is
    // empty and the test skips.
    auto listed = testing::runProcess({"dpkg-query", "-L", "libc6"});
    std::vector<std::string> files;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("/usr/share/")) continue;
        struct stat st {};
        if (::stat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(line);
    }
    return files;
}

TEST(Bundle, TheUploaderRunsInAChrootOfGlibcAndTheBundleAlone) {
    SKIP_WITHOUT_BUNDLE();
    if (::geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
    auto glibc = glibcFiles();
    if (glibc.empty()) GTEST_SKIP() << "the machine's glibc files are not listed by dpkg";

    testing::Sandbox box;
    std::string jail = box / "root";
    for (const auto& file : glibc) {
        // The paths are joined as strings because file is absolute: fs::path's operator/ with an
        // absolute right side would discard jail.
        fs::create_directories(jail + fs::path(file).parent_path().string());
        // Copying the canonical target to the link's own path turns each link into a plain file in
        // the jail, so nothing there points back at the host.
        fs::copy_file(fs::canonical(file), jail + file, fs::copy_options::overwrite_existing);
        fs::permissions(jail + file, fs::status(fs::canonical(file)).permissions());
    }
    auto copied = testing::runProcess({"cp", "-a", root, jail + "/bundle"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    fs::create_directories(jail + "/home/player");
    fs::create_directories(jail + "/tmp");
    // As on every system, /proc is there: the loader finds $ORIGIN through it.
    fs::create_directories(jail + "/proc");
    // unshare gives the command new mount and PID namespaces, forks so the child starts the new
    // PID namespace, and mounts a fresh proc at jail/proc before chroot enters the jail.
    auto inJail = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"unshare", "--mount", "--pid", "--fork", "--mount-proc=" + jail + "/proc",
                                   "chroot", jail});
        return argv;
    };
    auto probe = testing::runProcess(inJail({"/bin/true"}));
    if (probe.err.find("unshare:") != std::string::npos || probe.err.find("chroot:") != std::string::npos) {
        // "No such file" means unshare and chroot ran but found no /bin/true, which the jail of
        // glibc files and the bundle lacks; any other complaint from either tool means this
        // machine cannot make the jail, so the test skips.
        if (probe.err.find("No such file") == std::string::npos) GTEST_SKIP() << "no chroot here: " << probe.err;
    }

    testing::ProcessOptions options;
    options.env = {{"HOME", "/home/player"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    // Each variable that could point the program at host libraries, host settings or a display is
    // removed, so it works from the jail's contents alone.
    options.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    auto version = testing::runProcess(inJail({"/bundle/bin/orvane-vellik", "--version"}), options);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "orvane-vellik 1.7.7\n");

    auto status = testing::runProcess(inJail({"/bundle/bin/orvane-vellik", "status"}), options);
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    // No service was started inside the jail, so status must report it as not running and still
    // exit with 0.
    EXPECT_NE(status.out.find("service: not running"), std::string::npos) << status.out << status.err;
    // It kept its state where the chroot's user keeps it.
    EXPECT_TRUE(testing::exists(jail + "/home/player/.config/orvane-vellik")) << status.err;
}

// A display number of this process's own.
std::string displayName() { return ":" + std::to_string(200 + ::getpid() % 700); }

TEST(Bundle, TheControlAppShowsItsWindowOnXvfbFromTheBundleAlone) {
    SKIP_WITHOUT_BUNDLE();
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is missing";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is missing";
    testing::Sandbox box;
    std::string display = displayName();
    testing::ChildProcess server({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                                 box / "xvfb.log");
    std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    // Xvfb creates its socket once it accepts clients, so the socket's appearance marks the server
    // as ready.
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(socket); }, std::chrono::seconds(20)));

    // Copied elsewhere first: nothing may depend on where the bundle was made.
    auto copied = testing::runProcess({"cp", "-a", root, box / "unpacked"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    std::string app = box / "unpacked/bin/quillmere";
    testing::ProcessOptions options;
    options.env = {{"DISPLAY", display}, {"HOME", box / "home"}, {"XDG_CONFIG_HOME", box / "home/.config"},
                   {"XDG_RUNTIME_DIR", box.path()}, {"PATH", "/usr/bin:/bin"}};
    // With Qt's plugin and platform variables gone, the app must find its xcb plugin through the
    // bundle's own qt.conf.
    options.unset = {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM", "QT_QPA_PLATFORM_PLUGIN_PATH",
                     "WAYLAND_DISPLAY", "LD_PRELOAD", "QT_DEBUG_PLUGINS"};
    testing::ChildProcess quillmere({app}, options, box / "quillmere.log");

    std::string window;
    testing::ProcessOptions onDisplay;
    onDisplay.env = {{"DISPLAY", display}};
    bool shown = testing::waitFor([&] {
        auto found = testing::runProcess({"xdotool", "search", "--onlyvisible", "--name", "Quillmere"}, onDisplay);
        // xdotool exits with a nonzero status when no window matches; otherwise the first line is
        // the window id, which the grab below uses.
        window = found.out.substr(0, found.out.find('\n'));
        return found.status == 0 && !window.empty();
    }, std::chrono::seconds(30));
    ASSERT_TRUE(shown) << testing::readText(box / "quillmere.log");
    ASSERT_TRUE(quillmere.running());

    // Every library in the process came from the bundle or the written list.
    std::string maps = testing::readText("/proc/" + std::to_string(quillmere.pid()) + "/maps");
    std::istringstream in(maps);
    std::set<std::string> foreign;
    bool xcbPlugin = false;
    for (std::string line; std::getline(in, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") == std::string::npos) continue;
        xcbPlugin |= path == box / "unpacked/plugins/platforms/libqxcb.so";
        if (!path.starts_with(box / "unpacked/") && !excluded(fs::path(path).filename())) foreign.insert(path);
    }
    EXPECT_TRUE(xcbPlugin) << maps;
    // Google Test streams the message only when the expectation fails, so begin() is dereferenced
    // only when the set is not empty.
    EXPECT_TRUE(foreign.empty()) << *foreign.begin();

    // The screenshot, kept in the build folder to be looked at.
    std::string shot = std::string(VELLIK_BINARY_DIR) + "/tests/bundle/quillmere-bundle.png";
    auto grabbed = testing::runProcess({QUILLMERE_GRAB, window, shot}, onDisplay);
    EXPECT_EQ(grabbed.status, 0) << grabbed.err;
    // More than 1000 bytes keeps an empty or failed screenshot from passing.
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

    EXPECT_NE(quillmere.stop(SIGTERM, std::chrono::seconds(10)), -1);
    server.stop(SIGTERM, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vellik
