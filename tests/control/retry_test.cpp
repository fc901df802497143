// Failed uploads in the running service: the back-off's wake-ups, refusals
// that wait for a change, the site's Retry-After, a state folder that cannot
// be written, and a status whose history always holds the send it reports.
#include <thread>

#include "state/state.h"
#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Uploader;

const char* const saveText = "Quillmere = { kills = 3 }\n";

struct Retries : Uploader {
    // The times (ms since 1970) at which the site received uploads.
    std::vector<int64_t> uploadTimes() const {
        std::vector<int64_t> times;
        for (const auto& r : site.requests()) {
            if (r["method"] == "POST" && r["path"] == "/api/contrib/vellik") times.push_back(r["at"].get<int64_t>());
        }
        return times;
    }
    void failUploads(Json rule) const {
        rule["path"] = "/api/contrib/vellik";
        rule["method"] = "POST";
        site.control({{"rules", {rule}}});
    }
    // The timer, and with it the back-off's step (a fifteenth of it).
    void timer(const std::string& seconds) { options.env["VELLIK_TEST_TIMER_SECONDS"] = seconds; }
    std::string out() const { return log("daemon.out"); }
};

TEST_F(Retries, TheSaveArrivesOnTheFirstAttemptAfterTheSiteRecovers) {
    timer("12");  // steps of 0.8 s; the timer itself ticks only every 12 s
    failUploads({{"status", 503}, {"times", 3}});
    save("ALPHA", saveText);
    link();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 30s)) << out();

    auto times = uploadTimes();
    ASSERT_EQ(times.size(), 4u) << out();
    const int64_t waits[] = {800, 1600, 3200};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        int64_t gap = times[i + 1] - times[i];
        EXPECT_GE(gap, waits[i]);
        // Woken for the attempt, not by a timer tick.
        EXPECT_LT(gap, waits[i] + 3000);
    }
    ASSERT_TRUE(testing::waitFor([&] { return status()["busy"].is_null(); }));
    Json doc = status();
    EXPECT_EQ(doc["saves"][0]["state"], "sent");
    EXPECT_EQ(doc["saves"][0]["reasonCode"], nullptr);
    EXPECT_EQ(doc["saves"][0]["retryAt"], nullptr);
    ASSERT_EQ(doc["sends"].size(), 4u);
    EXPECT_EQ(doc["sends"][0]["result"], "accepted");
    EXPECT_EQ(doc["sends"][3]["result"], "failed");

    // Sent: nothing waits any more.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(uploadTimes().size(), 4u);
    EXPECT_NE(out().find(" retry flavor=_retail_ attempt=2 wait=800ms result=server\n"), std::string::npos) << out();
}

TEST_F(Retries, ARefusedSaveWaitsForAChangeAndRetryAfterIsHonoured) {
    timer("1");  // ticks every second, steps of 67 ms
    failUploads({{"status", 400}, {"times", 1}, {"body", R"({"error":"the save is too old"})"}});
    std::string path = save("ALPHA", saveText);
    link();
    start();
    auto failedWith = [&](const std::string& code) {
        return testing::waitFor([&] {
            Json doc = status();
            return doc["busy"].is_null() && doc["saves"][0]["reasonCode"] == code;
        });
    };
    ASSERT_TRUE(failedWith("rejected")) << status().dump();
    Json refused = status()["saves"][0];
    EXPECT_EQ(refused["state"], "failed");
    EXPECT_EQ(refused["reason"], "status 400: the save is too old");
    EXPECT_EQ(refused["retryAt"], nullptr);
    // Timer ticks come and go; the refused content is not sent again.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(uploadTimes().size(), 1u);
    EXPECT_EQ(status()["saves"][0]["reasonCode"], "rejected");

    // "Upload now" tries again at once; the site asks for two seconds.
    failUploads({{"status", 503}, {"times", 1}, {"retryAfter", 2}});
    ASSERT_EQ(post("/v1/send").status, 202);
    ASSERT_TRUE(failedWith("server")) << status().dump();
    auto times = uploadTimes();
    ASSERT_EQ(times.size(), 2u);
    int64_t retryAt = status()["saves"][0]["retryAt"].get<int64_t>();
    EXPECT_GE(retryAt - times[1], 2000);
    EXPECT_LT(retryAt - times[1], 2000 + 1000);

    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 15s)) << out();
    times = uploadTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[2] - times[1], 2000);
    EXPECT_LT(times[2] - times[1], 2000 + 2500);

    // A changed save after a refusal is sent at once.
    failUploads({{"status", 400}, {"times", 1}});
    testing::writeText(path, "Quillmere = { kills = 4 }\n");
    testing::setAge(path, 30);
    ASSERT_TRUE(testing::waitFor([&] { return uploadTimes().size() == 4; }, 15s)) << out();
    testing::writeText(path, "Quillmere = { kills = 5 }\n");
    testing::setAge(path, 20);
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 2; }, 15s)) << out();
}

TEST_F(Retries, AStateFolderThatCannotBeWrittenSendsEachSaveOnce) {
    timer("1");
    std::string path = save("ALPHA", saveText);
    auto passes = [&] {
        std::string text = out();
        int n = 0;
        for (size_t at = 0; (at = text.find(" pass saves=1 ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    start();
    ASSERT_TRUE(testing::waitFor([&] { return passes() == 1; })) << out();  // not linked yet
    // Neither the ledger nor the history can be replaced or appended to.
    testing::writeText(state + "/ledger.json", encodeLedger(Ledger{}));
    testing::writeText(state + "/sends.jsonl", "");
    testing::Immutable ledger(state + "/ledger.json"), history(state + "/sends.jsonl");
    if (!ledger.held() || !history.held()) GTEST_SKIP() << "this file system or user cannot hold a file immutable";
    link();
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 15s)) << out();
    ASSERT_TRUE(testing::waitFor([&] { return passes() >= 2; })) << out();
    for (int i = 0; i < 10; i++) {
        // The game writes the same content again: a wake-up and a pass each time.
        int before = passes();
        testing::writeText(path, saveText);
        testing::setAge(path, 50 - i);
        ASSERT_TRUE(testing::waitFor([&] { return passes() > before; }, 15s)) << i << out();
    }
    ASSERT_EQ(post("/v1/send").status, 202);  // "Upload now" does not send it twice either
    ASSERT_TRUE(testing::waitFor([&] { return status()["busy"].is_null(); }));
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(uploadTimes().size(), 1u) << out();
    std::string text = out();
    size_t said = text.find(" ledger result=failed: the state folder cannot be written, uploads are remembered only "
                            "until the uploader stops: ");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_EQ(said, text.rfind(" ledger result=failed: the state folder cannot be written"));  // said once
    EXPECT_EQ(text.find(" send flavor=_retail_ raw=", said), std::string::npos);  // no send after it
    EXPECT_NE(text.find("result=accepted id=000001\n"), std::string::npos);

    Json doc = status();
    ASSERT_TRUE(doc["stateError"].is_string()) << doc.dump();
    EXPECT_EQ(doc["stateError"].get<std::string>().find(box.path()), std::string::npos);
    EXPECT_EQ(doc["saves"][0]["state"], "sent");
    ASSERT_EQ(doc["sends"].size(), 1u);  // kept by the service while the file cannot take it
    EXPECT_EQ(doc["sends"][0]["result"], "accepted");
    EXPECT_EQ(doc["saves"][0]["sentAt"], doc["sends"][0]["at"]);
}

TEST_F(Retries, AStatusAfterAFailedSendAlwaysHoldsThatSend) {
    timer("1");
    // Every attempt fails and asks for a second: each failure's record is a
    // second before its next attempt.
    failUploads({{"status", 503}, {"retryAfter", 1}});
    save("ALPHA", saveText);
    link();
    start();
    std::set<int64_t> attempts;
    auto until = std::chrono::steady_clock::now() + 6s;
    int checked = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        Json doc = status();
        if (!doc["busy"].is_null() || doc["saves"].empty() || doc["saves"][0]["state"] != "failed") continue;
        ++checked;
        int64_t retryAt = doc["saves"][0]["retryAt"].get<int64_t>();
        attempts.insert(retryAt);
        ASSERT_FALSE(doc["sends"].empty()) << doc.dump();
        EXPECT_EQ(doc["sends"][0]["result"], "failed");
        int64_t after = retryAt - doc["sends"][0]["at"].get<int64_t>();
        EXPECT_GE(after, 1000) << doc.dump();
        EXPECT_LT(after, 1900) << doc.dump();  // its own record, not the one a second before
    }
    EXPECT_GT(checked, 10);
    EXPECT_GE(attempts.size(), 3u);
}

}  // namespace
}  // namespace vellik
