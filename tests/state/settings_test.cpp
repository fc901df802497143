/*
 * Checks how settings and the send history are read and written through a State opened with
 * openStateAt in a fresh sandbox folder. Each test places files with box.write, then calls
 * readSettings, writeSettings, recordSend or readSends, and checks the returned values, the file
 * text and the uploader.log or stderr lines. Each setting falls back to its own default (paused
 * false, autoUpdate true) when it cannot be read. A damaged file is kept aside under a ".broken-"
 * name and logged. History lines are appended oldest first and returned newest first, with lines
 * that do not parse skipped.
 */
#include <gtest/gtest.h>

#include "state/settings.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

// Each field is judged on its own, for example {"paused": "yes", "autoUpdate": false} gives paused
// false (the default, since "yes" is not a boolean) but autoUpdate false as written; "[true]" is
// not an object, so both fields take their defaults, and a null value or an unknown key likewise
// leaves the default.
TEST(Settings, ReadOverDefaults) {
    struct Case {
        const char* file;  // nullptr: no file
        bool paused, autoUpdate;
    } cases[] = {
        {nullptr, false, true},
        {"{\"paused\": true}", true, true},
        {"not json", false, true},
        {"{\"paused\": \"yes\", \"autoUpdate\": false}", false, false},
        {"[true]", false, true},
        {"{\"autoUpdate\": null, \"other\": 1}", false, true},
    };
    for (const auto& c : cases) {
        Sandbox box;
        auto state = openStateAt(box / "s");
        ASSERT_TRUE(state);
        if (c.file) box.write("s/settings.json", c.file);
        Settings s = readSettings(*state);
        EXPECT_EQ(s.paused, c.paused) << (c.file ? c.file : "none");
        EXPECT_EQ(s.autoUpdate, c.autoUpdate) << (c.file ? c.file : "none");
    }
}

// Uses the same input as one ReadOverDefaults case, but checks the side effects: the original is
// moved aside, the reason is logged, and a rewritten file holds the values that could be read.
TEST(Settings, ADamagedFileIsKeptAsideAndWhatWasReadableStays) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    box.write("s/settings.json", "{\"paused\": \"yes\", \"autoUpdate\": false}");
    Settings s = readSettings(*state);
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.autoUpdate);
    // The fresh file keeps the choice that could be read.
    EXPECT_EQ(testing::readText(state->path("settings.json")), "{\n \"paused\": false,\n \"autoUpdate\": false\n}\n");
    std::string log = testing::readText(state->path("uploader.log"));
    EXPECT_NE(log.find(" recover file=settings.json kept=settings.json.broken-"), std::string::npos) << log;
    EXPECT_NE(log.find(" result=started fresh: a setting is not true or false\n"), std::string::npos) << log;
    // A second read comes from the rewritten file, so autoUpdate false is kept rather than falling
    // back to the default true.
    EXPECT_FALSE(readSettings(*state).autoUpdate);
}

TEST(Settings, WriteLayoutAndRoundTrip) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ASSERT_TRUE(writeSettings(*state, Settings{true, false}));
    EXPECT_EQ(testing::readText(state->path("settings.json")), "{\n \"paused\": true,\n \"autoUpdate\": false\n}\n");
    Settings s = readSettings(*state);
    EXPECT_TRUE(s.paused);
    EXPECT_FALSE(s.autoUpdate);
}

// Records are appended as compact one-line JSON with the fields in the order at, save, bytes,
// result; readSends reverses them, so sends[0] is the last one recorded.
TEST(Sends, AppendedLinesComeBackNewestFirst) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    recordSend(*state, {1, "a", 10, "accepted"});
    recordSend(*state, {2, "b", 20, "duplicate"});
    recordSend(*state, {3, "c", 30, "failed"});
    std::string first = "{\"at\":1,\"save\":\"a\",\"bytes\":10,\"result\":\"accepted\"}\n";
    EXPECT_EQ(testing::readText(state->path("sends.jsonl")).substr(0, first.size()), first);
    auto sends = readSends(*state);
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].save, "c");
    EXPECT_EQ(sends[0].result, "failed");
    EXPECT_EQ(sends[2].at, 1);
    EXPECT_EQ(sends[2].bytes, 10);
}

TEST(Sends, BrokenLinesCarriageReturnsAndLongLines) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    std::string good1 = encodeSendRecord({1, "a", 10, "accepted"});
    std::string good2 = encodeSendRecord({2, "b", 20, "accepted"});
    std::string good3 = encodeSendRecord({3, "c", 30, "accepted"});
    // The lines are: good1 ending in a carriage return, a record whose "at" is a string, garbage,
    // good2, a 70000-character line, then good3 with no final line feed; only good2 and good1 come
    // back.
    box.write("s/sends.jsonl", good1 + "\r\n{\"at\":\"x\"}\ngarbage\n" + good2 + "\n" + std::string(70000, 'x') + "\n" + good3);
    auto sends = readSends(*state);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].save, "b");
    EXPECT_EQ(sends[1].save, "a");

    // Without the long line before it, a final record with no line feed is returned.
    box.write("s/sends.jsonl", good1 + "\n" + good3);  // last line without a line feed counts
    EXPECT_EQ(readSends(*state).size(), 2u);
}

// The file ends in the first 20 bytes of a record with no line feed; the appended record must not
// be joined to that fragment, so b and a both parse and the fragment is dropped.
TEST(Sends, AHistoryCutShortWithinALineDoesNotSwallowTheNextRecord) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    std::string good = encodeSendRecord({1, "a", 10, "accepted"});
    box.write("s/sends.jsonl", good + "\n" + good.substr(0, 20));
    recordSend(*state, {2, "b", 20, "accepted"});
    auto sends = readSends(*state);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].save, "b");
    EXPECT_EQ(sends[1].save, "a");
}

TEST(Sends, UnwritableHistoryIsLoggedNotReturned) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // A file in the folder's place: nothing can be created in it.
    State elsewhere = *state;
    // The copy's folder is a regular file, so opening the history fails with ENOTDIR; recordSend
    // reports this only on stderr.
    elsewhere.dir = box.write("not-a-folder", "");
    ::testing::internal::CaptureStderr();
    recordSend(elsewhere, {1, "a", 10, "accepted"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" history result=failed: open: not a directory\n"), std::string::npos) << err;
}

// A folder where the history file belongs is moved aside and logged to stderr, and the record is
// still written to a new file, so one entry reads back.
TEST(Sends, AFolderAtTheHistoryIsKeptAsideAndTheRecordWritten) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    box.write("s/sends.jsonl/inside", "");
    ::testing::internal::CaptureStderr();
    recordSend(*state, {1, "a", 10, "accepted"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" recover file=sends.jsonl kept=sends.jsonl.broken-"), std::string::npos) << err;
    auto sends = readSends(*state);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].save, "a");
}

}  // namespace
}  // namespace vellik
