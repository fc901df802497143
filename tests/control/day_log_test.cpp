// The log of a scripted day with the service: every line names the process
// that wrote it, the day's events each leave one line in order, and no line
// repeats within one wake-up.
#include <map>
#include <sstream>

#include "uploader_fixture.h"

namespace vellik {
namespace {

using testing::Uploader;

// A log line without its time stamp.
std::string message(const std::string& line) { return line.substr(line.find(' ') + 1); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(Uploader, ADayInTheLogInOrderMarkedAndWithoutRepeats) {
    link();
    save("EXAMPLE", "QuillmereDB = { [\"version\"] = 1 }\n");
    std::string other = box / "Other Game";
    game(other);
    // The folder picker answers with the other game folder.
    testing::fakeProgram(bin, "zenity", "printf '%s\\n' '" + other + "'\n");
    options.env["DISPLAY"] = ":7";
    start();
    auto sent = [&] { return testing::readText(state + "/uploader.log").find(" send flavor=") != std::string::npos; };
    ASSERT_TRUE(testing::waitFor(sent)) << testing::readText(state + "/uploader.log");
    ASSERT_TRUE(idle());

    ASSERT_EQ(post("/v1/settings", R"({"paused":true})").status, 200);
    ASSERT_EQ(post("/v1/settings", R"({"paused":true})").status, 200);  // no change, no line
    ASSERT_EQ(post("/v1/settings", R"({"paused":false})").status, 200);
    ASSERT_EQ(post("/v1/send").status, 202);
    ASSERT_TRUE(idle());
    auto chosen = post("/v1/folder");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    ASSERT_TRUE(idle());
    pid_t pid = daemon->pid();
    EXPECT_EQ(daemon->stop(), 0);

    auto log = lines(testing::readText(state + "/uploader.log"));
    std::string all = testing::readText(state + "/uploader.log");
    // The day's events, in order, each exactly once.
    std::vector<std::string> day = {
        "service version=1.7.7 pid=" + std::to_string(pid) + " wow=" + root + " result=started",
        "send flavor=_retail_ ",
        "uploads result=paused",
        "uploads result=resumed",
        "send now result=requested",
        "game folder old=" + root + " new=" + other + " result=changed",
        "service signal=SIGTERM result=stopped",
    };
    size_t at = 0;
    for (const auto& event : day) {
        size_t count = 0;
        size_t found = log.size();
        for (size_t i = 0; i < log.size(); ++i) {
            if (message(log[i]).starts_with("by=service " + event)) {
                ++count;
                if (found == log.size()) found = i;
            }
        }
        EXPECT_EQ(count, 1u) << event << "\n" << all;
        EXPECT_GE(found, at) << event << " out of order\n" << all;
        if (found < log.size()) at = found;
    }
    EXPECT_EQ(message(log.back()), "by=service service signal=SIGTERM result=stopped") << all;

    // Every line is the service's; within one wake-up (which ends with its
    // "wake" line) no line repeats.
    std::map<std::string, int> seen;
    for (const auto& line : log) {
        std::string text = message(line);
        EXPECT_TRUE(text.starts_with("by=service ")) << line;
        EXPECT_EQ(++seen[text], 1) << "repeated: " << line << "\n" << all;
        if (text.starts_with("by=service wake result=")) seen.clear();
    }
}

// A command marks its lines with its own name, beside the service's.
TEST_F(Uploader, ACommandMarksItsLinesWithItsName) {
    link();
    save("EXAMPLE", "QuillmereDB = { [\"version\"] = 1 }\n");
    auto ran = testing::runProcess(
        {testing::programPath(), "run", "--once", "--wow", root, "--endpoint", site.endpoint()}, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto log = lines(testing::readText(state + "/uploader.log"));
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) EXPECT_TRUE(message(line).starts_with("by=run ")) << line;
    // Standard error carries the same marked lines.
    EXPECT_NE(ran.err.find(" by=run send flavor=_retail_ "), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace vellik
