// The account link against the stand-in site: the whole exchange, each way a
// link ends, the loopback listener, the key check and the signal watch.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "site/link.h"
#include "site/loopback.h"
#include "platform/platform.h"
#include "site/network.h"
#include "support/opener.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::ScopedEnv;
using testing::Site;
using testing::SiteOptions;
using testing::connectTo;

// status stays 0 when the connection failed or the reply could not be parsed.
struct Visit {
    int status = 0;
    std::string location;
    std::string body;
};

// One GET to the loopback listener as a browser makes it, answered whole.
Visit visit(int port, const std::string& target) {
    // Asks with Connection: close and reads until the peer closes, so the reply is complete only
    // once the server ends the connection.
    Visit v;
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return v;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A failed send is ignored; recv then gets nothing back and the visit keeps status 0.
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t split = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return v;
    // The status is the three characters after "HTTP/1.1 ", at offsets 9 to 11.
    v.status = std::stoi(reply.substr(9, 3));
    v.body = reply.substr(split + 4);
    std::string head = reply.substr(0, split);
    // The search starts at "\r\n" so that the status line is never taken for the header. It is
    // case-sensitive and matches only "Location: " spelled exactly so.
    if (size_t at = head.find("\r\nLocation: "); at != std::string::npos) {
        size_t end = head.find("\r\n", at + 2);
        // 12 is the length of "\r\nLocation: ". The header's value runs to the next CRLF, or to
        // the end of the head when it is the last header.
        v.location = head.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
    }
    return v;
}

// Returns the rest of text after the first mark, or "" when the mark does not appear.
std::string after(const std::string& text, const std::string& mark) {
    size_t at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size());
}

// The address a redirect page sends the browser to, as a browser reads it.
std::string addressIn(const std::string& page) {
    std::string href = after(testing::readText(page), "href=\"");
    href = href.substr(0, href.find('"'));
    for (size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
    return href;
}

// The user approves link request id at the site, as account; the browser's
// next stop is the loopback address with the grant.
std::string approve(const Site& site, const std::string& id, const std::string& account = "player") {
    // The approval must answer 303. Its Location is the loopback address carrying the grant, which
    // the caller then visits.
    auto answer = site.call("POST", "/link/approve", "vellik=" + id + "&account=" + account,
                            {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(answer.status, 303) << answer.body;
    return answer.header("Location");
}

// Returns a null Json when the control answer does not parse or holds no record with that id.
// Callers index into it either way.
Json linkRecord(const Site& site, const std::string& id) {
    auto links = parseJSON(site.call("GET", "/_control").body);
    if (!links) return Json();
    for (const auto& link : (*links)["links"]) {
        if (link["request"] == id) return link;
    }
    return Json();
}

bool requested(const Site& site, const std::string& path) {
    for (const auto& r : site.requests()) {
        if (r["path"] == path) return true;
    }
    return false;
}

// The members are set up in order: the sandbox, the site and the state, then PATH limited to the
// sandbox bin folder and XDG_RUNTIME_DIR set to box/run. browser is joined in TearDown so that a
// thread started by an opener is joined even when an assertion ends the test early.
struct LinkTest : ::testing::Test {
    Sandbox box;
    Site site;
    State state;
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", box / "run"};
    std::thread browser;

    void SetUp() override {
        // The folder that XDG_RUNTIME_DIR points to is created here, 0700, before any link runs.
        ASSERT_EQ(::mkdir((box / "run").c_str(), 0700), 0);
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = *opened;
    }
    void TearDown() override {
        if (browser.joinable()) browser.join();
    }

    std::string log() const { return testing::readText(box / "state/uploader.log"); }
    std::string keyFile() const { return testing::exists(box / "state/key") ? testing::readText(box / "state/key") : ""; }
    // The account that the site knows key by; "" when it refuses the key.
    std::string accountOf(const std::string& key) const {
        auto answer = site.call("GET", "/api/contrib/vellik", "", {"Authorization: Bearer " + key});
        if (answer.status != 200) return "";
        // Assumes that a 200 answer carries a JSON body with an account field.
        return (*parseJSON(answer.body))["account"].get<std::string>();
    }
};

TEST_F(LinkTest, ApprovalInTheBrowserStoresTheKey) {
    // The site gives the link's expiry as a number in one pass and as text in the other. Site and
    // key are reset between passes.
    for (std::string form : {"number", "text"}) {
        SCOPED_TRACE(form);
        site.reset();
        site.control({{"linkExpiry", form}});
        (void)removeFile(box / "state/key");
        // The key file is removed first, so the key checked at the end comes from this pass.
        std::string page, file;
        struct stat info {};
        std::vector<Visit> visits;
        // link calls this with the path of the private page. The page's mode is taken while the
        // file still exists, and the function returns success at once so that link goes on to wait
        // while the thread plays the browser.
        auto opener = [&](const std::string& opened) {
            file = opened;
            ::lstat(file.c_str(), &info);
            page = addressIn(file);
            // The address is copied into the thread. The other captures are references to locals
            // of the loop body, which outlive the thread because it is joined right after link
            // returns.
            browser = std::thread([&, address = page] {
                std::string grantAddress = approve(site, after(address, "vellik="));
                std::string local = grantAddress.substr(0, grantAddress.find("/linked"));
                int loopPort = std::stoi(after(local, "127.0.0.1:"));
                // A stray visit never ends the link; only a grant does.
                visits.push_back(visit(loopPort, "/other?grant=x"));
                visits.push_back(visit(loopPort, "/linked"));
                visits.push_back(visit(loopPort, "/linked?grant="));
                visits.push_back(visit(loopPort, "/linked/?grant=x"));
                // Removing local leaves the path and query, "/linked?grant=...".
                visits.push_back(visit(loopPort, grantAddress.substr(local.size())));
            });
            return Status{};
        };
        Status linked = link(state, Stop(), site.endpoint(), opener);
        // The join has to come before the checks, since visits is filled by the thread.
        browser.join();
        ASSERT_TRUE(linked) << linked.error().message;

        EXPECT_EQ(page.rfind(site.base() + "/link?vellik=", 0), 0u) << page;
        // The browser got a private page in the runtime folder, gone once the link ended.
        EXPECT_EQ(file.rfind(box / "run/", 0), 0u) << file;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(testing::exists(file));
        ASSERT_EQ(visits.size(), 5u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(visits[i].status, 404) << i;
            EXPECT_EQ(visits[i].body, "404 page not found") << i;
        }
        EXPECT_EQ(visits[4].status, 303);
        EXPECT_EQ(visits[4].location, site.base() + "/account?linked=player");

        std::string key = state.readKey();
        EXPECT_EQ(keyFile(), key + "\n");
        EXPECT_EQ(accountOf(key), "player");
        // The record is looked up by the request id taken from the page's address.
        Json record = linkRecord(site, after(page, "vellik="));
        EXPECT_EQ(record["label"], platform::computerName());
        EXPECT_EQ(record["state"], "linked");
        EXPECT_FALSE(requested(site, "/api/contrib/link/cancel"));
        EXPECT_NE(log().find("link result=started\n"), std::string::npos);
        EXPECT_NE(log().find("link result=linked\n"), std::string::npos);
        EXPECT_EQ(log().find(key), std::string::npos);
    }
}

// How the browser side behaves in a failing link.
enum class User { away, approves, closesQuillmere };

// Exactly one of tag and message is set. logged replaces message in the expected log line, and an
// empty siteState means no link was started, so the opener was never called.
struct Failure {
    const char* name;
    Json control;
    User user;
    const ErrorTag* tag;      // the error's identity, or
    const char* message;      // its text
    const char* logged;       // what the log says, when not the text
    const char* siteState;    // the link request at the site afterwards ("" when none was made)
    bool cancelled;           // the cancel request was sent
};

TEST_F(LinkTest, EveryOutcomeButLinkedCancelsAtTheSite) {
    // "expired" uses a 0.4 second lifetime. "empty key" is approved and leaves the site's record
    // linked, yet a cancel is still sent. The two "start refused" cases fail only the first start
    // request, and the status decides which message the user sees, while the log records only
    // "status N".
    const Failure cases[] = {
        {"no expiry", {{"linkExpiry", "none"}}, User::away, nullptr, "the link answer has no expiry", nullptr, "cancelled", true},
        {"null expiry", {{"linkExpiry", "null"}}, User::away, &errLinkExpired, nullptr, nullptr, "cancelled", true},
        {"expired", {{"linkTtl", 0.4}}, User::away, &errLinkExpired, nullptr, nullptr, "cancelled", true},
        {"stopped", Json::object(), User::closesQuillmere, &errLinkStopped, nullptr, nullptr, "cancelled", true},
        {"empty key", {{"tokenEmptyKey", true}}, User::approves, nullptr, "the site answered without a key", nullptr, "linked", true},
        {"link refused", {{"rules", {{{"path", "/api/contrib/link/token"}, {"status", 410}}}}}, User::approves, nullptr,
         "status 410", nullptr, "cancelled", true},
        {"start refused", {{"rules", {{{"path", "/api/contrib/link"}, {"times", 1}, {"status", 500}}}}}, User::away,
         nullptr, "Ambrel could not start the link just now (status 500). Try again in a few minutes.", "status 500", "",
         false},
        {"start refused for good", {{"rules", {{{"path", "/api/contrib/link"}, {"times", 1}, {"status", 404}}}}},
         User::away, nullptr,
         "Ambrel refused to start the link (status 404). Make sure Quillmere is up to date, then try again.",
         "status 404", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.reset();
        site.control(c.control);
        // A fresh Stop for each case, since "stopped" fires it.
        Stop stop;
        std::string page;
        Visit landed;
        auto opener = [&](const std::string& file) {
            page = addressIn(file);
            browser = std::thread([&, address = page] {
                // The user closes the program 200 ms after the browser opens, which fires the stop
                // that link is watching.
                if (c.user == User::closesQuillmere) {
                    std::this_thread::sleep_for(200ms);
                    stop.fire();
                } else if (c.user == User::approves) {
                    // The user approves and the browser follows the redirect to the loopback
                    // listener; in these cases the landing must be the failure page.
                    std::string grantAddress = approve(site, after(address, "vellik="));
                    int port = std::stoi(after(grantAddress, "127.0.0.1:"));
                    landed = visit(port, grantAddress.substr(grantAddress.find("/linked")));
                }
            });
            return Status{};
        };
        auto began = std::chrono::steady_clock::now();
        Status linked = link(state, stop, site.endpoint(), opener);
        auto took = std::chrono::steady_clock::now() - began;
        if (browser.joinable()) browser.join();

        ASSERT_FALSE(linked);
        if (c.tag) {
            EXPECT_TRUE(is(linked.error(), *c.tag)) << linked.error().message;
        } else {
            EXPECT_EQ(linked.error().message, c.message);
        }
        EXPECT_EQ(keyFile(), "");
        EXPECT_EQ(requested(site, "/api/contrib/link/cancel"), c.cancelled);
        // siteState points to "" when no link request was made, so testing its first character
        // picks the branch.
        if (*c.siteState) {
            // A cancel that the site accepted proves its request id and verifier.
            EXPECT_EQ(linkRecord(site, after(page, "vellik="))["state"], c.siteState);
        } else {
            // An empty page proves the opener was never called when the start itself failed.
            EXPECT_EQ(page, "");
        }
        EXPECT_LT(took, 10s);
        if (c.user == User::approves) {
            EXPECT_EQ(landed.status, 303);
            EXPECT_EQ(landed.location, site.base() + "/account?linked=failed");
        }
        // The log file builds up across cases, so rfind looks for this case's line. Expired and
        // stopped are named as such, and every other case is logged as "failed: " followed by
        // logged or message.
        std::string outcome = c.tag == &errLinkExpired   ? "expired"
                              : c.tag == &errLinkStopped ? "stopped"
                                                         : std::string("failed: ") + (c.logged ? c.logged : c.message);
        EXPECT_NE(log().rfind("link result=" + outcome + "\n"), std::string::npos);
    }
}

TEST_F(LinkTest, ASiteThatCannotBeReachedIsSaidInWords) {
    // Port 9 (discard) has no listener here: the connection is refused at once.
    Status linked = link(state, Stop(), "http://127.0.0.1:9/api/contrib/vellik", [](const std::string&) { return Status{}; });
    ASSERT_FALSE(linked);
    const std::string said = linked.error().message;
    EXPECT_EQ(said.rfind("Quillmere could not reach Ambrel to start the link. Check the internet connection and try again. "
                         "(POST \"http://127.0.0.1:9/api/contrib/link\": ",
                         0),
              0u)
        << said;
    EXPECT_NE(log().find("link result=failed: POST \"http://127.0.0.1:9/api/contrib/link\": "), std::string::npos) << log();
}

TEST_F(LinkTest, ABrowserThatCannotBeOpenedOnlyChangesWhatIsPrinted) {
    // With a 0.3 second lifetime, a link whose opener fails must still wait, and must end as
    // expired rather than with the opener's error.
    site.control({{"linkTtl", 0.3}});
    bool asked = false;
    Status linked = link(state, Stop(), site.endpoint(), [&](const std::string&) {
        asked = true;
        return Status(makeError("xdg-open: exit status 3"));
    });
    EXPECT_TRUE(asked);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(is(linked.error(), errLinkExpired)) << linked.error().message;
}

// A link started at the site by hand, for a listener of the test's own.
std::string startAtSite(const Site& site, int port, const std::string& verifier);

// Anything on this computer can reach the loopback port. Grants the site
// does not know (made up, or another link's) each get the failure page, and
// the link goes on to take the real one.
TEST_F(LinkTest, GrantsTheSiteDoesNotKnowNeverEndTheLink) {
    std::string page;
    std::vector<Visit> bogus;
    Visit real;
    auto opener = [&](const std::string& file) {
        page = addressIn(file);
        browser = std::thread([&, address = page] {
            std::string grantAddress = approve(site, after(address, "vellik="));
            int port = std::stoi(after(grantAddress, "127.0.0.1:"));
            // Another link's real grant: its verifier is not ours.
            auto otherVerifier = makeVerifier();
            // A second link is started at the site for our port, with a verifier of its own, and
            // approved as "intruder". Its grant reaches our listener, and the site refuses it when
            // it is exchanged with our verifier.
            std::string other = approve(site, startAtSite(site, port, *otherVerifier), "intruder");
            // The three targets are a made-up grant, the other link's real grant and a
            // 2000-character grant.
            std::vector<std::string> targets{"/linked?grant=bogus", other.substr(other.find("/linked")),
                                             "/linked?grant=" + std::string(2000, 'x')};
            std::mutex mu;
            std::vector<std::thread> spray;
            // 8 threads make 12 visits each, 96 in all, and each thread starts its rotation
            // through the targets at a different one, (t + i) % 3.
            for (int t = 0; t < 8; ++t) {
                spray.emplace_back([&, t] {
                    for (int i = 0; i < 12; ++i) {
                        Visit v = visit(port, targets[static_cast<size_t>(t + i) % targets.size()]);
                        // The mutex guards bogus, which all 8 threads append to.
                        std::lock_guard lock(mu);
                        bogus.push_back(v);
                    }
                });
            }
            for (auto& t : spray) t.join();
            // The real grant is visited only after all 96 other visits have been answered.
            real = visit(port, grantAddress.substr(grantAddress.find("/linked")));
        });
        return Status{};
    };
    Status linked = link(state, Stop(), site.endpoint(), opener);
    browser.join();
    ASSERT_TRUE(linked) << linked.error().message;
    ASSERT_EQ(bogus.size(), 96u);
    for (const auto& v : bogus) {
        EXPECT_EQ(v.status, 303);
        EXPECT_EQ(v.location, site.base() + "/account?linked=failed");
    }
    EXPECT_EQ(real.status, 303);
    EXPECT_EQ(real.location, site.base() + "/account?linked=player");
    EXPECT_EQ(accountOf(state.readKey()), "player");
    // Logged once, not once per attempt.
    std::string text = log();
    size_t first = text.find("link grant=unknown result=ignored: status 400\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("link grant=unknown", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("link result=linked\n"), std::string::npos);
}

// Connections that never ask anything fill the listener; the browser's
// redirect still gets in at once.
TEST_F(LinkTest, IdleConnectionsNeverKeepTheRedirectOut) {
    std::vector<int> idle;
    Visit real;
    std::chrono::steady_clock::duration took{};
    auto opener = [&](const std::string& file) {
        browser = std::thread([&, address = addressIn(file)] {
            std::string grantAddress = approve(site, after(address, "vellik="));
            int port = std::stoi(after(grantAddress, "127.0.0.1:"));
            // 40 connections are opened that never send anything; they stay open until link has
            // returned.
            for (int i = 0; i < 40; ++i) idle.push_back(connectTo("127.0.0.1", port));
            auto began = std::chrono::steady_clock::now();
            real = visit(port, grantAddress.substr(grantAddress.find("/linked")));
            took = std::chrono::steady_clock::now() - began;
        });
        return Status{};
    };
    Status linked = link(state, Stop(), site.endpoint(), opener);
    browser.join();
    for (int fd : idle) {
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(real.status, 303);
    // The real redirect must be answered within loopbackHeadLimit plus 1 second, even with all
    // those connections open.
    EXPECT_LT(took, loopbackHeadLimit + 1s);
    EXPECT_EQ(accountOf(state.readKey()), "player");
}


// Starts a link at the site directly, with the verifier's challenge, the label "test" and the
// given port, and returns the request id taken from the answer's url.
std::string startAtSite(const Site& site, int port, const std::string& verifier) {
    Json start{{"challenge", challengeOf(verifier)}, {"label", "test"}, {"port", port}};
    auto answer = site.call("POST", "/api/contrib/link", wireJSON(start), {"Content-Type: application/json"});
    return after((*parseJSON(answer.body))["url"].get<std::string>(), "vellik=");
}

TEST_F(LinkTest, OnlyTheFirstOutcomeDecides) {
    // The listener is opened here and awaitGrant is called directly, with no start request from
    // link. Both link requests below use this port and the same verifier, so either grant would
    // exchange.
    auto listener = LoopbackServer::open();
    ASSERT_TRUE(listener);
    int port = (*listener)->port();
    auto verifier = makeVerifier();
    ASSERT_TRUE(verifier);
    std::string first = approve(site, startAtSite(site, port, *verifier), "first");
    std::string second = approve(site, startAtSite(site, port, *verifier), "second");

    // The first grant's exchange is held up at the site; the second one,
    // visited later, finishes first and decides.
    site.control({{"rules", {{{"path", "/api/contrib/link/token"}, {"times", 1}, {"stall", 1.5}}}}});
    // The first exchange with the site's token path is stalled for 1.5 seconds, and only that one.
    Status linked;
    bool done = false;
    std::thread waiting([&] {
        linked = awaitGrant(state, Stop(), **listener, site.base(), *verifier, std::chrono::system_clock::now() + 30s);
        done = true;
    });
    Visit slow, fast;
    std::thread a([&] { slow = visit(port, first.substr(first.find("/linked"))); });
    // Waits until the first exchange has reached the site, so the slow request is already in
    // progress when the fast one is sent.
    EXPECT_TRUE(testing::waitFor([&] { return requested(site, "/api/contrib/link/token"); }));
    fast = visit(port, second.substr(second.find("/linked")));
    a.join();
    waiting.join();
    // The listener was shut down only after the request in progress was answered.
    EXPECT_EQ(slow.status, 303);
    EXPECT_TRUE(done);
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(fast.location, site.base() + "/account?linked=second");
    EXPECT_EQ(slow.location, site.base() + "/account?linked=failed");
    EXPECT_EQ(accountOf(state.readKey()), "second");
}

// "v" is never checked, because the deadline has already passed before any request can arrive.
TEST_F(LinkTest, APastDeadlineExpiresAtOnce) {
    auto listener = LoopbackServer::open();
    ASSERT_TRUE(listener);
    auto began = std::chrono::steady_clock::now();
    Status linked = awaitGrant(state, Stop(), **listener, site.base(), "v", std::chrono::system_clock::now() - 1s);
    EXPECT_TRUE(is(linked.error(), errLinkExpired));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // Nothing listens any more.
    EXPECT_EQ(connectTo("127.0.0.1", (*listener)->port()), -1);
}

TEST(LoopbackServer, ListensOnlyOn127001AndClosesIdleConnections) {
    auto server = LoopbackServer::open();
    ASSERT_TRUE(server);
    int port = (*server)->port();
    ASSERT_GT(port, 0);
    // The handler answers with the method, the path and the query. A request for /slow sleeps 500
    // ms before it counts as answered.
    std::atomic<int> answered{0};
    (*server)->serve([&](const LoopbackRequest& request) {
        if (request.path == "/slow") std::this_thread::sleep_for(500ms);
        ++answered;
        return LoopbackReply{200, request.method + " " + request.path + " " + request.query, ""};
    });
    EXPECT_EQ(connectTo("127.0.0.2", port), -1);
    // The path and the query come to the handler split at '?', so "/a?b=c" gives "GET /a b=c".
    EXPECT_EQ(visit(port, "/a?b=c").body, "GET /a b=c");

    // A browser keeps connections open without asking anything; a request
    // being answered still gets its whole answer.
    int idle = connectTo("127.0.0.1", port);
    // The idle connection is opened and never sends anything; shutdown must close it, which the
    // recv of 0 at the end shows.
    ASSERT_GE(idle, 0);
    Visit slow;
    std::thread asking([&] { slow = visit(port, "/slow"); });
    // answered is 1 after the first visit while slow is still unanswered. The 100 ms sleep after
    // it gives /slow time to reach its handler before shutdown is called.
    ASSERT_TRUE(testing::waitFor([&] { return answered.load() == 1 && slow.status == 0; }, 2s));
    std::this_thread::sleep_for(100ms);
    auto began = std::chrono::steady_clock::now();
    (*server)->shutdown();
    // shutdown must return within 2 seconds while /slow is still being handled, and that request
    // still gets its whole 200 answer.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    asking.join();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "GET /slow ");
    char byte;
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
    ::close(idle);
}

// Only GET reaches the handler; a connection that does not finish its
// request head in time is dropped, whether it sends nothing or trickles.
TEST(LoopbackServer, OnlyGetAndOnlyInTime) {
    auto server = LoopbackServer::open();
    ASSERT_TRUE(server);
    int port = (*server)->port();
    std::atomic<int> handled{0};
    (*server)->serve([&](const LoopbackRequest&) {
        ++handled;
        return LoopbackReply{200, "ok", ""};
    });

    // Each method other than GET gets 405 with "Allow: GET", and the handler is never called for
    // it.
    for (const char* method : {"POST", "PUT", "HEAD", "DELETE"}) {
        int fd = connectTo("127.0.0.1", port);
        std::string request = std::string(method) + " /linked?grant=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 405 ", 0), 0u) << method << ": " << reply;
        EXPECT_NE(reply.find("\r\nAllow: GET\r\n"), std::string::npos) << method;
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(visit(port, "/linked?grant=x").status, 200);
    EXPECT_EQ(handled.load(), 1);

    // The silent connection sends nothing. The trickling one sends part of a request head, then
    // one byte every 300 ms, so the head never ends; both must be dropped close to
    // loopbackHeadLimit.
    int silent = connectTo("127.0.0.1", port);
    int trickling = connectTo("127.0.0.1", port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickling, 0);
    auto began = std::chrono::steady_clock::now();
    std::atomic<bool> dropped{false};
    std::thread trickle([&] {
        std::string head = "GET /linked?grant=slow HTTP/1.1\r\nX: ";
        (void)!::send(trickling, head.data(), head.size(), MSG_NOSIGNAL);
        // The trickle stops when the drop has been seen, when a send fails, or after the limit
        // plus 3 seconds.
        while (!dropped && std::chrono::steady_clock::now() - began < loopbackHeadLimit + 3s) {
            if (::send(trickling, "y", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(300ms);
        }
    });
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    EXPECT_EQ(::recv(trickling, &byte, 1, 0), 0);
    dropped = true;
    auto took = std::chrono::steady_clock::now() - began;
    trickle.join();
    // Both recv calls return 0 only when the server closes the connection, and took counts from
    // before the first byte was sent.
    EXPECT_GE(took, loopbackHeadLimit - 500ms);
    EXPECT_LT(took, loopbackHeadLimit + 1s);
    ::close(silent);
    ::close(trickling);
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(LinkTest, KeyAcceptedGivesTheKeyUpOnlyOnRejection) {
    site.control({{"keys", {{"good", "player"}}}});
    testing::RefusedPort refused;
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api/contrib/vellik";
    // kept says whether the stored key is still there after the check. Only a rejection by a site
    // that answers removes it. A site that cannot be reached, or one that answers 500, leaves the
    // key and counts as accepted.
    struct Case {
        const char* name;
        std::string key;        // stored before; "" for none
        std::string endpoint;
        Json rules;
        bool accepted;
        bool kept;
    } cases[] = {
        {"no key", "", site.endpoint(), Json::array(), false, false},
        {"accepted", "good", site.endpoint(), Json::array(), true, true},
        {"unreachable", "bad", unreachable, Json::array(), true, true},
        {"server error", "bad", site.endpoint(), {{{"method", "GET"}, {"path", "/api/contrib/vellik"}, {"status", 500}}}, true, true},
        {"rejected", "bad", site.endpoint(), Json::array(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the site's rules, so a rule from the previous case does not carry
        // over.
        site.control({{"rules", c.rules}});
        (void)removeFile(box / "state/key");
        if (!c.key.empty()) {
            ASSERT_TRUE(state.storeKey(c.key));
        }
        EXPECT_EQ(keyAccepted(state, c.endpoint), c.accepted);
        EXPECT_EQ(state.readKey(), c.kept ? c.key : "");
    }
    EXPECT_NE(log().find("key result=rejected: this computer must be linked to an Ambrel account again\n"),
              std::string::npos);

    // A key replaced by a new link while the old one was being checked stays.
    ASSERT_TRUE(state.storeKey("bad"));
    // The key check is stalled for 1 second, and the new link stores "newer" after 300 ms. The
    // rejected "bad" key must not take the newer key with it.
    site.control({{"rules", {{{"method", "GET"}, {"path", "/api/contrib/vellik"}, {"times", 1}, {"stall", 1}}}}});
    std::thread relink([&] {
        std::this_thread::sleep_for(300ms);
        (void)state.storeKey("newer");
    });
    EXPECT_FALSE(keyAccepted(state, site.endpoint()));
    relink.join();
    EXPECT_EQ(state.readKey(), "newer");
}

TEST(Expiry, NumbersAndRFC3339Texts) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // Builds a time point from milliseconds since the Unix epoch.
    auto at = [](long long ms) { return system_clock::time_point(milliseconds(ms)); };
    // A JSON null counts as time 0, and integer milliseconds may be negative. Fractions,
    // exponents, integers too large for 64 bits, and quoted digits are refused. Texts need a date
    // and time with Z or an offset, and the date must exist, so 2025-02-29 fails. A -00:30 offset
    // adds half an hour: 2024-02-29T00:00Z is 1709164800000, and 1709166600000 is 1,800,000 ms
    // later.
    struct Case {
        const char* raw;   // JSON text; nullptr for no value at all
        std::optional<system_clock::time_point> want;
    } cases[] = {
        {"1765701000123", at(1765701000123)},
        {"0", at(0)},
        {"null", at(0)},
        {"-1500", at(-1500)},
        {"\"2025-12-14T08:30:00.123Z\"", at(1765701000123)},
        {"\"2025-12-14T09:30:00.123456789+01:00\"",
         system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
             std::chrono::nanoseconds(1765701000123456789LL)))},
        {"\"2025-12-14T08:30:00Z\"", at(1765701000000)},
        {"\"2024-02-29T00:00:00-00:30\"", at(1709166600000)},
        {nullptr, std::nullopt},
        {"1.5", std::nullopt},
        {"1e12", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"true", std::nullopt},
        {"{}", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"2025-12-14 08:30:00Z\"", std::nullopt},
        {"\"2025-12-14T08:30:00\"", std::nullopt},
        {"\"2025-12-14T08:30:00.Z\"", std::nullopt},
        {"\"2025-02-29T08:30:00Z\"", std::nullopt},
        {"\"2025-12-14T24:00:00Z\"", std::nullopt},
        {"\"2025-12-14T08:30:00Zjunk\"", std::nullopt},
        {"\"1765701000123\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? c.raw : "absent");
        std::optional<Json> raw;
        // An absent value is passed as an empty optional, not as a JSON null, and it gives no
        // expiry at all.
        if (c.raw) raw = *parseJSON(c.raw);
        EXPECT_EQ(expiry(raw), c.want);
    }
}

TEST(ProofKey, VerifierAndChallenge) {
    auto a = makeVerifier(), b = makeVerifier();
    ASSERT_TRUE(a && b);
    // The verifier has 43 characters, all from the URL-safe base64 alphabet, and two verifiers
    // must differ.
    EXPECT_EQ(a->size(), 43u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // Worked out independently with Python's hashlib and base64.
    EXPECT_EQ(challengeOf("dBjftJeZ4CVP-mJ0kBULt8YsCkpmEoCp9Cg7lyHBQvU"), "fBcHGZz2K3dFE3ayQgzruQ_gVPg7HOLgXCTWGc6w13A");
}

TEST(Query, ValuesAndEscapes) {
    struct Case {
        const char* query;
        const char* key;
        const char* want;
    } cases[] = {
        {"grant=abc", "grant", "abc"},
        {"x=1&grant=a%2Bb+c&grant=second", "grant", "a+b c"},
        {"grant", "grant", ""},
        {"grant=%zz&grant=ok", "grant", "ok"},
        {"grant=%4", "grant", ""},
        {"&&grant=x", "grant", "x"},
        {"grants=x", "grant", ""},
        {"", "grant", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
    // The space becomes '+', '&' and '/' are escaped, 'ü' becomes its two UTF-8 bytes and '~'
    // stays as it is; the last line shows a value coming back unchanged through escape and decode.
    EXPECT_EQ(queryEscape("Jo Doe&co/ü~"), "Jo+Doe%26co%2F%C3%BC~");
    EXPECT_EQ(queryValue("id=" + queryEscape("a b&c=d%"), "id"), "a b&c=d%");
}

// Counts how often the test's own SIGHUP handler runs, which shows which handler a raised signal
// reached.
int hangups = 0;
void countHangup(int) { ++hangups; }

TEST(Interrupted, FiresOnSignalsAndRestoresTheirHandling) {
    // The counting handler is installed before the watch starts, so that release can be seen to
    // hand SIGHUP back to it.
    struct sigaction count = {}, before = {};
    count.sa_handler = countHangup;
    ::sigaction(SIGHUP, &count, &before);
    {
        Interrupt watch = interrupted();
        EXPECT_FALSE(watch.stop().stopped());
        ::raise(SIGHUP);
        EXPECT_TRUE(watch.stop().waitFor(5s));
        ::raise(SIGINT);
        ::raise(SIGTERM);
        // While the watch is active, SIGHUP, SIGINT and SIGTERM all go to it; none reaches the
        // counting handler, and none ends the test process.
        EXPECT_EQ(hangups, 0);
        watch.release();
        ::raise(SIGHUP);
        // After release, SIGHUP reaches the counting handler again.
        EXPECT_EQ(hangups, 1);
    }
    Interrupt second = interrupted();
    ::raise(SIGTERM);
    // A second watch, started after the first was released, must catch signals again.
    EXPECT_TRUE(second.stop().waitFor(5s));
    // The second watch is released before the test's original SIGHUP handling is restored.
    second.release();
    ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace vellik
