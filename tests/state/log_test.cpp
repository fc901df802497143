#include <gtest/gtest.h>

#include <regex>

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
