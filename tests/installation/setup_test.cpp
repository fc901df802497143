// "install" and "setup" as a player runs them: the program as a process in
// its own HOME, a game folder, a signed release on the stand-in site, and
// fake systemctl, xdg-open and zenity first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "common/build_config.h"
#include "installation/setup.h"
#include "platform/platform.h"
#include "release_fixture.h"

namespace vellik {
namespace {

using testing::ReleaseWorld;

// A browser that approves the link page it is given, in the background as a
// real browser would, so that its opener returns at once.
// Handed the link's private redirect page, it follows it as a browser would.
const char* approvingBrowser = R"(( python3 - "$1" <<'PY'
import html, re, sys, urllib.parse, urllib.request
page = open(sys.argv[1]).read()
address = html.unescape(re.search(r'href=\"([^\"]*)\"', page).group(1))
base, query = address.split("/link?", 1)
request = urllib.parse.parse_qs(query)["vellik"][0]
urllib.request.urlopen(base + "/link/approve", urllib.parse.urlencode({"vellik": request}).encode())
PY
) >/dev/null 2>&1 &
)";

std::vector<std::string> lastLines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    while (lines.size() < count) {
        size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        size_t from = start == std::string::npos ? 0 : start + 1;
        lines.insert(lines.begin(), text.substr(from, end - from));
        if (start == std::string::npos) break;
        end = start;
    }
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string addonsLine(const std::string& root) {
    return "The Quillmere addon is installed in " + root + "/_retail_/Interface/AddOns and " + root +
           "/_classic_era_/Interface/AddOns.";
}

TEST(Setup, Bundle) {
    struct Case {
        std::string exe;
        Bundle want;
    } cases[] = {
        {"/Applications/Quillmere.app/Contents/MacOS/orvane-vellik",
         {"/Applications/Quillmere.app", "Quillmere.app", "Contents/MacOS/orvane-vellik"}},
        {"/x/Renamed Copy.app/Contents/MacOS/orvane-vellik",
         {"/x/Renamed Copy.app", "Quillmere.app", "Contents/MacOS/orvane-vellik"}},
        {"/home/p/.config/orvane-vellik/orvane-vellik", {"/home/p/.config/orvane-vellik/orvane-vellik", "orvane-vellik", ""}},
        {"/x/Quillmere.APP/Contents/MacOS/orvane-vellik", {"/x/Quillmere.APP/Contents/MacOS/orvane-vellik", "orvane-vellik", ""}},
        {"/x/Quillmere.app/contents/MacOS/orvane-vellik", {"/x/Quillmere.app/contents/MacOS/orvane-vellik", "orvane-vellik", ""}},
        {"/x/Quillmere.app/Contents/macos/orvane-vellik", {"/x/Quillmere.app/Contents/macos/orvane-vellik", "orvane-vellik", ""}},
        {"/x/Quillmere.app/Contents/orvane-vellik", {"/x/Quillmere.app/Contents/orvane-vellik", "orvane-vellik", ""}},
        {"orvane-vellik", {"orvane-vellik", "orvane-vellik", ""}},
    };
    for (const auto& c : cases) {
        Bundle got = bundle(c.exe);
        EXPECT_EQ(got.source, c.want.source) << c.exe;
        EXPECT_EQ(got.name, c.want.name) << c.exe;
        EXPECT_EQ(got.inner, c.want.inner) << c.exe;
    }
}

// Not linked yet: everything is installed, the browser approves the link,
// and a first pass sends the save.
TEST(Setup, InstallLinksAndMakesAFirstPass) {
    ReleaseWorld world;
    world.fake("xdg-open", approvingBrowser);
    world.save("ALPHA", "A = 1\n");

    // A client folder named instead of the game folder: the agent gets the root.
    auto done = world.run(testing::testProgram(), {"install", "--wow", world.root + "/_retail_", "--endpoint", world.endpoint()});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(lastLines(done.out, 3),
              (std::vector<std::string>{addonsLine(world.root), "The uploader starts at login and sends your records to Ambrel.",
                                        "This computer is now linked to your Ambrel account."}))
        << done.out;

    for (const char* client : {"_retail_", "_classic_era_"}) {
        std::string toc = world.root + "/" + client + "/Interface/AddOns/Quillmere/Quillmere.toc";
        EXPECT_NE(testing::readText(toc).find("## X-Program: Quillmere\n"), std::string::npos) << client;
    }
    EXPECT_EQ(testing::readText(world.stateDir() + "/game-folder"), world.root + "\n");

    std::string installed = world.stateDir() + "/orvane-vellik";
    EXPECT_EQ(testing::readText(installed), testing::readText(testing::testProgram()));
    EXPECT_EQ(modeOf(installed) & 0111, 0111u);
    EXPECT_EQ(testing::readText(world.unitFile()),
              platform::agentUnit({installed, "run", "--endpoint=" + world.endpoint(), "--wow=" + world.root}));
    auto calls = world.callLines();
    EXPECT_TRUE(hasLine(calls, "systemctl --user enable --now wiki.orvane.vellik-uploader.service"));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& l) { return l.rfind("xdg-open ", 0) == 0; }), 1);

    EXPECT_FALSE(testing::readText(world.stateDir() + "/key").empty());
    ASSERT_EQ(world.site->uploads().size(), 1u);
}

// A key the site no longer knows is dropped before anything else, and the
// link flow replaces it.
TEST(Setup, RejectedKeyIsDroppedAndLinkedAgain) {
    ReleaseWorld world;
    world.fake("xdg-open", approvingBrowser);
    world.storeKey("key-gone");

    auto done = world.run(testing::testProgram(), {"install", "--wow", world.root, "--endpoint", world.endpoint()});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(lastLines(done.out, 1)[0], "This computer is now linked to your Ambrel account.");
    std::string key = testing::readText(world.stateDir() + "/key");
    EXPECT_EQ(key.find("key-gone"), std::string::npos);
    EXPECT_FALSE(key.empty());
}

// Already linked: three lines and no browser; after setup the control
// window, or the account page when the control app cannot be started.
TEST(Setup, AlreadyLinked) {
    struct Case {
        std::string command;
        bool controlBlocked;           // the control app cannot be written beside the program
        std::vector<std::string> browser;  // the browser calls expected
    } cases[] = {
        {"install", false, {}},
        {"setup", false, {}},
        {"setup", true, {"xdg-open ACCOUNT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.controlBlocked ? ", control app blocked" : ""));
        ReleaseWorld world;
        world.fake("xdg-open", "");
        world.fake("zenity", "");
        world.storeKey("key-a");
        if (c.controlBlocked) world.box.write(std::string("home/.config/orvane-vellik/") + build::controlProgram + ".new/in-the-way", "");
        auto done = world.run(testing::testProgram(), {c.command, "--wow", world.root, "--endpoint", world.endpoint()});
        ASSERT_EQ(done.status, 0) << done.err;
        std::vector<std::string> browser;
        for (auto line : world.callLines()) {
            if (auto at = line.find(world.site->base() + "/account/quillmere"); at != std::string::npos) {
                line.replace(at, line.size() - at, "ACCOUNT");
            }
            if (line.rfind("xdg-open ", 0) == 0 || line.rfind("zenity ", 0) == 0) browser.push_back(line);
        }
        EXPECT_EQ(browser, c.browser);
        if (c.command == "install") {
            EXPECT_EQ(done.out, addonsLine(world.root) +
                                    "\nThe uploader starts at login and sends your records to Ambrel.\n"
                                    "This computer is linked to your Ambrel account.\n");
            EXPECT_FALSE(testing::exists(world.stateDir() + "/" + build::controlProgram));
        } else {
            EXPECT_EQ(done.out, "");
            // The control app was written beside the installed program to be started.
            EXPECT_EQ(testing::exists(world.stateDir() + "/" + build::controlProgram), !c.controlBlocked);
        }
        EXPECT_TRUE(testing::exists(world.unitFile()));
        EXPECT_EQ(testing::readText(world.stateDir() + "/key"), "key-a\n");
        EXPECT_EQ(world.site->uploads().size(), 0u);
    }
}

// An interrupt while the link waits: the first two steps stand, the agent
// is registered, and the command says the computer is not linked yet.
TEST(Setup, InterruptedLink) {
    ReleaseWorld world;
    world.fake("xdg-open", "kill -INT $PPID\n");
    auto done = world.run(testing::testProgram(), {"install", "--wow", world.root, "--endpoint", world.endpoint()});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(lastLines(done.out, 2), (std::vector<std::string>{addonsLine(world.root),
                                                                "The uploader starts at login and sends your records to Ambrel."}))
        << done.out;
    EXPECT_EQ(lastLines(done.err, 1)[0],
              "This computer is not linked to an Ambrel account yet (Quillmere was closed before the link was approved). "
              "Open Quillmere again to link it.");
    EXPECT_TRUE(testing::exists(world.unitFile()));
    EXPECT_TRUE(hasLine(world.callLines(), "systemctl --user enable --now wiki.orvane.vellik-uploader.service"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/key"));
}

// Without the addon nothing else happens: no saved folder, no installed
// copy, no agent; setup shows the failure in a dialog.
TEST(Setup, AddonUnavailableStopsEverything) {
    for (std::string command : {"install", "setup"}) {
        ReleaseWorld world;
        world.fake("zenity", "");
        ASSERT_EQ(::unlink((world.assets + "/addon.zip").c_str()), 0);
        auto done = world.run(testing::testProgram(), {command, "--wow", world.root, "--endpoint", world.endpoint()});
        EXPECT_EQ(done.status, 1) << command;
        std::string message = lastLines(done.err, 1)[0];
        EXPECT_EQ(message.rfind("The Quillmere addon could not be downloaded from Ambrel: ", 0), 0u) << message;
        EXPECT_EQ(done.out, command == "install" ? "\n" : "");
        EXPECT_FALSE(testing::exists(world.stateDir() + "/game-folder"));
        EXPECT_FALSE(testing::exists(world.stateDir() + "/orvane-vellik"));
        EXPECT_FALSE(testing::exists(world.unitFile()));
        std::vector<std::string> want;
        if (command == "setup") want.push_back("zenity --error --title=Quillmere --no-markup --text=" + message);
        EXPECT_EQ(world.callLines(), want) << command;
    }
}

// Where the program runs from decides what is copied and what the agent starts.
TEST(Setup, InstalledCopy) {
    ReleaseWorld world;
    world.storeKey("key-a");
    auto install = [&](const std::string& program) {
        auto done = world.run(program, {"install", "--wow", world.root, "--endpoint", world.endpoint()});
        EXPECT_EQ(done.status, 0) << program << ": " << done.err;
        return testing::readText(world.unitFile());
    };
    auto unitFor = [&](const std::string& installed) {
        return platform::agentUnit({installed, "run", "--endpoint=" + world.endpoint(), "--wow=" + world.root});
    };
    std::string program = testing::readText(testing::testProgram());

    // From a bundle elsewhere: the whole bundle, replacing an earlier copy.
    world.box.write("home/.config/orvane-vellik/Quillmere.app/Contents/stale", "from before");
    std::string app = world.box / "Downloads/Renamed.app";
    world.box.write("Downloads/Renamed.app/Contents/Info.plist", "<plist/>\n");
    std::string bundled = app + "/Contents/MacOS/orvane-vellik";
    world.box.write("Downloads/Renamed.app/Contents/MacOS/orvane-vellik", program);
    ::chmod(bundled.c_str(), 0755);
    std::string inside = world.stateDir() + "/Quillmere.app/Contents/MacOS/orvane-vellik";
    EXPECT_EQ(install(bundled), unitFor(inside));
    EXPECT_EQ(testing::readText(inside), program);
    EXPECT_EQ(testing::readText(world.stateDir() + "/Quillmere.app/Contents/Info.plist"), "<plist/>\n");
    EXPECT_FALSE(testing::exists(world.stateDir() + "/Quillmere.app/Contents/stale"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/Quillmere.app.new"));
    EXPECT_FALSE(testing::exists(world.stateDir() + "/Quillmere.app.old"));

    // From the installed copy: nothing is copied, the agent starts that copy.
    struct stat before {};
    ASSERT_EQ(::stat(inside.c_str(), &before), 0);
    EXPECT_EQ(install(inside), unitFor(inside));
    struct stat after {};
    ASSERT_EQ(::stat(inside.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A bare program: the file alone, as "orvane-vellik" in the state folder.
    std::string bare = world.stateDir() + "/orvane-vellik";
    EXPECT_EQ(install(testing::testProgram()), unitFor(bare));
    EXPECT_EQ(testing::readText(bare), program);
}

}  // namespace
}  // namespace vellik
