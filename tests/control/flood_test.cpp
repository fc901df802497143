// One flooder on the player's own account cannot lock the player out: with
// 600 token-less event streams that never read and 600 idle connections open
// at once, the control app's command is still answered at once, the
// daemon's threads and memory stay bounded, and it recovers when they go.
#include <cstdio>
#include <thread>

#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Uploader;

// Threads and resident memory (kB) of a process.
struct Load {
    long threads = -1, rss = -1;
};

Load load(pid_t pid) {
    Load l;
    std::string text = testing::readText("/proc/" + std::to_string(pid) + "/status");
    auto field = [&](const std::string& key) {
        size_t at = text.find("\n" + key);
        return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 1 + key.size(), nullptr, 10);
    };
    l.threads = field("Threads:");
    l.rss = field("VmRSS:");
    return l;
}

TEST_F(Uploader, AFloodDoesNotLockOutTheTokensHolder) {
    start();
    ASSERT_TRUE(idle());
    Load calm = load(daemon->pid());

    std::vector<std::unique_ptr<testing::Socket>> flood;
    for (int i = 0; i < 600; ++i) {
        flood.push_back(std::make_unique<testing::Socket>(testing::apiPortForTests, 2048));
        flood.back()->send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:47930\r\n\r\n");
    }
    for (int i = 0; i < 600; ++i) flood.push_back(std::make_unique<testing::Socket>(testing::apiPortForTests));
    std::this_thread::sleep_for(1s);
    Load flooded = load(daemon->pid());

    auto begun = std::chrono::steady_clock::now();
    auto sent = post("/v1/send");
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(sent.status, 202) << sent.body;
    EXPECT_LT(took, 1s);
    std::printf("calm: %ld threads, %ld kB; flooded: %ld threads, %ld kB; the command took %lld ms\n", calm.threads,
                calm.rss, flooded.threads, flooded.rss,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A thread per connection would be over a thousand.
    EXPECT_LT(flooded.threads, calm.threads + 16);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine on purpose.
    EXPECT_LT(flooded.rss, calm.rss + 32 * 1024);
#endif

    flood.clear();
    // Recovered: a terminal's status and stream, and the command again.
    ASSERT_TRUE(testing::waitFor([&] { return testing::call(testing::apiPortForTests, "GET", "/v1/status").status == 200; }));
    testing::EventStream stream(testing::apiPortForTests);
    EXPECT_EQ(stream.head().status, 200);
    EXPECT_TRUE(stream.next(5s).is_object());
    EXPECT_EQ(post("/v1/send").status, 202);
    EXPECT_TRUE(testing::waitFor([&] { return load(daemon->pid()).threads <= calm.threads + 2; }, 10s))
        << load(daemon->pid()).threads;
}

}  // namespace
}  // namespace vellik
