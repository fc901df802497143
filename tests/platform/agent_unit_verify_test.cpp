// The login agent's unit as systemd itself reads it: systemd-analyze checks
// every directive, the dependencies on the session's target and that the
// quoted program path names the program. Skipped where systemd is not
// installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/support.h"

namespace vellik {
namespace {

TEST(AgentUnit, SystemdReadsItWithoutComplaint) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    testing::Sandbox box;
    std::filesystem::create_directories(box / "runtime");
    ::chmod((box / "runtime").c_str(), 0700);
    // A program path with a space, and arguments with characters systemd
    // treats specially.
    std::string program = box.write("Quill mere/orvane-vellik", "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    std::string unit = box.write("units/wiki.orvane.vellik-uploader.service",
                                 platform::agentUnit({program, "run", "--wow=/Games/A \"B\" 100% $HOME\\x;"}));
    testing::ProcessOptions options;
    options.env = {{"XDG_RUNTIME_DIR", box / "runtime"}, {"HOME", box / "home"}};
    auto verified = testing::runProcess({"/usr/bin/systemd-analyze", "verify", "--user", unit}, options);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
}

}  // namespace
}  // namespace vellik
