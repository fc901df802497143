#include <gtest/gtest.h>

#include <algorithm>

#include "service/watch.h"
#include "support/support.h"

namespace vellik {
namespace {

// Under Wine a client's folders may be spelled in other letter cases; the
// watcher arms the folders that exist rather than names that never appear.
TEST(WatchLetterCase, ExistingSpellingsAreWatched) {
    testing::Sandbox box;
    std::string root = box / "_retail_";
    box.write("_retail_/wtf/account/ALPHA/savedvariables/Quillmere.lua", "QuillmereDB = {}\n");
    box.write("_retail_/screenshots/WoWScrnShot_010125_120000.jpg", "");
    auto targets = watchTargets({root}, box / "state", {});
    for (const char* want : {"/wtf/account", "/wtf/account/ALPHA", "/wtf/account/ALPHA/savedvariables",
                             "/wtf/account/ALPHA/savedvariables/Quillmere.lua", "/screenshots"}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), root + want), targets.end()) << want;
    }
}

}  // namespace
}  // namespace vellik
