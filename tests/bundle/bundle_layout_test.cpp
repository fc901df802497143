// A program knows it runs from a portable bundle by the folders around it,
// and a bundle's control app is the one it brought.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "control/launch.h"
#include "installation/setup.h"
#include "platform/platform.h"
#include "support/support.h"

namespace vellik {
namespace {

TEST(PortableBundle, IsRecognisedByTheFoldersBesideTheProgram) {
    testing::Sandbox box;
    for (const char* folder : {"whole/bin", "whole/lib", "whole/plugins", "nolib/bin", "nolib/plugins",
                               "noplugins/bin", "noplugins/lib", "other/tools", "other/lib", "other/plugins"}) {
        box.write(std::string(folder) + "/.keep", "");
    }
    box.write("fileplugins/bin/.keep", "");
    box.write("fileplugins/lib/.keep", "");
    box.write("fileplugins/plugins", "not a folder");
    struct Case {
        std::string exe;
        Bundle want;
    } cases[] = {
        {box / "whole/bin/orvane-vellik", {box / "whole", portableBundleName, "bin/orvane-vellik", true}},
        {box / "nolib/bin/orvane-vellik", {box / "nolib/bin/orvane-vellik", "orvane-vellik", "", false}},
        {box / "noplugins/bin/orvane-vellik", {box / "noplugins/bin/orvane-vellik", "orvane-vellik", "", false}},
        {box / "fileplugins/bin/orvane-vellik", {box / "fileplugins/bin/orvane-vellik", "orvane-vellik", "", false}},
        {box / "other/tools/orvane-vellik", {box / "other/tools/orvane-vellik", "orvane-vellik", "", false}},
    };
    for (const auto& c : cases) {
        Bundle got = bundle(c.exe);
        EXPECT_EQ(got.source, c.want.source) << c.exe;
        EXPECT_EQ(got.name, c.want.name) << c.exe;
        EXPECT_EQ(got.inner, c.want.inner) << c.exe;
        EXPECT_EQ(got.portable, c.want.portable) << c.exe;
    }
}

// The bundle's control app is built to find the bundle's libraries: it is
// used as it is, never overwritten by the copy the uploader carries. A bare
// program gets the carried copy written beside it.
TEST(PortableBundle, StartsTheControlAppItBrought) {
    testing::Sandbox box;
    for (const char* folder : {"b/lib", "b/plugins"}) box.write(std::string(folder) + "/.keep", "");
    std::string own = box.write("b/bin/quillmere", "#!/bin/sh\n# the bundle's own\n");
    ::chmod(own.c_str(), 0755);
    auto path = controlApp(box / "b/bin/orvane-vellik");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, own);
    EXPECT_EQ(testing::readText(own), "#!/bin/sh\n# the bundle's own\n");

    std::string stale = box.write("bare/quillmere", "#!/bin/sh\n# stale\n");
    auto written = controlApp(box / "bare/orvane-vellik");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, stale);
    EXPECT_EQ(testing::readText(stale), std::string(controlFile()));
}

// The menu entry runs the installed control app wherever the data folder
// is, whatever its path holds: quoted, with the format's reserved
// characters escaped twice (once for the quotes, once for the value).
TEST(PortableBundle, TheMenuEntryQuotesThePathOfTheControlApp) {
    testing::Sandbox box;
    std::string data = box / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::string root = box / "My $Games \"100%\" `x` \\ here";
    box.write("My $Games \"100%\" `x` \\ here/share/icons/hicolor/16x16/apps/quillmere.png", "png");
    Status written = platform::writeDesktopEntry(root);
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(written) << written.error().message;
    std::string entry = testing::readText(data + "/applications/quillmere.desktop");
    std::string escapedRoot = box.path() + "/My \\\\$Games \\\\\"100%%\\\\\" \\\\`x\\\\` \\\\\\\\ here";
    EXPECT_NE(entry.find("\nExec=\"" + escapedRoot + "/bin/quillmere\"\n"), std::string::npos) << entry;
    EXPECT_EQ(testing::readText(data + "/icons/hicolor/16x16/apps/quillmere.png"), "png");
    // Sizes the bundle lacks are left out.
    EXPECT_FALSE(testing::exists(data + "/icons/hicolor/32x32/apps/quillmere.png"));
    auto validated = testing::runProcess({"desktop-file-validate", data + "/applications/quillmere.desktop"});
    if (validated.status != 127) {
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    }

    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    Status removed = platform::removeDesktopEntry();
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(removed);
    EXPECT_FALSE(testing::exists(data + "/applications/quillmere.desktop"));
    EXPECT_FALSE(testing::exists(data + "/icons/hicolor/16x16/apps/quillmere.png"));
}

}  // namespace
}  // namespace vellik
