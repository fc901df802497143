// The upload pass end to end: real save files in a game folder, the stand-in
// site on 127.0.0.1, the ledger, the log and the send history.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>

#include "discovery/game_folder.h"
#include "common/digest.h"
#include "site/network.h"
#include "state/settings.h"
#include "records/compress.h"
#include "records/upload.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;

// A small Lua-like save. In the upload body it becomes
// {"QuillmereDB":{"items":["item:1"],"version":1}}, as the exact layout test shows.
const char* const saveText = "QuillmereDB = {\n\t[\"version\"] = 1,\n\t[\"items\"] = {\n\t\t\"item:1\", -- [1]\n\t},\n}\n";

// Every test gets a new sandbox, a state folder under box/state, a game folder with one retail
// client and its own site.
struct PassFixture : ::testing::Test {
    Sandbox box;
    // Both keys belong to the same account, player. Changing from key-a to key-b keeps the
    // account, and this is why the site answers "duplicate" for content it already holds.
    Site site{{{"--key", "key-a=player", "--key", "key-b=player"}, ""}};
    State state;
    std::string root = box / "World of Warcraft";

    void SetUp() override {
        auto opened = openStateAt(box / "state");
        // An ASSERT in SetUp ends the test when the state folder cannot be opened, before any test
        // body uses the empty State.
        ASSERT_TRUE(opened);
        state = std::move(*opened);
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
    }
    // configureClient is given no state or object, so its settings outlast a test. Restoring the
    // defaults keeps the host names of the fallback test from reaching later tests.
    void TearDown() override { configureClient(defaultClientSettings()); }

    // A save of the addon in account name, old enough to be read at once.
    std::string writeSave(const std::string& account, const std::string& text = saveText) {
        std::string path = box.write("World of Warcraft/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua", text);
        testing::setAge(path, 60);
        return path;
    }
    // An empty endpoint means the fixture's site. A test passes a URL only to go through other
    // host names.
    PassOutcome run(const std::string& endpoint = "") {
        return pass(state, root, endpoint.empty() ? site.endpoint() : endpoint);
    }
    size_t uploads() const { return site.uploads().size(); }
    // Counts every POST to the upload path, whatever the answer. uploads() counts only uploads the
    // site kept, so the two differ when the site answers with an error.
    size_t uploadRequests() const {
        size_t n = 0;
        // The bool adds 0 or 1.
        for (const auto& r : site.requests()) n += r["method"] == "POST" && r["path"] == "/api/contrib/vellik";
        return n;
    }
    std::string log() const { return testing::readText(state.path("uploader.log")); }
};

// Keeps the results' order, so each comparison also checks the order of the saves (ALPHA, BRAVO,
// CHARLIE).
std::vector<std::string> states(const PassOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& r : outcome.results) out.push_back(r.state);
    return out;
}

TEST_F(PassFixture, UnchangedSaveIsUploadedOnceAndRewritesAreNotSentAgain) {
    std::string path = writeSave("ALPHA");
    state.storeKey("key-a").ok();

    auto first = run();
    ASSERT_FALSE(first.error) << first.error->message;
    ASSERT_EQ(states(first), std::vector<std::string>{"sent"});
    EXPECT_TRUE(first.results[0].uploaded);
    EXPECT_EQ(first.results[0].save.flavor, "_retail_");
    EXPECT_EQ(uploads(), 1u);

    // The state is still "sent", but uploaded is false: the ledger already holds this content, so
    // the pass makes no request.
    auto second = run();
    EXPECT_EQ(states(second), std::vector<std::string>{"sent"});
    EXPECT_FALSE(second.results[0].uploaded);

    // The game rewrites the file with the same content.
    testing::writeText(path, saveText);
    // Age 30 makes the rewrite newer than the first write at 60. The time changes but the content
    // does not, and no second upload follows.
    testing::setAge(path, 30);
    auto third = run();
    EXPECT_EQ(states(third), std::vector<std::string>{"sent"});
    EXPECT_FALSE(third.results[0].uploaded);
    EXPECT_EQ(uploads(), 1u);

    std::string text = log();
    EXPECT_NE(text.find(" send flavor=_retail_ raw="), std::string::npos);
    EXPECT_NE(text.find(" result=accepted id="), std::string::npos);
    // The first pass logs sent=1. Each later pass logs sent=0, because the save is counted but not
    // uploaded again.
    EXPECT_NE(text.find(" pass saves=1 sent=1 failed=0 unlinked=0\n"), std::string::npos);
    EXPECT_NE(text.find(" pass saves=1 sent=0 failed=0 unlinked=0\n"), std::string::npos);

    auto sends = readSends(state);
    ASSERT_EQ(sends.size(), 1u);
    // The send history identifies the save by the digest of its path, not by its text.
    EXPECT_EQ(sends[0].save, digest(path));
    EXPECT_EQ(sends[0].result, "accepted");
    // The recorded byte count is the compressed size that the site received.
    EXPECT_EQ(sends[0].bytes, site.uploads()[0]["gzip"].get<int64_t>());
}

// A save that is still what was sent is not read again when another save's
// change makes the pass; a change to the save, to the facts merged into it
// or to the key has it read again, and so does another file put in its
// place with the same size and modification time.
TEST_F(PassFixture, ASaveAsItWasSentIsNotReadAgain) {
    const std::string alpha = writeSave("ALPHA");
    const std::string beta = writeSave("BETA");
    state.storeKey("key-a").ok();
    // One PassMemory is shared by every pass in this test. conversions counts the saves read and
    // converted, which lets each step measure its own reads.
    PassMemory memory;
    auto runWith = [&] {
        auto outcome = pass(state, root, site.endpoint(), &memory);
        EXPECT_EQ(states(outcome), (std::vector<std::string>{"sent", "sent"}));
        return outcome;
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        // Both counts are differences taken around one pass, not running totals.
        size_t read, sent;  // saves read and uploads made by the pass after it
    };
    // Replacing "= 1" with "= 2" keeps the length, so the file size is unchanged while the content
    // and version differ.
    const std::string sameSize = std::string(saveText).replace(std::string(saveText).find("= 1"), 3, "= 2");
    // The steps build on each other. Each change applies to what the previous steps left, and the
    // counts hold only in this order.
    const Step steps[] = {
        {"the first pass", [] {}, 2, 2},
        {"nothing changed", [] {}, 0, 0},
        {"one save changed",
         [&] {
             testing::writeText(alpha, std::string(saveText) + "QuillmereOther = 1\n");
             testing::setAge(alpha, 30);
         },
         1, 1},
        {"another file in a save's place, its size and time the same",
         [&] {
             // A new file gets beta's modification time and is then renamed over beta. Size and
             // time both match the old file, yet the pass still reads it and sends it.
             std::string next = box.write("next.lua", sameSize);
             std::filesystem::last_write_time(next, std::filesystem::last_write_time(beta));
             std::filesystem::rename(next, beta);
         },
         1, 1},
        {"new combat-log facts for both",
         [&] {
             // A combat log under Logs adds facts to both saves, so both are read and sent again.
             // Its content shows up as QuillmereCombatLog in the bodies.
             box.write("World of Warcraft/_retail_/Logs/WoWCombatLog-091425_204107.txt",
                       "9/14/2025 20:41:07.123-4  SPELL_CAST_SUCCESS,Creature-0-3133-2657-21010-214502-00006E0A1B,"
                       "\"Queen Ansurek\",0xa48,0x0,Player-1305-0C5A3F71,\"Hallvar-Kazzak-EU\",0x514,0x0,439814,"
                       "\"Silken Tomb\",0x8\n");
         },
         2, 2},
        {"another key", [&] { state.storeKey("key-b").ok(); }, 2, 2},
        {"nothing changed again", [] {}, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const size_t read = memory.conversions, sent = uploads();
        runWith();
        EXPECT_EQ(memory.conversions - read, step.read);
        EXPECT_EQ(uploads() - sent, step.sent);
    }
    // What was sent is what the files hold now.
    const auto last = site.uploads();
    ASSERT_GE(last.size(), 2u);
    // The last two uploads come from the "another key" step, which sent both saves. Between them
    // they carry every earlier change.
    std::string bodies = site.uploadBody(last[last.size() - 1]) + site.uploadBody(last[last.size() - 2]);
    EXPECT_NE(bodies.find("QuillmereOther"), std::string::npos);
    // "version":2 comes from the same-size replacement written into BETA.
    EXPECT_NE(bodies.find("\"version\":2"), std::string::npos);
    EXPECT_NE(bodies.find("QuillmereCombatLog"), std::string::npos);
}

TEST_F(PassFixture, BodyIsGzipWithTheExactLayout) {
    writeSave("ALPHA");
    state.storeKey("key-a").ok();
    auto outcome = run();
    ASSERT_EQ(states(outcome), std::vector<std::string>{"sent"});
    auto upload = site.uploads().at(0);

    // The site keeps the decompressed body; check the compressed form with the real gzip tool too.
    std::string raw = site.uploadBody(upload);
    // The exact body: format, install id, uploader "4" and one entry per save. Inside data the
    // keys come out as items before version, unlike their order in the Lua text.
    EXPECT_EQ(raw, "{\"format\":1,\"install\":\"" + state.install +
                       "\",\"uploader\":\"4\",\"saves\":[{\"flavor\":\"_retail_\",\"data\":"
                       "{\"QuillmereDB\":{\"items\":[\"item:1\"],\"version\":1}}}]}");
    // The body is built again from its frame head, the converted data and the frame tail, and
    // compressed the way the uploader does it. The system gzip then shows that the stream is
    // standard and decodes to the body the site kept.
    Converted c;
    ASSERT_TRUE(convert(state, outcome.results[0].save, c));
    const BodyFrame frame = bodyFrame(state, c);
    const std::string_view parts[] = {frame.head, c.data, frame.tail};
    std::string gz = box.write("body.gz", compress(parts));
    auto gunzip = testing::runProcess({"gzip", "-dc", gz});
    EXPECT_EQ(gunzip.status, 0) << gunzip.err;
    EXPECT_EQ(gunzip.out, raw);
    // The first ten bytes are the fixed gzip header.
    std::string header = testing::readText(gz).substr(0, 10);
    EXPECT_EQ(header[3], '\0');                    // no file name or other flags
    EXPECT_EQ(header.substr(4, 4), std::string(4, '\0'));  // no time
}

// The status report needs only the hash: it is the text's, without the text.
TEST_F(PassFixture, HashAloneIsTheTextsHash) {
    std::string text = "QuillmereDB = {\n";
    // Each line carries multi-byte UTF-8 and pipe escapes. 50000 such lines make a file past 2
    // MiB, so hashing is tested on more than a small buffer.
    for (int i = 0; i < 50000; ++i) text += "\t[\"k" + std::to_string(i) + "\"] = \"Gr\xC3\xB6\xC3\x9F" "e |cffa335ee|Hitem:19019\",\n";
    text += "}\n";
    // 2 << 20 is 2,097,152 bytes.
    ASSERT_GT(text.size(), size_t{2} << 20);
    for (const std::string& save : {std::string(saveText), text}) {
        const std::string path = writeSave("ALPHA", save);
        const Save found{"_retail_", path, {}};
        Converted whole, hashed;
        ASSERT_TRUE(convert(state, found, whole));
        // Keep::hash runs the same conversion but keeps only the hash. That hash must equal both
        // the digest of the full data and the full conversion's own hash, with data left empty.
        ASSERT_TRUE(convert(state, found, hashed, Keep::hash));
        EXPECT_EQ(hashed.hash, digest(whole.data));
        EXPECT_EQ(hashed.hash, whole.hash);
        EXPECT_TRUE(hashed.data.empty());
        EXPECT_EQ(hashed.file, whole.file);
    }
}

TEST_F(PassFixture, NewKeySendsEverySaveAgainAndDuplicatesCount) {
    writeSave("ALPHA");
    writeSave("BRAVO", "QuillmereDB = { [\"other\"] = true }\n");
    state.storeKey("key-a").ok();
    auto first = run();
    EXPECT_EQ(states(first), (std::vector<std::string>{"sent", "sent"}));

    // The same account under a new key: everything again, the site calls it duplicate.
    state.storeKey("key-b").ok();
    // The ledger holds the digest of key-a. The new key does not match it, so both saves count as
    // unsent and go up again.
    auto second = run();
    EXPECT_EQ(states(second), (std::vector<std::string>{"sent", "sent"}));
    EXPECT_TRUE(second.results[0].uploaded && second.results[1].uploaded);
    // Four requests: two from the first pass and two from this one.
    EXPECT_EQ(uploadRequests(), 4u);
    EXPECT_NE(log().find(" result=duplicate id=000001\n"), std::string::npos) << log();
    auto sends = readSends(state);
    ASSERT_EQ(sends.size(), 4u);
    // sends[0] is from the second pass and sends[3] from the first, so readSends lists the newest
    // send first.
    EXPECT_EQ(sends[0].result, "duplicate");
    EXPECT_EQ(sends[3].result, "accepted");
    // The ledger stores the key's digest, never the key itself.
    EXPECT_EQ(state.ledger.key, digest("key-b"));

    auto third = run();
    // The ledger now matches key-b, so a third pass makes no request.
    EXPECT_EQ(uploadRequests(), 4u);
}

TEST_F(PassFixture, RejectedKeyMakesOneRequestAndUnlinksEverySave) {
    writeSave("ALPHA");
    writeSave("BRAVO", "A = 1\n");
    writeSave("CHARLIE", "B = 2\n");
    // The site does not know this key. The first request is rejected, the stored key is removed
    // and every save becomes unlinked, with no request for the other two.
    state.storeKey("unknown-key").ok();
    auto outcome = run();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(states(outcome), (std::vector<std::string>{"unlinked", "unlinked", "unlinked"}));
    EXPECT_EQ(uploadRequests(), 1u);
    EXPECT_EQ(state.readKey(), "");
    std::string text = log();
    EXPECT_NE(text.find(" key result=rejected: this computer must be linked to an Ambrel account again\n"), std::string::npos);
    EXPECT_NE(text.find(" not linked: run setup or link to link this computer to an Ambrel account\n"), std::string::npos);
    EXPECT_NE(text.find(" pass saves=3 sent=0 failed=0 unlinked=3\n"), std::string::npos);
}

TEST_F(PassFixture, RefusedAccountStopsSending) {
    writeSave("ALPHA");
    state.storeKey("key-a").ok();
    ASSERT_EQ(states(run()), std::vector<std::string>{"sent"});

    writeSave("BRAVO", "A = 1\n");
    writeSave("CHARLIE", "B = 2\n");
    // From here on the site refuses the account player, whatever key is used.
    site.control({{"refuse", {"player"}}});
    auto outcome = run();
    EXPECT_EQ(states(outcome), (std::vector<std::string>{"sent", "refused", "refused"}));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message,
              "the server refuses records from this Ambrel account (status 403); sending stopped");
    EXPECT_TRUE(hasStatus(*outcome.error, 403));
    EXPECT_EQ(uploadRequests(), 2u);
    // A refusal keeps the key, unlike the rejected key in the test above.
    EXPECT_EQ(state.readKey(), "key-a");
    // Both refused saves count as failed.
    EXPECT_NE(log().find(" pass saves=3 sent=0 failed=2 unlinked=0\n"), std::string::npos) << log();
}

TEST_F(PassFixture, FallbackHostTakesOverAfterA500) {
    writeSave("ALPHA");
    state.storeKey("key-a").ok();
    ClientSettings settings = defaultClientSettings();
    settings.primaryHost = "primary.test";
    settings.fallbackHost = "fallback.test";
    std::string port = std::to_string(site.port());
    settings.connectTo = {"primary.test:80:127.0.0.1:" + port, "fallback.test:80:127.0.0.1:" + port};
    configureClient(settings);
    // Only the primary host answers 500. The fallback host meets no rule and accepts the save.
    site.control({{"rules", {{{"host", "primary.test"}, {"path", "/api/contrib/vellik"}, {"status", 500}}}}});

    auto outcome = run("http://primary.test/api/contrib/vellik");
    EXPECT_EQ(states(outcome), std::vector<std::string>{"sent"});
    EXPECT_TRUE(outcome.results[0].uploaded);
    EXPECT_EQ(uploads(), 1u);
    // Two requests: the 500 from the primary and the accepted one from the fallback. The send
    // history holds only the accepted one.
    EXPECT_EQ(uploadRequests(), 2u);
    auto sends = readSends(state);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].result, "accepted");
}

TEST_F(PassFixture, InvalidAndUnlinkedSaves) {
    writeSave("ALPHA", "QuillmereDB = {\n\tbroken\n}\n");
    writeSave("BRAVO");
    // Larger than the reader takes: refused before it is read (a sparse file,
    // which would take 5 GiB of memory to read).
    std::string huge = writeSave("CHARLIE");
    ASSERT_EQ(::truncate(huge.c_str(), off_t{5} << 30), 0);
    testing::setAge(huge, 60);
    auto outcome = run();
    // BRAVO is valid, but no key is stored, so it is unlinked. The two invalid saves count as
    // failed, and no request is made.
    EXPECT_EQ(states(outcome), (std::vector<std::string>{"invalid", "unlinked", "invalid"}));
    std::string text = log();
    EXPECT_NE(text.find(" read flavor=_retail_ result=failed: line 3: unexpected \"}\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" read flavor=_retail_ result=failed: file is larger than 4 GiB\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" pass saves=3 sent=0 failed=2 unlinked=1\n"), std::string::npos) << text;
    EXPECT_EQ(uploadRequests(), 0u);
}

TEST_F(PassFixture, AFolderInTheLedgersPlaceIsKeptAsideAndTheSendRecorded) {
    writeSave("ALPHA");
    state.storeKey("key-a").ok();
    // Writing a file inside state/ledger.json makes ledger.json a folder.
    box.write("state/ledger.json/blocked", "");
    auto outcome = run();
    EXPECT_EQ(states(outcome), std::vector<std::string>{"sent"});
    EXPECT_EQ(uploads(), 1u);
    std::string text = log();
    EXPECT_NE(text.find(" recover file=ledger.json kept=ledger.json.broken-"), std::string::npos) << text;
    EXPECT_NE(text.find(" result=started fresh: a folder, not a regular file\n"), std::string::npos) << text;
    // The log names the state files by their names only. The sandbox path never appears in it.
    EXPECT_EQ(text.find(box.path()), std::string::npos) << text;
    EXPECT_EQ(readSends(state).at(0).result, "accepted");
}

TEST_F(PassFixture, RememberedUploadIsNotSentAgainAndReachesTheLedgerOnceItCan) {
    std::string path = writeSave("ALPHA");
    state.storeKey("key-a").ok();
    // An empty ledger is written and then made immutable, so the pass cannot replace it.
    testing::writeText(state.path("ledger.json"), encodeLedger(Ledger{}));
    testing::Immutable blocked(state.path("ledger.json"));
    // Making a file immutable needs support from the file system and enough rights for the user,
    // so the test skips where neither is present.
    if (!blocked.held()) GTEST_SKIP() << "this file system or user cannot hold a file immutable";
    PassMemory memory;
    // The first pass uploads. The next two find the save in memory.sent, because the ledger could
    // not record it, and make no request.
    for (int i = 0; i < 3; i++) {
        auto outcome = pass(state, root, site.endpoint(), &memory);
        EXPECT_EQ(states(outcome), std::vector<std::string>{"sent"});
        EXPECT_EQ(outcome.results[0].uploaded, i == 0);
    }
    EXPECT_EQ(uploadRequests(), 1u);
    EXPECT_EQ(memory.sent.count(path), 1u);
    // memory.unwritable keeps the error text, and the log reports it once.
    EXPECT_EQ(memory.unwritable, "rename: operation not permitted");
    std::string text = log();
    // find equals rfind only when the phrase appears at most once.
    EXPECT_EQ(text.find("cannot be written"), text.rfind("cannot be written"));  // once per condition

    blocked.release();
    // Once the ledger can be written, the remembered send moves into it without a request, and
    // both memory fields empty out.
    pass(state, root, site.endpoint(), &memory);
    EXPECT_EQ(uploadRequests(), 1u);
    EXPECT_TRUE(memory.sent.empty());
    EXPECT_TRUE(memory.unwritable.empty());
    ASSERT_TRUE(state.readLedger());
    EXPECT_EQ(state.ledger.saves->size(), 1u);
    EXPECT_NE(log().find(" ledger result=written: the state folder can be written again\n"), std::string::npos);
}

TEST_F(PassFixture, FailedUploadWaitsForItsBackoffAndStartsOverOnAChange) {
    std::string path = writeSave("ALPHA");
    state.storeKey("key-a").ok();
    // Every POST to the upload path answers 503.
    site.control({{"rules", {{{"path", "/api/contrib/vellik"}, {"method", "POST"}, {"status", 503}}}}});
    PassMemory memory;
    // Milliseconds since the epoch, the same unit as retryAt.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    auto expectWait = [&](const PassOutcome& outcome, std::chrono::minutes wait) {
        ASSERT_EQ(states(outcome), std::vector<std::string>{"failed"});
        const SaveResult& r = outcome.results[0];
        EXPECT_EQ(r.reasonCode, "server");
        EXPECT_EQ(r.reason, "status 503");
        // retryAt must fall within (wait - 5 s, wait] from now. The 5 s allow for the time the
        // pass itself takes.
        int64_t ahead = r.retryAt - now();
        EXPECT_GT(ahead, std::chrono::milliseconds(wait).count() - 5000);
        EXPECT_LE(ahead, std::chrono::milliseconds(wait).count());
    };

    expectWait(pass(state, root, site.endpoint(), &memory), 1min);
    EXPECT_EQ(uploadRequests(), 1u);
    // Not due yet: no request, the same reason and time.
    int64_t planned = memory.attempts.at(path).retryAt;
    auto early = pass(state, root, site.endpoint(), &memory);
    expectWait(early, 1min);
    EXPECT_EQ(early.results[0].retryAt, planned);
    EXPECT_EQ(uploadRequests(), 1u);

    // Due: the next attempt doubles the wait.
    memory.attempts.at(path).retryAt = now() - 1;
    expectWait(pass(state, root, site.endpoint(), &memory), 2min);
    EXPECT_EQ(uploadRequests(), 2u);
    memory.attempts.at(path).retryAt = now() - 1;
    expectWait(pass(state, root, site.endpoint(), &memory), 4min);

    // A changed save, a forced pass and a new key each start over at once.
    testing::writeText(path, "QuillmereDB = { [\"version\"] = 2 }\n");
    // The changed save is sent at once, and its backoff starts again at one minute.
    testing::setAge(path, 30);
    expectWait(pass(state, root, site.endpoint(), &memory), 1min);
    EXPECT_EQ(uploadRequests(), 4u);
    // failures = 4 would mean a long wait. A forced pass ignores it, sends at once and starts
    // again at one minute.
    memory.attempts.at(path).failures = 4;
    memory.forced = true;
    expectWait(pass(state, root, site.endpoint(), &memory), 1min);
    memory.forced = false;
    EXPECT_EQ(uploadRequests(), 5u);
    // A new key also resets the wait, and the pass sends at once: the sixth request.
    state.storeKey("key-b").ok();
    expectWait(pass(state, root, site.endpoint(), &memory), 1min);
    EXPECT_EQ(uploadRequests(), 6u);

    // The site recovers: the due attempt is accepted and nothing waits any more.
    site.reset();
    // After the reset no rule is left, so the due attempt is accepted.
    memory.attempts.at(path).retryAt = now() - 1;
    auto recovered = pass(state, root, site.endpoint(), &memory);
    EXPECT_EQ(states(recovered), std::vector<std::string>{"sent"});
    EXPECT_TRUE(recovered.results[0].reasonCode.empty());
    EXPECT_EQ(recovered.results[0].retryAt, 0);
    // Success removes the save's attempt entry entirely.
    EXPECT_TRUE(memory.attempts.empty());
    EXPECT_EQ(uploads(), 1u);
}

TEST_F(PassFixture, FailureKindsTheirReasonsAndNextAttempts) {
    std::string path = writeSave("ALPHA");
    state.storeKey("key-a").ok();
    auto inSeconds = [](const SaveResult& r) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        // Adding 500 before dividing by 1000 rounds to the nearest second.
        return (r.retryAt - std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 500) / 1000;
    };
    // An HTTP date two minutes ahead, used as a Retry-After value.
    auto inTwoMinutes = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 120s);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&inTwoMinutes));
    testing::RefusedPort closed;
    struct Case {
        Json rule;  // null: the endpoint refuses connections
        std::string code, reason;
        int64_t seconds;  // until the next attempt; 0: none
    } cases[] = {
        {{{"status", 503}, {"retryAfter", 300}}, "server", "status 503", 300},
        {{{"status", 429}, {"retryAfter", date}}, "busy", "status 429", 120},
        {{{"status", 502}}, "server", "status 502", 60},
        {{{"status", 400}, {"body", R"({"error":"the save has no flavor"})"}}, "rejected",
         "status 400: the save has no flavor", 0},
        {{{"status", 413}, {"retryAfter", 30}}, "rejected", "status 413", 0},
        {nullptr, "network", "", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.reason);
        site.reset();
        std::string endpoint = site.endpoint();
        if (c.rule.is_null()) {
            endpoint = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/contrib/vellik";
        } else {
            Json rule = c.rule;
            rule["path"] = "/api/contrib/vellik";
            rule["method"] = "POST";
            site.control({{"rules", {rule}}});
        }
        PassMemory memory;
        auto first = pass(state, root, endpoint, &memory);
        ASSERT_EQ(states(first), std::vector<std::string>{"failed"});
        const SaveResult& r = first.results[0];
        EXPECT_EQ(r.reasonCode, c.code);
        if (!c.reason.empty()) {
            EXPECT_EQ(r.reason, c.reason);
        }
        EXPECT_FALSE(r.reason.empty());
        // An HTTP date has whole seconds: a second either way.
        if (c.seconds == 0) {
            EXPECT_EQ(r.retryAt, 0);
        } else {
            EXPECT_NEAR(inSeconds(r), c.seconds, 1);
        }
        // A failure that is not tried again stays as it is until the save changes.
        auto before = uploadRequests();
        // A retryAt of 0 stays 0. Any other value becomes 1 ms after the epoch, which is long
        // past, so retryable cases are tried at once.
        memory.attempts.at(path).retryAt = memory.attempts.at(path).retryAt == 0 ? 0 : 1;
        auto second = pass(state, root, endpoint, &memory);
        EXPECT_EQ(second.results[0].reasonCode, c.code);
        // A failure that will not be retried makes no request, even on a later pass.
        if (c.seconds == 0) {
            EXPECT_EQ(uploadRequests(), before);
        }
    }
    // None of the cases led the site to keep an upload.
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(PassFixture, NoGameFolderIsTheError) {
    auto outcome = pass(state, box / "nowhere", site.endpoint());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.results.empty());
    // The log line carries the error's message word for word.
    EXPECT_NE(log().find(" game folder result=refused: " + outcome.error->message + "\n"), std::string::npos);
}

TEST_F(PassFixture, AFreshSaveWaitsUntilItHasBeenStillFiveSeconds) {
    std::string path = writeSave("ALPHA");
    // The file is 2 s old, and readStable waits until it has been still for 5 s. That is about 3
    // s, hence the lower bound of 2900 ms.
    testing::setAge(path, 2);
    auto start = std::chrono::steady_clock::now();
    auto read = readStable(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, saveText);
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
}

TEST_F(PassFixture, ASaveStampedInTheFutureIsReadAfterOneStillWait) {
    std::string path = writeSave("ALPHA");
    // A time in the future cannot give an age, so readStable waits one full 5 s still period,
    // hence the lower bound of 4900 ms.
    testing::setAge(path, -3600);  // an hour ahead: a clock that was off
    auto start = std::chrono::steady_clock::now();
    auto read = readStable(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, saveText);
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 7000ms);
}

}  // namespace
}  // namespace vellik
