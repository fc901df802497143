// A process killed in the middle of a replacement: right after each rename of
// the program's and of the addon's replacement, and while an update is being
// unpacked. The next start finds a whole program and addon in place and no
// leftovers.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>

#include "common/digest.h"
#include "release_fixture.h"

namespace vellik {
namespace {

using testing::ReleaseWorld;

constexpr std::chrono::seconds patience{90};

struct Interrupted {
    ReleaseWorld world;
    std::string program = world.box / "apps/orvane-vellik";
    std::vector<std::string> argv;

    explicit Interrupted(const std::string& version) : world(version) {
        world.box.write("apps/orvane-vellik", testing::readText(testing::testProgram()) + "old program");
        ::chmod(program.c_str(), 0755);
        testing::writeProgramArchive(world.assets + "/darwin.zip",
                                     testing::markedProgram(world.box / "release-program", "1.7.8"));
        world.storeKey("key-a");
        argv = {program, "run", "--endpoint=" + world.endpoint(), "--wow=" + world.root};
    }
    std::string log() const {
        std::string path = world.stateDir() + "/uploader.log";
        return testing::exists(path) ? testing::readText(path) : "";
    }
    // Runs the daemon until the preloaded hook kills it at that point (call:text:count).
    void killAt(const std::string& killPoint) {
        testing::ProcessOptions options = world.options;
        options.env["LD_PRELOAD"] = VELLIK_KILL_SHIM;
        options.env["VELLIK_TEST_KILL"] = killPoint;
        testing::ChildProcess daemon(argv, options);
        ASSERT_EQ(daemon.wait(patience), 128 + SIGKILL) << log();
    }
    // Starts the daemon normally and stops it once its API answers and done holds.
    void startAgain(const std::function<bool()>& done = [] { return true; }) {
        testing::ChildProcess daemon(argv, world.options);
        EXPECT_TRUE(testing::waitFor(testing::localApiListens, patience)) << log();
        EXPECT_TRUE(testing::waitFor(done, patience)) << log();
        EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(30)), 0);
    }
    // What the replacement builds or keeps beside the program.
    std::vector<std::string> besideProgram() const {
        std::vector<std::string> out;
        for (const auto& name : testing::listDir(world.box / "apps")) {
            if (name.rfind("orvane-vellik", 0) == 0) out.push_back(name);
        }
        return out;
    }
    std::vector<std::string> stateLeftovers() const {
        std::vector<std::string> out;
        for (const auto& name : testing::listDir(world.stateDir())) {
            struct stat st {};
            ::lstat((world.stateDir() + "/" + name).c_str(), &st);
            if (name.rfind("download-", 0) == 0 || (name.rfind("update-", 0) == 0 && S_ISDIR(st.st_mode))) {
                out.push_back(name);
            }
        }
        return out;
    }
};

TEST(Interrupted, ProgramReplacement) {
    struct Case {
        std::string name;
        std::string killPoint;
        std::vector<std::string> besideBeforeRepair;
    } cases[] = {
        {"while unpacking", "mkdtemp:/update-:1", {"orvane-vellik"}},
        {"after the swap", "rename:apps/orvane-vellik:1", {"orvane-vellik", "orvane-vellik.new"}},
        {"after the previous copy was renamed", "rename:apps/orvane-vellik:2", {"orvane-vellik", "orvane-vellik.old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupted t("1.7.8");
        t.killAt(c.killPoint);
        // The downloaded archive at least is left over.
        EXPECT_FALSE(t.stateLeftovers().empty());
        EXPECT_EQ(t.besideProgram(), c.besideBeforeRepair);

        t.startAgain();
        // One whole program at its path, nothing else beside it or in the state folder.
        std::string text = testing::readText(t.program);
        std::string fresh = testing::readText(t.world.box / "release-program");
        std::string old = testing::readText(testing::testProgram()) + "old program";
        EXPECT_TRUE(text == fresh || text == old);
        EXPECT_EQ(t.besideProgram(), std::vector<std::string>{"orvane-vellik"});
        EXPECT_EQ(t.stateLeftovers(), std::vector<std::string>{});
    }
}

TEST(Interrupted, AddonReplacement) {
    for (const std::string killPoint : {"rename:AddOns/Quillmere:1", "rename:AddOns/Quillmere:2"}) {
        SCOPED_TRACE(killPoint);
        Interrupted t("1.7.7");
        std::vector<std::string> addons;
        for (const std::string client : {"_retail_", "_classic_era_"}) {
            addons.push_back(t.world.root + "/" + client + "/Interface/AddOns");
            t.world.box.write("World of Warcraft/" + client + "/Interface/AddOns/Quillmere/Quillmere.toc",
                              "## Interface: 110200\n## Version: 1.7.6\n");
        }
        t.killAt(killPoint);
        size_t leftovers = 0;
        for (const auto& dir : addons) leftovers += testing::listDir(dir).size() - 1;
        EXPECT_GE(leftovers, 1u);

        // Current and settled: the toc is read only once the swap left nothing beside it.
        auto current = [&] {
            for (const auto& dir : addons) {
                if (testing::listDir(dir) != std::vector<std::string>{"Quillmere"}) return false;
                std::string toc = dir + "/Quillmere/Quillmere.toc";
                if (!testing::exists(toc) || testing::readText(toc).find("## Version: 1.7.7\n") == std::string::npos) {
                    return false;
                }
            }
            return true;
        };
        t.startAgain(current);
        for (const auto& dir : addons) {
            EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"Quillmere"}) << dir;
            EXPECT_NE(testing::readText(dir + "/Quillmere/Quillmere.toc").find("## Version: 1.7.7\n"), std::string::npos)
                << dir;
        }
    }
}

}  // namespace
}  // namespace vellik
