// The portable bundle installed and kept current: setup from the unpacked
// bundle copies it into the data folder, registers the user unit and the menu
// entry, uninstall takes them away; then a bundle of this version, run by a
// fake service manager that starts the unit's command again whenever it
// ends, updates itself from the stand-in site to the next version's bundle,
// or rolls a broken one back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "release_fixture.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string name = "orvane-vellik-linux-x86_64";
const std::string made = VELLIK_BUNDLE_DIR;

// How long a whole update of a bundle of a hundred megabytes may take on a busy machine.
constexpr std::chrono::seconds patience{180};

#define SKIP_WITHOUT_BUNDLE() \
    if (!testing::exists(made + "/a/" + name + "/bin/orvane-vellik")) GTEST_SKIP() << "the bundles were not made (see bundle_make)"

struct BundleWorld {
    testing::ReleaseWorld world{"1.7.8"};
    std::string data = world.box / "home/.local/share";
    std::string installed = data + "/orvane-vellik";
    std::string unpacked = world.box / "Downloads/" + name;
    std::string stop = world.box / "unit.stop";
    std::string runnerPid = world.box / "runner.pid";
    std::string agentPid = world.box / "agent.pid";

    BundleWorld() {
        world.options.env["PATH"] = testing::hermeticPath(world.bin);
        world.options.env["XDG_DATA_HOME"] = data;
        fs::create_directories(world.box / "Downloads");
        auto copied = testing::runProcess({"cp", "-a", made + "/a/" + name, unpacked});
        EXPECT_EQ(copied.status, 0) << copied.err;
        world.storeKey("key-a");
    }
    ~BundleWorld() { stopUnit(); }

    // The service manager: "enable --now" starts a runner that runs the
    // unit's command again whenever it ends (Restart=always), "restart"
    // ends the running command, "stop" ends both.
    void manageUnit() {
        std::string runner = world.box / "unit-runner";
        testing::writeText(runner,
                           "#!/bin/sh\n"
                           "echo $$ > '" + runnerPid + "'\n"
                           "while [ ! -e '" + stop + "' ]; do\n"
                           "  command=$(sed -n 's/^ExecStart=//p' '" + world.unitFile() + "')\n"
                           "  ORVANE_VELLIK_AGENT=1 sh -c \"exec $command\" &\n"
                           "  echo $! > '" + agentPid + "'\n"
                           "  wait $!\n"
                           "  sleep 0.3\n"
                           "done\n");
        ::chmod(runner.c_str(), 0755);
        world.fake("systemctl",
                   "case \"$*\" in\n"
                   "  *'enable --now'*) rm -f '" + stop + "'; setsid '" + runner + "' >> '" + world.box / "agent.out" +
                       "' 2>&1 < /dev/null & ;;\n"
                   "  *' restart '*) kill -TERM $(cat '" + agentPid + "') ;;\n"
                   "esac\n");
    }
    static bool alive(const std::string& pidFile) {
        if (!testing::exists(pidFile)) return false;
        std::string stat = "/proc/" + testing::readText(pidFile).substr(0, testing::readText(pidFile).find('\n')) + "/stat";
        if (!testing::exists(stat)) return false;
        std::string text = testing::readText(stat);
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    void stopUnit() {
        if (!alive(runnerPid)) return;
        testing::writeText(stop, "");
        auto pid = [](const std::string& file) { return std::stoi(testing::readText(file)); };
        if (alive(agentPid)) ::kill(pid(agentPid), SIGTERM);
        testing::waitFor([&] { return !alive(runnerPid); }, std::chrono::seconds(30));
        if (alive(agentPid)) ::kill(pid(agentPid), SIGKILL);
        if (alive(runnerPid)) ::kill(pid(runnerPid), SIGKILL);
    }

    testing::ProcessResult install() {
        return world.run(unpacked + "/bin/orvane-vellik", {"install", "--endpoint=" + world.endpoint(), "--wow=" + world.root});
    }
    std::string log() const {
        std::string path = world.stateDir() + "/uploader.log";
        return testing::exists(path) ? testing::readText(path) : "";
    }
    bool waitLog(const std::string& line) const {
        return testing::waitFor([&] { return log().find(line) != std::string::npos; }, patience);
    }
    // The release's bundle: the folder made for which, with its program's
    // file ending in trailer, as the zip archive the site publishes.
    void publish(const std::string& which, const std::string& trailer = "") {
        std::string stage = world.box / "release";
        fs::remove_all(stage);
        fs::create_directories(stage);
        auto copied = testing::runProcess({"cp", "-a", made + "/" + which + "/" + name, stage});
        ASSERT_EQ(copied.status, 0) << copied.err;
        if (!trailer.empty()) {
            std::ofstream(stage + "/" + name + "/bin/orvane-vellik", std::ios::app | std::ios::binary) << trailer;
        }
        testing::ProcessOptions here;
        here.cwd = stage;
        auto zipped = testing::runProcess({"zip", "-q", "-r", "-0", "-X", world.assets + "/linux-x86_64.zip", name}, here);
        ASSERT_EQ(zipped.status, 0) << zipped.err;
    }
    // "status" of the installed program, which asks the running service.
    std::string serviceLine() {
        auto shown = world.run(installed + "/bin/orvane-vellik", {"status", "--endpoint=" + world.endpoint()});
        auto at = shown.out.find("service: ");
        return at == std::string::npos ? shown.out + shown.err : shown.out.substr(at, shown.out.find('\n', at) - at);
    }
};

TEST(BundleSetup, CopiesTheBundleRegistersTheUnitAndTheMenuEntryAndUninstallRemovesThem) {
    SKIP_WITHOUT_BUNDLE();
    BundleWorld w;
    auto done = w.install();
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("The uploader starts at login and sends your records to Ambrel.\n"), std::string::npos);

    // The whole folder, under the data folder's name for it.
    for (const char* file : {"bin/orvane-vellik", "bin/quillmere", "bin/qt.conf", "lib/libQt6Core.so.6",
                             "plugins/platforms/libqxcb.so"}) {
        EXPECT_EQ(testing::readText(w.installed + "/" + file), testing::readText(w.unpacked + "/" + file)) << file;
    }
    EXPECT_EQ(::access((w.installed + "/bin/orvane-vellik").c_str(), X_OK), 0);
    std::string unit = testing::readText(w.world.unitFile());
    EXPECT_NE(unit.find("\nExecStart=\"" + w.installed + "/bin/orvane-vellik\" \"run\" "), std::string::npos) << unit;
    EXPECT_NE(w.world.callLines().back().find("systemctl --user enable --now wiki.orvane.vellik-uploader.service"),
              std::string::npos);

    std::string entry = w.data + "/applications/quillmere.desktop";
    ASSERT_TRUE(testing::exists(entry));
    EXPECT_NE(testing::readText(entry).find("\nExec=\"" + w.installed + "/bin/quillmere\"\n"), std::string::npos)
        << testing::readText(entry);
    auto validated = testing::runProcess({"desktop-file-validate", entry});
    if (validated.status != 127) {
        EXPECT_EQ(validated.out + validated.err, "");
    }
    std::string icon = w.data + "/icons/hicolor/48x48/apps/quillmere.png";
    EXPECT_EQ(testing::readText(icon), testing::readText(std::string(VELLIK_SOURCE_DIR) + "/packaging/linux/icons/48.png"));

    // Again from the installed copy: nothing is copied, the unit stays on it.
    auto again = w.world.run(w.installed + "/bin/orvane-vellik",
                             {"install", "--endpoint=" + w.world.endpoint(), "--wow=" + w.world.root});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(testing::exists(w.installed + ".old"));
    EXPECT_NE(testing::readText(w.world.unitFile()).find("\nExecStart=\"" + w.installed + "/bin/orvane-vellik\" \"run\" "),
              std::string::npos);

    auto removed = w.world.run(w.installed + "/bin/orvane-vellik", {"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(testing::exists(w.world.unitFile()));
    EXPECT_FALSE(testing::exists(entry));
    EXPECT_FALSE(testing::exists(icon));
    EXPECT_FALSE(testing::exists(w.data + "/icons/hicolor/scalable/apps/quillmere.svg"));
}

TEST(BundleUpdate, TheRunningServiceUpdatesItsWholeBundleAndRestartsIntoIt) {
    SKIP_WITHOUT_BUNDLE();
    BundleWorld w;
    w.publish("b");
    w.manageUnit();
    auto started = Clock::now();
    auto done = w.install();
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    ASSERT_TRUE(w.waitLog(" update version=1.7.8 result=finished\n")) << w.log();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::printf("whole update, from setup to the new bundle finished: %.1f s\n", took.count() / 1000.0);

    EXPECT_NE(w.log().find(" update version=1.7.8 result=installed\n"), std::string::npos);
    EXPECT_TRUE(testing::waitFor(testing::localApiListens, patience));
    EXPECT_EQ(w.serviceLine(), "service: running, version 1.7.8");
    // The whole bundle was swapped: the program is the next version's, the
    // previous copy is gone, the unit still names the same path.
    EXPECT_EQ(testing::readText(w.installed + "/bin/orvane-vellik"),
              testing::readText(made + "/b/" + name + "/bin/orvane-vellik"));
    EXPECT_EQ(testing::readText(w.installed + "/lib/libQt6Core.so.6"), testing::readText(w.unpacked + "/lib/libQt6Core.so.6"));
    EXPECT_FALSE(testing::exists(w.installed + ".old"));
    EXPECT_FALSE(testing::exists(w.installed + ".new"));
    EXPECT_FALSE(testing::exists(w.world.stateDir() + "/update.json"));
    int restarts = 0;
    for (const auto& call : w.world.callLines()) restarts += call.find(" restart ") != std::string::npos;
    EXPECT_EQ(restarts, 1);
}

TEST(BundleUpdate, ABrokenBundleIsRolledBackAndTheOldOneServes) {
    SKIP_WITHOUT_BUNDLE();
    BundleWorld w;
    w.publish("b", "\nvellik-test fault=exit\n");
    w.manageUnit();
    auto done = w.install();
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    ASSERT_TRUE(w.waitLog(" result=rolled back: the new program ended 3 times before its API listened\n")) << w.log();
    EXPECT_TRUE(testing::waitFor([&] { return w.serviceLine() == "service: running, version 1.7.7"; }, patience))
        << w.serviceLine() << "\n" << w.log();
    EXPECT_EQ(testing::readText(w.installed + "/bin/orvane-vellik"), testing::readText(w.unpacked + "/bin/orvane-vellik"));
    EXPECT_FALSE(testing::exists(w.installed + ".old"));
    EXPECT_FALSE(testing::exists(w.world.stateDir() + "/update.json"));
    // The attempted version is not installed again by itself.
    EXPECT_EQ(testing::readText(w.world.stateDir() + "/update-attempt"), "1.7.8\n");
}

}  // namespace
}  // namespace vellik
