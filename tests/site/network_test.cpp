// The site client against the stand-in site on 127.0.0.1: failover between
// the two host names, the idle limit, cancellation, streamed bodies and the
// JSON form.
#include "site/network.h"

#include <gtest/gtest.h>
#include <thread>

#include "common/digest.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::RefusedPort;
using testing::Site;

std::string route(const std::string& host, int port, int to) {
    return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(to);
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override { useSite(server.port()); }
    void TearDown() override { configureClient(defaultClientSettings()); }

    // Both host names lead to primaryPort and the site; the URLs keep the names.
    void useSite(int primaryPort, std::chrono::milliseconds idle = idleLimit) {
        ClientSettings settings = server.hostSettings(primaryPort);
        settings.connectTo.push_back(route("other.example", 80, server.port()));
        settings.idle = idle;
        configureClient(settings);
    }
    std::string primary() const { return defaultClientSettings().primaryHost; }
    std::string fallback() const { return defaultClientSettings().fallbackHost; }
    std::string onPrimary(const std::string& path) const { return "http://" + primary() + path; }

    // The requests the site received for a path, by host.
    std::vector<Json> received(const std::string& path) const {
        std::vector<Json> out;
        for (auto& r : server.requests()) {
            if (r["path"] == path) out.push_back(r);
        }
        return out;
    }

    void makePrimaryDown() {
        server.control({{"addRules", {{{"host", primary()}, {"path", "/api/version"}, {"status", 503}, {"times", 1}}}}});
        auto r = get(onPrimary("/api/version"));
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(primaryDown());
        server.reset();
    }

    // Proxy settings of the machine would take the host names elsewhere.
    testing::ScopedEnv noProxy1{"http_proxy", std::nullopt}, noProxy2{"https_proxy", std::nullopt},
        noProxy3{"all_proxy", std::nullopt}, noProxy4{"ALL_PROXY", std::nullopt}, noProxy5{"HTTPS_PROXY", std::nullopt};
    Site server;
};

TEST_F(NetworkTest, RefusedPrimaryIsAnsweredByTheFallbackAndSiteFollows) {
    RefusedPort refused;
    useSite(refused.port());

    auto r = postBody(Stop::never(), onPrimary("/_test/echo"), "text/plain", "hello");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto echo = parseJSON(*r->body.readAll(1 << 20));
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["host"], fallback());
    EXPECT_EQ((*echo)["method"], "POST");
    EXPECT_EQ((*echo)["body"], "hello");
    EXPECT_EQ((*echo)["headers"]["Content-Type"], "text/plain");
    EXPECT_TRUE(primaryDown());

    EXPECT_EQ(site("http://" + primary() + "/account?linked=7#top"), "http://" + fallback() + "/account?linked=7#top");
    EXPECT_EQ(site("http://" + primary()), "http://" + fallback() + "/");
}

TEST_F(NetworkTest, SiteSwitchesBackWhenThePrimaryRecovers) {
    server.control({{"rules", {{{"host", primary()}, {"drop", "request"}}}}});
    std::string page = onPrimary("/link?vellik=abc");
    EXPECT_EQ(site(page), "http://" + fallback() + "/link?vellik=abc");
    EXPECT_TRUE(primaryDown());
    // Every probe goes to the primary first: the switch is not sticky.
    EXPECT_EQ(site(page), "http://" + fallback() + "/link?vellik=abc");
    EXPECT_EQ(received("/api/version").size(), 4u);

    server.control({{"rules", Json::array()}});
    EXPECT_EQ(site(page), page);
    EXPECT_FALSE(primaryDown());
}

TEST_F(NetworkTest, A503SendsTheSameBodyOnceToTheFallback) {
    server.control({{"rules", {{{"host", primary()}, {"status", 503}}}}});
    std::string body(100000, 'x');
    body += "end";

    auto r = postBody(Stop::never(), onPrimary("/_test/echo"), "application/octet-stream", body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto posts = received("/_test/echo");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]["host"], primary());
    EXPECT_EQ(posts[1]["host"], fallback());
    for (auto& p : posts) {
        EXPECT_EQ(p["method"], "POST");
        EXPECT_EQ(p["sha256"], digest(body));
    }
    EXPECT_TRUE(primaryDown());
}

TEST_F(NetworkTest, A503FromTheFallbackIsReturnedAsItIs) {
    server.control({{"rules", {{{"status", 503}, {"body", "busy"}}}}});
    auto r = postBody(Stop::never(), onPrimary("/api/contrib/vellik"), "application/json", "{}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(*r->body.readAll(100), "busy");
    auto posts = received("/api/contrib/vellik");
    ASSERT_EQ(posts.size(), 2u);   // one on each host, nothing retried
    EXPECT_EQ(posts[1]["host"], fallback());
}

TEST_F(NetworkTest, A404CountsAsUp) {
    makePrimaryDown();
    auto r = get(onPrimary("/no/such/page"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(*r->body.readAll(100), "404 page not found\n");
    EXPECT_FALSE(primaryDown());
    auto gets = received("/no/such/page");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["host"], primary());
}

TEST_F(NetworkTest, OtherHostsAndExplicitPortsAreNeverFailedOver) {
    std::string port = std::to_string(server.port());
    for (std::string base : {server.base(), "http://" + primary() + ":" + port, std::string("http://other.example")}) {
        SCOPED_TRACE(base);
        server.reset();
        server.control({{"rules", {{{"path", "/x"}, {"status", 503}}}}});
        auto r = postBody(Stop::never(), base + "/x", "text/plain", "b");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(received("/x").size(), 1u);
        EXPECT_FALSE(primaryDown());

        // site() leaves them alone and does not probe.
        EXPECT_EQ(site(base + "/account"), base + "/account");
        EXPECT_TRUE(received("/api/version").empty());
    }

    // A network failure on such a host is returned, not failed over.
    RefusedPort refused;
    std::string closed = "http://127.0.0.1:" + std::to_string(refused.port()) + "/x";
    auto r = get(closed);
    ASSERT_FALSE(r);
    EXPECT_FALSE(is(r.error(), errRequestCancelled));
    EXPECT_NE(r.error().message.find(closed), std::string::npos) << r.error().message;
}

TEST_F(NetworkTest, AHostThatIsOnlySimilarDoesNotCount) {
    // The primary host's name as a suffix of another name is another host.
    ClientSettings settings = defaultClientSettings();
    settings.connectTo = {route("x" + primary(), 80, server.port())};
    configureClient(settings);
    server.control({{"rules", {{{"status", 503}}}}});
    auto r = get("http://x" + primary() + "/api/version");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(received("/api/version").size(), 1u);
}

TEST_F(NetworkTest, TheIdleLimitAllowsSlowBodiesButNotPauses) {
    useSite(server.port(), 1500ms);

    // A byte every 0.9 s: longer than the limit in all, never idle that long.
    server.control({{"rules", {{{"path", "/_test/bytes/5"}, {"trickle", 0.9}}}}});
    auto start = std::chrono::steady_clock::now();
    auto slow = get(onPrimary("/_test/bytes/5"));
    ASSERT_TRUE(slow) << slow.error().message;
    auto all = slow->body.readAll(100);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 5u);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);

    // Headers at once, then a 4 s pause before the body.
    server.control({{"rules", {{{"path", "/_test/bytes/6"}, {"pause", 4}}}}});
    auto paused = get(onPrimary("/_test/bytes/6"));
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ(paused->status, 200);
    auto body = paused->body.readAll(100);
    ASSERT_FALSE(body);
    EXPECT_TRUE(is(body.error(), errRequestIdle)) << body.error().message;

    // No headers for 4 s.
    server.control({{"rules", {{{"path", "/_test/bytes/7"}, {"stall", 4}}}}});
    auto stalled = get(onPrimary("/_test/bytes/7"));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(is(stalled.error(), errRequestIdle)) << stalled.error().message;
}

// A request's own time limit covers the whole answer, however steadily it
// comes; the idle limit alone would let a trickle go on.
TEST_F(NetworkTest, ATimeLimitEndsTheWholeRequest) {
    server.control({{"rules",
                     {{{"path", "/_test/bytes/5"}, {"trickle", 0.5}},
                      {{"path", "/_test/bytes/7"}, {"stall", 20}}}}});
    struct Case {
        const char* name;
        std::string path;
        std::chrono::milliseconds limit;
        bool answered;  // the headers come before the limit
        bool whole;     // and the body too
    } cases[] = {
        {"in time", "/_test/bytes/6", 3000ms, true, true},
        {"a trickle", "/_test/bytes/5", 1200ms, true, false},
        {"no headers", "/_test/bytes/7", 500ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.address = server.base() + c.path;
        request.timeLimit = c.limit;
        auto start = std::chrono::steady_clock::now();
        auto r = send(request);
        ASSERT_EQ(bool(r), c.answered) << (r ? "" : r.error().message);
        Status ended;
        if (r) {
            auto body = r->body.readAll(100);
            if (!body) ended = body.error();
        } else {
            ended = r.error();
        }
        EXPECT_EQ(bool(ended), c.whole) << (ended ? "" : ended.error().message);
        if (!c.whole) {
            EXPECT_TRUE(is(ended.error(), errRequestTimedOut)) << ended.error().message;
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 5s) << "not the stall or the idle limit";
        }
    }
}

TEST_F(NetworkTest, AReaderThatWaitsTooLongBetweenReadsIsCut) {
    useSite(server.port(), 1000ms);
    auto r = get(server.base() + "/_test/bytes/8000000");
    ASSERT_TRUE(r) << r.error().message;
    char buf[1000];
    ASSERT_TRUE(r->body.read(buf, sizeof buf));
    std::this_thread::sleep_for(1200ms);
    auto late = r->body.read(buf, sizeof buf);
    ASSERT_FALSE(late);
    EXPECT_TRUE(is(late.error(), errRequestIdle));
    // A failed body stays failed.
    EXPECT_FALSE(r->body.read(buf, sizeof buf));
}

TEST_F(NetworkTest, ACallersStopCancelsWithoutFailover) {
    for (bool downBefore : {false, true}) {
        SCOPED_TRACE(downBefore);
        if (downBefore) makePrimaryDown();
        server.control({{"rules", {{{"host", primary()}, {"path", "/_test/echo"}, {"stall", 20}}}}});

        Stop stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.fire();
        });
        auto start = std::chrono::steady_clock::now();
        auto r = postBody(stop, onPrimary("/_test/echo"), "text/plain", "x");
        auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), errRequestCancelled)) << r.error().message;
        EXPECT_LT(took, 10s);
        EXPECT_EQ(primaryDown(), downBefore);
        auto posts = received("/_test/echo");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0]["host"], primary());
        server.reset();
    }
}

TEST_F(NetworkTest, AStopThatAlreadyFiredSendsNothingToTheFallback) {
    RefusedPort refused;
    useSite(refused.port());
    Stop stop;
    stop.fire();
    auto r = postBody(stop, onPrimary("/_test/echo"), "text/plain", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(received("/_test/echo").empty());
    EXPECT_FALSE(primaryDown());
}

TEST_F(NetworkTest, BodiesAreReadPieceByPiece) {
    const size_t size = 3'000'000;
    auto r = get(onPrimary("/_test/bytes/" + std::to_string(size)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("content-length"), std::to_string(size));
    size_t total = 0;
    bool inOrder = true;
    char buf[4096];
    for (;;) {
        auto n = r->body.read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        for (size_t i = 0; i < *n; ++i) inOrder &= static_cast<unsigned char>(buf[i]) == (total + i) % 251;
        total += *n;
    }
    EXPECT_EQ(total, size);
    EXPECT_TRUE(inOrder);
}

TEST_F(NetworkTest, ReadAllCutsAtItsLimit) {
    struct Case {
        size_t size, limit, want;
    } cases[] = {{5000, 1000, 1000}, {1 << 20, 1 << 20, 1 << 20}, {(1 << 20) + 1, 1 << 20, 1 << 20}, {10, 1000, 10}, {0, 10, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto r = get(server.base() + "/_test/bytes/" + std::to_string(c.size));
        ASSERT_TRUE(r) << r.error().message;
        auto text = r->body.readAll(c.limit);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(text->size(), c.want);
    }
}

TEST_F(NetworkTest, AConnectionDroppedInTheBodyFailsTheRead) {
    server.control({{"rules", {{{"path", "/_test/bytes/"}, {"drop", "body"}}}}});
    auto r = get(server.base() + "/_test/bytes/100000");
    ASSERT_TRUE(r) << r.error().message;
    auto all = r->body.readAll(1 << 20);
    EXPECT_FALSE(all);
}

TEST_F(NetworkTest, ADroppedConnectionOnThePrimaryIsFailedOver) {
    server.control({{"rules", {{{"host", primary()}, {"drop", "request"}}}}});
    auto r = get(onPrimary("/api/version"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(primaryDown());
}

TEST_F(NetworkTest, RedirectsAreFollowedAndOnlyTheLastAnswerIsSeen) {
    server.control({{"rules", {{{"path", "/moved"}, {"status", 302}, {"location", "/gone"}, {"body", "first"}},
                              {{"path", "/gone"}, {"status", 303}, {"location", "/_test/bytes/3"}, {"body", "second"}}}}});
    auto r = get(onPrimary("/moved"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Location"), "");
    EXPECT_EQ(*r->body.readAll(100), std::string("\0\1\2", 3));

    // A redirect without an address is an answer like any other.
    server.control({{"rules", {{{"path", "/nowhere"}, {"status", 301}, {"body", "stay"}}}}});
    auto stay = get(onPrimary("/nowhere"));
    ASSERT_TRUE(stay) << stay.error().message;
    EXPECT_EQ(stay->status, 301);
    EXPECT_EQ(*stay->body.readAll(100), "stay");
}

TEST_F(NetworkTest, HeadHasNoBody) {
    Request head;
    head.method = "HEAD";
    head.address = onPrimary("/_test/bytes/1000");
    auto r = do_(head);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "1000");
    EXPECT_EQ(*r->body.readAll(2000), "");
}

TEST_F(NetworkTest, PostJSONSendsSortedCompactJSON) {
    Json body = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", Json::array({3, "<&>"})}}}, {"mid", "x y"}};
    Json answer;
    auto st = postJSON(Stop::never(), onPrimary("/_test/echo"), body, answer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(answer["body"], R"({"alpha":{"a":[3,"<&>"],"b":2},"mid":"x y","zeta":1})");
    EXPECT_EQ(answer["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(answer["method"], "POST");
}

TEST_F(NetworkTest, PostJSONTurnsOtherStatusesIntoStatusErrors) {
    for (int status : {201, 401, 403, 404, 500}) {
        SCOPED_TRACE(status);
        server.control({{"rules", {{{"path", "/api/contrib/link"}, {"status", status}}}}});
        Json answer;
        auto st = postJSON(Stop::never(), server.base() + "/api/contrib/link", Json::object(), answer);
        ASSERT_FALSE(st);
        EXPECT_TRUE(hasStatus(st.error(), status));
        EXPECT_EQ(st.error().message, "status " + std::to_string(status));
    }
    // A 200 that is not JSON is a decoding error.
    Json answer;
    auto st = postJSON(Stop::never(), server.base() + "/account", Json::object(), answer);
    EXPECT_FALSE(st);
}

TEST_F(NetworkTest, PostJSONReadsOneValue) {
    server.control({{"rules", {{{"path", "/one"}, {"status", 200}, {"body", "{\"key\":\"k\",\"id\":\"7\"}\n{\"more\":1}"}}}}});
    Json answer;
    auto st = postJSON(Stop::never(), server.base() + "/one", Json::object(), answer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(answer, Json({{"key", "k"}, {"id", "7"}}));
}

TEST_F(NetworkTest, ConcurrentRequestsShareTheClient) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = postBody(Stop::never(), onPrimary("/_test/echo"), "text/plain", std::to_string(t * 10 + i));
                if (!r || r->status != 200) continue;
                auto echo = parseJSON(*r->body.readAll(1 << 20));
                if (echo && (*echo)["body"] == std::to_string(t * 10 + i)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 30);
}

TEST(SiteBase, Cases) {
    struct Case {
        std::string endpoint, want;
    } cases[] = {
        {"https://ambrel.example/api/contrib/vellik", "https://ambrel.example"},
        {"http://127.0.0.1:8080/api/contrib/vellik?x=1", "http://127.0.0.1:8080"},
        {"https://ambrel.example:443/api", "https://ambrel.example:443"},
        {"https://user:secret@ambrel.example/api", "https://ambrel.example"},
        {"http://[::1]:9000/x", "http://[::1]:9000"},
        {"https://ambrel.example", "https://ambrel.example"},
    };
    for (auto& c : cases) {
        auto base = siteBase(c.endpoint);
        ASSERT_TRUE(base) << c.endpoint << ": " << base.error().message;
        EXPECT_EQ(*base, c.want);
    }
    for (std::string bad : {"ambrel.example", "ambrel.example/api/contrib/vellik", "/api/contrib/vellik", "", "mailto:x@y"}) {
        auto base = siteBase(bad);
        ASSERT_FALSE(base) << bad;
        EXPECT_EQ(base.error().message, "endpoint " + quote(bad) + " is not an absolute URL");
    }
}

TEST(SiteAddress, LeavesMalformedAndForeignAddressesAlone) {
    for (std::string address : {"not a url", "", "http://other.example/a b", "https://other.example/x"}) {
        EXPECT_EQ(site(address), address);
    }
}

}  // namespace
}  // namespace vellik
