#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "state/log_writer.h"
#include "state/state.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

const std::regex stampedLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) send flavor=_retail_ result=ok\n)");

TEST(Log, LineGoesToStandardErrorAndTheLogFile) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ::testing::internal::CaptureStderr();
    state->log("send flavor=_retail_ result=ok");
    state->log("send flavor=_retail_ result=ok");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string file = testing::readText(state->path("uploader.log"));
    EXPECT_EQ(err, file);
    auto first = file.substr(0, file.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, stampedLine)) << first;
    EXPECT_EQ(file.size(), 2 * first.size());
}

// The writer's mark follows the time stamp in the log, on standard error and
// in the lines recorded before the state could be opened.
TEST(Log, LinesNameTheProcessThatWroteThem) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    markLogWriter("status");
    ::testing::internal::CaptureStderr();
    state->log("send flavor=_retail_ result=ok");
    std::string err = ::testing::internal::GetCapturedStderr();
    recordFailure(state->dir, "start command=status result=failed: why");
    markLogWriter("");
    std::string file = testing::readText(state->path("uploader.log"));
    const std::regex marked(R"(\S+ by=status send flavor=_retail_ result=ok\n)"
                            R"(\S+ by=status start command=status result=failed: why\n)");
    EXPECT_TRUE(std::regex_match(file, marked)) << file;
    EXPECT_EQ(err, file.substr(0, file.find('\n') + 1));
}

// Within a round a line is written once; a new round, and a thread outside
// any round, write it again. The rounds run on their own thread, so this
// thread's lines stay outside any round.
TEST(Log, ALineIsWrittenOncePerRound) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    std::thread([&] {
        beginLogRound();
        state->log("clients result=kept copy: status 500");
        state->log("clients result=kept copy: status 500");
        state->log("send flavor=wow result=ok");
        std::thread([&] { state->log("send flavor=wow result=ok"); }).join();
        beginLogRound();
        state->log("clients result=kept copy: status 500");
    }).join();
    state->log("send flavor=wow result=ok");
    std::vector<std::string> lines;
    std::string file = testing::readText(state->path("uploader.log"));
    for (size_t at = 0; at < file.size();) {
        size_t end = file.find('\n', at);
        std::string line = file.substr(at, end - at);
        lines.push_back(line.substr(line.find(' ') + 1));
        at = end + 1;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"clients result=kept copy: status 500", "send flavor=wow result=ok",
                                               "send flavor=wow result=ok", "clients result=kept copy: status 500",
                                               "send flavor=wow result=ok"}));
}

TEST(Log, FallbackLineWhenTheLogFileCannotBeOpened) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // A file in the folder's place: the log's folder cannot be written.
    State elsewhere = *state;
    elsewhere.dir = box.write("not-a-folder", "");
    ::testing::internal::CaptureStderr();
    elsewhere.log("send flavor=_retail_ result=ok");
    std::string err = ::testing::internal::GetCapturedStderr();
    auto cut = err.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(err.substr(0, cut), stampedLine)) << err;
    EXPECT_EQ(err.substr(cut), "log: open: not a directory\n");
}

TEST(Log, AFolderAtTheLogIsKeptAsideAndTheLogStartsAfresh) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    box.write("s/uploader.log/inside", "old");
    ::testing::internal::CaptureStderr();
    state->log("send flavor=_retail_ result=ok");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string file = testing::readText(state->path("uploader.log"));
    EXPECT_EQ(err, file);
    EXPECT_NE(file.find(" recover file=uploader.log kept=uploader.log.broken-"), std::string::npos) << file;
    EXPECT_NE(file.find("result=started fresh: a folder, not a regular file\n"), std::string::npos) << file;
    auto first = file.substr(0, file.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, stampedLine)) << first;
}

TEST(Log, TimestampFormat) {
    testing::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(localTimestamp(1741944413), "2025-03-14T09:26:53Z");
    testing::ScopedEnv paris("TZ", "Europe/Paris");
    ::tzset();
    EXPECT_EQ(localTimestamp(1741944413), "2025-03-14T10:26:53+01:00");
    testing::ScopedEnv newfoundland("TZ", "America/St_Johns");
    ::tzset();
    EXPECT_EQ(localTimestamp(1741944413), "2025-03-14T06:56:53-02:30");
}

}  // namespace
}  // namespace vellik
