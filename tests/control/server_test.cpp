// The HTTP server's own rules, with a small handler: keep-alive, the time a
// request head may take, size limits, the connection budget, and streams
// that end when their client goes or the server closes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_client.h"
#include "closed_server.h"
#include "control/answers.h"
#include "control/server.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;

struct Small : ::testing::Test {
    std::shared_ptr<Token> wake = std::make_shared<Token>();
    std::atomic<int> streamsEnded{0};
    std::atomic<int> eventsMade{0};
    std::shared_ptr<ApiServer> server;
    unsigned short port = 0;

    Token release;  // what /hold waits for

    void start(ServerLimits limits) {
        auto started = startServer("127.0.0.1", 0, [this](const ApiRequest& request, Reply& reply) {
            if (request.target() == "/stream") {
                return reply.stream(200, wake, [this] { ++eventsMade; return std::string("tick\n"); }, [this] { ++streamsEnded; });
            }
            if (request.target() == "/hold") release.wait();
            plain(reply, 200, std::string(request.target()) + " " + std::to_string(request.body().size()));
        }, limits, [](const ApiRequest& request) { return request.count("X-Token") == 1; });
        ASSERT_TRUE(started) << started.error().message;
        server = *started;
        port = serverPort(*server);
    }
    void TearDown() override {
        // A request still held waits for nothing any more; then no handler
        // may outlive the counters it touches.
        release.offer();
        if (server) {
            EXPECT_TRUE(testing::closeAndDrain(server)) << "a request handler outlived the closed server";
        }
    }
};

TEST_F(Small, KeepAliveServesOneRequestAfterAnother) {
    start({});
    testing::Socket socket(port);
    socket.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    std::string out;
    ASSERT_TRUE(testing::waitFor([&] { socket.read(out, 50ms); return out.find("/two 3\n") != std::string::npos; }));
    EXPECT_NE(out.find("/one 0\n"), std::string::npos);
    EXPECT_EQ(out.find("Connection: close"), std::string::npos);
}

TEST_F(Small, HeadMustArriveInTime) {
    ServerLimits limits;
    limits.headTime = 400ms;
    start(limits);
    // Slow but in time: answered.
    testing::Socket slow(port);
    slow.send("GET /slow HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);
    slow.send("Host: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(slow.readAll(2s).find("/slow 0"), std::string::npos);
    // A head that never ends, and an idle connection: closed without an answer.
    testing::Socket partial(port);
    partial.send("GET /never HTTP/1.1\r\nHost: x\r\n");
    testing::Socket idle(port);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(partial.readAll(3s), "");
    EXPECT_EQ(idle.readAll(3s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
}

TEST_F(Small, SizeLimits) {
    start({});
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(15 * 1024, 'a') + "\r\nConnection: close\r\n\r\n", 200},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'), 200},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'c') +
             "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
         413},
        {"NOT HTTP\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        testing::Socket socket(port);
        socket.send(c.request);
        auto answer = testing::parseAnswer(socket.readAll(5s));
        EXPECT_EQ(answer.status, c.status);
    }
}

// Waits until the answer to what socket sent has come.
bool answered(testing::Socket& socket, const std::string& text) {
    std::string out;
    return testing::waitFor([&] { socket.read(out, 50ms); return out.find(text) != std::string::npos; });
}

TEST_F(Small, IdleConnectionsMakeRoomOldestFirst) {
    ServerLimits limits;
    limits.idle = 3;
    limits.connections = 5;
    limits.reserve = 1;
    start(limits);
    std::vector<std::unique_ptr<testing::Socket>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<testing::Socket>(port));
        std::this_thread::sleep_for(20ms);
    }
    // The two oldest went; the newest three wait, and are served.
    EXPECT_TRUE(idle[0]->closedWithin(2s));
    EXPECT_TRUE(idle[1]->closedWithin(2s));
    for (int i = 2; i < 5; ++i) {
        idle[static_cast<size_t>(i)]->send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(answered(*idle[static_cast<size_t>(i)], "/late 0")) << i;
    }
}

TEST_F(Small, StreamsWithoutTheTokenAreCapped) {
    ServerLimits limits;
    limits.streams = 2;
    start(limits);
    std::vector<std::unique_ptr<testing::Socket>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<testing::Socket>(port));
        streams.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(answered(*streams.back(), "tick\n"));
    }
    int made = eventsMade;
    testing::Socket third(port);
    third.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::parseAnswer(third.readAll(3s)).status, 503);
    EXPECT_EQ(eventsMade, made) << "a refused stream costs no event";
    // The token's holder is not counted against them.
    testing::Socket holder(port);
    holder.send("GET /stream HTTP/1.1\r\nHost: x\r\nX-Token: 1\r\n\r\n");
    EXPECT_TRUE(answered(holder, "tick\n"));
    // A stream that ends makes room for another.
    streams.pop_back();
    ASSERT_TRUE(testing::waitFor([&] { return streamsEnded == 2; }, 5s));  // the refused one and the one gone
    testing::Socket again(port);
    again.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answered(again, "tick\n"));
}

TEST_F(Small, TheReserveIsTheTokens) {
    ServerLimits limits;
    limits.connections = 6;
    limits.reserve = 2;
    limits.workers = 8;
    start(limits);
    // Four requests without the token fill what they may use.
    std::vector<std::unique_ptr<testing::Socket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<testing::Socket>(port));
        held.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(200ms);
    testing::Socket fifth(port);
    fifth.send("GET /more HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::parseAnswer(fifth.readAll(3s)).status, 503);
    // The token's holder still gets in and is answered at once.
    testing::Socket holder(port);
    holder.send("GET /mine HTTP/1.1\r\nHost: x\r\nX-Token: 1\r\n\r\n");
    EXPECT_TRUE(answered(holder, "/mine 0"));
    for (int i = 0; i < 4; ++i) release.offer(), std::this_thread::sleep_for(20ms);
    for (auto& h : held) EXPECT_TRUE(answered(*h, "/hold 0"));
}

TEST_F(Small, StreamsEndWithTheirClientOrTheServer) {
    start({});
    {
        testing::Socket gone(port);
        gone.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string out;
        ASSERT_TRUE(testing::waitFor([&] { gone.read(out, 50ms); return out.find("tick\n") != std::string::npos; }));
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(out.find("Content-Length"), std::string::npos);
    }
    // Nothing wakes the stream but its client's hang-up.
    EXPECT_TRUE(testing::waitFor([&] { return streamsEnded == 1; }, 5s));

    testing::Socket open(port);
    open.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out;
    ASSERT_TRUE(testing::waitFor([&] { open.read(out, 50ms); return out.find("tick\n") != std::string::npos; }));
    wake->offer();
    ASSERT_TRUE(testing::waitFor([&] { open.read(out, 50ms); return out.find("tick\ntick\n") != std::string::npos; }));
    closeServer(*server);
    EXPECT_TRUE(open.closedWithin(2s));
    EXPECT_TRUE(testing::waitFor([&] { return streamsEnded == 2; }, 5s));
    // The port is free again at once.
    auto again = startServer("127.0.0.1", port, [](const ApiRequest&, Reply& reply) { plain(reply, 200, "again"); });
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(testing::call(port, "GET", "/").body, "again\n");
    closeServer(**again);
}

}  // namespace
}  // namespace vellik
