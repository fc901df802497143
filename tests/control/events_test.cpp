// The event stream followed by raw clients of the daemon as a process: the
// first event at once, a pass seen through, the framing, and streams that
// never read.
#include <filesystem>
#include <thread>

#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Uploader;

TEST_F(Uploader, StreamShowsAPassThrough) {
    link();
    start();
    ASSERT_TRUE(idle());
    testing::EventStream stream(testing::apiPortForTests);
    auto head = stream.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-store");
    EXPECT_EQ(head.header("Vary"), "Origin");
    EXPECT_EQ(head.header("Content-Length"), "<absent>");

    Json first = stream.next(2s);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["saves"], Json::array());
    // Once the start-up work has settled, nothing changes and nothing is sent.
    auto settled = std::chrono::steady_clock::now() + 10s;
    while (!stream.next(1s).is_null()) ASSERT_LT(std::chrono::steady_clock::now(), settled);
    EXPECT_EQ(status()["busy"], nullptr);

    std::string path = save("ALPHA", "Quillmere = { n = 1 }\n");
    std::vector<Json> seen;
    for (;;) {
        Json event = stream.next(15s);
        ASSERT_FALSE(event.is_null()) << "no event with the sent save; " << seen.size() << " before";
        seen.push_back(event);
        if (event["busy"].is_null() && event["saves"].size() == 1 && event["saves"][0]["state"] == "sent") break;
    }
    // Any event during the pass says so; the last one has the save's upload time.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_TRUE(seen[i]["busy"].is_null() || seen[i]["busy"] == "pass") << seen[i]["busy"];
    }
    EXPECT_EQ(seen.back()["saves"][0]["id"], digest(path));
    EXPECT_TRUE(seen.back()["saves"][0]["sentAt"].is_number());
    EXPECT_EQ(seen.back()["sends"].size(), 1u);
    for (const auto& raw : stream.raw()) {
        EXPECT_EQ(raw.rfind("event: status\ndata: {", 0), 0u) << raw;
        EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 3) << raw;
    }
}

TEST_F(Uploader, StreamEscapesMarkup) {
    std::string odd = box / "Games <new> & old";
    game(odd);
    start({"--wow", odd});
    testing::EventStream stream(testing::apiPortForTests, {"Origin: " + site.base()});
    EXPECT_EQ(stream.head().header("Access-Control-Allow-Origin"), site.base());
    Json first = stream.next(2s);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["folder"]["root"], odd);
    std::string data = stream.raw().at(0);
    EXPECT_NE(data.find(R"(Games \u003cnew\u003e \u0026 old)"), std::string::npos) << data;
    EXPECT_EQ(data.find_first_of("<>&"), std::string::npos);
    // The plain answer leaves them as they are.
    EXPECT_NE(testing::call(testing::apiPortForTests, "GET", "/v1/status").body.find("Games <new> & old"), std::string::npos);
}

TEST_F(Uploader, StreamsThatNeverReadHoldNobodyUp) {
    // A long history makes each event larger than what a stalled client's
    // connection can take in.
    std::filesystem::create_directories(state);
    std::string history;
    for (int i = 0; i < 1500; ++i) {
        history += R"({"at":)" + std::to_string(1700000000000 + i) + R"(,"save":")" + std::string(64, 'f') +
                   R"(","bytes":)" + std::to_string(1000 + i) + R"(,"result":"accepted"})" + "\n";
    }
    testing::writeText(state + "/sends.jsonl", history);
    start();
    ASSERT_TRUE(idle());

    std::vector<std::unique_ptr<testing::Socket>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<testing::Socket>(testing::apiPortForTests, 2048));
        ASSERT_TRUE(stalled.back()->send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:47930\r\n\r\n"));
    }
    // Token-less streams are capped, so the one that reads is the control app's, with the token.
    testing::EventStream reader(testing::apiPortForTests, {"X-Vellik-Control: " + token()});
    ASSERT_TRUE(reader.next(10s).is_object());

    for (bool paused : {true, false, true}) {
        auto answer = post("/v1/settings", paused ? R"({"paused":true})" : R"({"paused":false})");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json()["paused"], paused);
        EXPECT_EQ(testing::call(testing::apiPortForTests, "GET", "/v1/status").status, 200);
    }
    // The reading stream catches up with the newest state.
    Json last;
    while (true) {
        Json event = reader.next(20s);
        ASSERT_FALSE(event.is_null());
        last = event;
        if (last["paused"] == true && last["busy"].is_null()) break;
    }
    EXPECT_EQ(last["sends"].size(), 1500u);
    stalled.clear();
    EXPECT_EQ(post("/v1/send").status, 202);
}

}  // namespace
}  // namespace vellik
