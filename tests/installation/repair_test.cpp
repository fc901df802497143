// The repair at start of what an interrupted replacement left, on crafted
// leftovers: also the states that only a system without a one-step swap can
// leave, where the live name is missing beside its previous copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "discovery/game_folder.h"
#include "discovery/installation.h"
#include "discovery/clients.h"
#include "discovery/discover.h"
#include "installation/repair.h"
#include "installation/update.h"
#include "support/support.h"

namespace vellik {
namespace {

TEST(Repair, PutsBackMissingCopiesAndRemovesLeftovers) {
    testing::Sandbox box;
    replaceKnownClients(testing::usualContract());
    State state = *openStateAt(box / "state");
    std::string root = box / "World of Warcraft";
    box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    testing::makeClient(root, "_retail_", "wow");
    std::string addons = root + "/_retail_/Interface/AddOns";

    // The state folder: an archive half downloaded, an unpacking folder, and
    // the files of an update that must stay.
    box.write("state/download-1a2b", "partial");
    box.write("state/update-Xy12/Quillmere.app/Contents/MacOS/orvane-vellik", "half");
    box.write("state/update-attempt", "1.7.8\n");
    // The program: only its previous copy is left, beside a copy being built.
    std::string exe = box / "apps/orvane-vellik";
    box.write("apps/orvane-vellik.old", "old program");
    box.write("apps/orvane-vellik.new", "half built");
    // The addon: moved to its old name, the new copy still hidden.
    box.write("World of Warcraft/_retail_/Interface/AddOns/Quillmere.old/Quillmere.toc", "## Version: 1.7.6\n");
    box.write("World of Warcraft/_retail_/Interface/AddOns/.Quillmere-0badc0de/Quillmere/Quillmere.toc", "## Version: 1.7.7\n");
    box.write("World of Warcraft/_retail_/Interface/AddOns/Other/Other.toc", "## Version: 1\n");

    repairAtStart(state, exe, installs(root));

    EXPECT_EQ(testing::listDir(box / "apps"), std::vector<std::string>{"orvane-vellik"});
    EXPECT_EQ(testing::readText(exe), "old program");
    EXPECT_EQ(testing::listDir(addons), (std::vector<std::string>{"Other", "Quillmere"}));
    EXPECT_EQ(testing::readText(addons + "/Quillmere/Quillmere.toc"), "## Version: 1.7.6\n");
    std::vector<std::string> kept;
    for (const auto& name : testing::listDir(state.dir)) {
        if (name != "uploader.log" && name != "install-id") kept.push_back(name);
    }
    EXPECT_EQ(kept, std::vector<std::string>{"update-attempt"});
    std::string log = testing::readText(state.path("uploader.log"));
    EXPECT_NE(log.find(" repair result=restored name=orvane-vellik\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" repair result=restored name=Quillmere\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" repair result=removed name=download-1a2b\n"), std::string::npos) << log;

    // A previous copy that a pending update still needs stays beside the live program.
    box.write("apps/orvane-vellik.old", "older program");
    ASSERT_TRUE(state.writeJSON("update.json", Json{{"version", "1.7.8"}, {"previous", exe + ".old"}}));
    repairAtStart(state, exe, installs(root));
    EXPECT_EQ(testing::readText(exe + ".old"), "older program");
    EXPECT_EQ(testing::readText(exe), "old program");
}

}  // namespace
}  // namespace vellik
