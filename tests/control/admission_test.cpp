// Who the local API admits: one table over Host, Origin, control token,
// method and path, each row with its exact code and headers, against the
// real server and request handler of a daemon in this process.
#include <gtest/gtest.h>

#include <memory>

#include "api_client.h"
#include "closed_server.h"
#include "control/routes.h"
#include "control/server.h"
#include "common/build_config.h"
#include "service/daemon.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Sixty-four characters. The rows change its last character, add one, or drop the first, so only
// the exact text is admitted.
const std::string token(64, 'a');
// Set as the daemon's origin. It names port 8080 while the server listens on a port the system
// picks, so pages are admitted by this text, not by where the server is.
const std::string daemonOrigin = "http://127.0.0.1:8080";
// The site's origins, from the build's host names. The table compares them as exact text, so an
// upper-case scheme is refused.
const std::string site1 = std::string("https://") + build::primaryHost;
const std::string site2 = std::string("https://") + build::fallbackHost;

// Each test gets a daemon in a sandbox whose HOME, config folder and PATH all point into it.
struct Served : ::testing::Test {
    Sandbox box;
    ScopedEnv home{"HOME", box / "home"};
    ScopedEnv config{"XDG_CONFIG_HOME", box / "home/.config"};
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    // Declared before the server: the daemon outlives every request handler.
    std::unique_ptr<State> stateHolder;
    // stateHolder is declared first, so it outlives the daemon that was built on it.
    std::unique_ptr<Daemon> daemon;
    // An alias of daemon for setup and the test bodies; it owns nothing.
    Daemon* d = nullptr;
    std::shared_ptr<ApiServer> server;
    // The real port, read after starting on port 0. Requests still carry the Host text of the
    // fixed API port.
    unsigned short port = 0;

    // Order matters here. The state is opened before the daemon that uses it, and steps, origin
    // and token are set before the server starts, so the first request already sees them. A failed
    // ASSERT returns early and leaves server null, which TearDown checks.
    void SetUp() override {
        // Found through the sandboxed PATH in place of any system program.
        testing::fakeProgram(box / "bin", "hostnamectl", "echo 'Test Box'");
        auto state = openStateAt(box / "state");
        ASSERT_TRUE(state) << state.error().message;
        stateHolder = std::make_unique<State>(*state);
        daemon = std::make_unique<Daemon>(*stateHolder, RunConfig{});
        d = daemon.get();
        d->steps = daemonSteps();
        d->origin = daemonOrigin;
        d->token = token;
        // Port 0 lets the system pick a free loopback port.
        auto started = startServer("127.0.0.1", 0, routes(*d));
        ASSERT_TRUE(started) << started.error().message;
        server = *started;
        port = serverPort(*server);
    }
    void TearDown() override {
        // closeAndDrain gives false when a handler is still running after the close.
        if (server) {
            EXPECT_TRUE(testing::closeAndDrain(server)) << "a request handler outlived the closed server";
        }
    }
};

// One request and what must come back. Only the headers listed in expect are compared; others are
// not checked.
struct Row {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::map<std::string, std::string> expect;  // header -> value, "<absent>" for none
};

const std::string tok = "X-Vellik-Control: " + token;
const std::string json = "Content-Type: application/json";
// The same text Answer::header returns for a missing header, so a row can require absence.
const std::string absent = "<absent>";

std::string describe(const Row& row) {
    std::string text = row.method + " " + row.path;
    for (const auto& h : row.headers) text += " [" + h + "]";
    return text + " " + row.body;
}

// A wrong Host gives 421 even with a good token or an admitted origin. Past that, origin or token
// decides 403, and only admitted requests reach routing's 404 or 405.
TEST_F(Served, AdmissionTable) {
    std::map<std::string, std::string> noCors{{"Access-Control-Allow-Origin", absent}};
    // Expects the answer to allow exactly that origin.
    auto cors = [](const std::string& origin) { return std::map<std::string, std::string>{{"Access-Control-Allow-Origin", origin}}; };
    std::vector<Row> rows = {
        // Host: only the exact address, whatever else is right.
        {"GET", "/v1/status", {tok, "Host: localhost:47930"}, "", 421, {{"Content-Type", "text/plain; charset=utf-8"}}},
        {"GET", "/v1/status", {tok, "Host: 127.0.0.1"}, "", 421, {}},
        {"GET", "/v1/status", {tok, "Host: [::1]:47930"}, "", 421, {}},
        {"GET", "/v1/status", {tok, "Host: 127.0.0.1:47931"}, "", 421, {}},
        {"GET", "/v1/status", {"Host: localhost:47930", "Origin: " + site1}, "", 421, noCors},
        {"POST", "/v1/send", {tok, json, "Host: "}, "{}", 421, {}},
        // A terminal: GET of the status and the events only.
        {"GET", "/v1/status", {}, "", 200, noCors},
        {"HEAD", "/v1/status", {}, "", 403, {}},
        {"GET", "/v1/saves/0123", {}, "", 403, {}},
        {"POST", "/v1/send", {json}, "{}", 403, {}},
        {"OPTIONS", "/v1/status", {}, "", 403, {}},
        {"GET", "/v1/unknown", {}, "", 403, {}},
        // The control app: the exact token and no Origin.
        {"POST", "/v1/send", {tok, json}, "{}", 202, noCors},
        {"POST", "/v1/send", {"X-Vellik-Control: " + token.substr(0, 63) + "b", json}, "{}", 403, {}},
        {"POST", "/v1/send", {"X-Vellik-Control: " + token + "a", json}, "{}", 403, {}},
        {"POST", "/v1/send", {"X-Vellik-Control: " + token.substr(1), json}, "{}", 403, {}},
        {"POST", "/v1/send", {"X-Vellik-Control:", json}, "{}", 403, {}},
        {"GET", "/v1/saves/0123", {tok}, "", 404, noCors},
        {"POST", "/v1/send", {tok, json, "Origin: https://evil.example"}, "{}", 403, noCors},
        {"POST", "/v1/send", {tok, json, "Origin: null"}, "{}", 403, noCors},
        {"POST", "/v1/send", {tok, json, "Origin: " + daemonOrigin}, "{}", 202, cors(daemonOrigin)},
        // Pages: the daemon's own origin and the site's two, compared as exact text.
        {"GET", "/v1/status", {"Origin: " + daemonOrigin}, "", 200, cors(daemonOrigin)},
        {"POST", "/v1/send", {"Origin: " + site1, json}, "{}", 202, cors(site1)},
        {"GET", "/v1/saves/0123", {"Origin: " + site2}, "", 404, cors(site2)},
        {"GET", "/v1/status", {"Origin: https://evil.example"}, "", 403, noCors},
        {"GET", "/v1/status", {"Origin: null"}, "", 403, noCors},
        {"GET", "/v1/status", {"Origin: " + daemonOrigin + "/"}, "", 403, noCors},
        {"GET", "/v1/status", {"Origin: HTTPS://" + std::string(build::primaryHost)}, "", 403, noCors},
        {"OPTIONS", "/v1/send", {"Origin: https://evil.example", "Access-Control-Request-Private-Network: true"}, "", 403, noCors},
        // Pre-flights of trusted pages, to any path.
        {"OPTIONS", "/v1/send", {"Origin: " + site1}, "", 204,
         {{"Access-Control-Allow-Origin", site1}, {"Access-Control-Allow-Methods", "GET, POST"},
          {"Access-Control-Allow-Headers", "Content-Type"}, {"Access-Control-Allow-Private-Network", absent}}},
        {"OPTIONS", "/nowhere", {"Origin: " + daemonOrigin, "Access-Control-Request-Private-Network: true"}, "", 204,
         {{"Access-Control-Allow-Origin", daemonOrigin}, {"Access-Control-Allow-Methods", "GET, POST"},
          {"Access-Control-Allow-Headers", "Content-Type"}, {"Access-Control-Allow-Private-Network", "true"}}},
        {"OPTIONS", "/v1/status", {"Origin: " + site2, "Access-Control-Request-Private-Network: yes"}, "", 204,
         {{"Access-Control-Allow-Private-Network", absent}}},
        // Routing once admitted.
        {"HEAD", "/v1/status", {tok}, "", 200, {{"Content-Type", "application/json"}}},
        {"GET", "/v1/unknown", {tok}, "", 404, {{"X-Content-Type-Options", "nosniff"}}},
        {"GET", "/v1/saves/", {tok}, "", 404, {}},
        {"GET", "/v1/saves/a/b", {tok}, "", 404, {}},
        {"DELETE", "/v1/send", {tok}, "", 405, {{"Allow", "POST"}}},
        {"POST", "/v1/status", {tok, json}, "{}", 405, {{"Allow", "GET, HEAD"}}},
        {"GET", "/v1/folder", {"Origin: " + site1}, "", 405, {{"Allow", "POST"}, {"Access-Control-Allow-Origin", site1}}},
    };
    for (const auto& row : rows) {
        // Every POST gets a Content-Length, even one with an empty body.
        auto answer = testing::call(port, row.method, row.path, row.headers, row.body, row.method == "POST");
        SCOPED_TRACE(describe(row));
        EXPECT_EQ(answer.status, row.status);
        // Every answer, refused or not, varies by Origin, so a cache does not hand one origin's
        // answer to another.
        EXPECT_EQ(answer.header("Vary"), "Origin");
        for (const auto& [name, value] : row.expect) EXPECT_EQ(answer.header(name), value) << name;
        // Fixed plain bodies of the refusals and routing errors. A status not listed here must
        // come with a JSON answer.
        const std::map<int, std::string> texts{{403, "forbidden\n"}, {421, "misdirected request\n"},
                                               {404, "404 page not found\n"}, {405, "Method Not Allowed\n"}};
        // HEAD and pre-flight answers carry no body, even HEAD of status, which still has the JSON
        // content type.
        if (row.method == "HEAD" || answer.status == 204) {
            EXPECT_EQ(answer.body, "");
        } else if (texts.count(answer.status)) {
            EXPECT_EQ(answer.body, texts.at(answer.status));
        } else {
            EXPECT_EQ(answer.json()["app"], "quillmere");
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
        }
    }
}

// Send commands that pass admission with the token, checking how the body and its Content-Type are
// judged.
TEST_F(Served, CommandBodies) {
    struct Case {
        std::string contentType, body;
        int status;
        std::string error;  // the error object's text, for 400
    } cases[] = {
        {"application/json", "{}", 202, ""},
        {"Application/JSON; charset=utf-8", "{}", 202, ""},
        {"application/json", "null", 202, ""},
        {"application/json", "{} and more", 202, ""},
        {"text/plain", "{}", 415, ""},
        {"", "{}", 415, ""},
        {"application/json", "", 400, ""},
        {"application/json", "{", 400, ""},
        {"application/json", "[]", 400, "the body must be a JSON object"},
        {"application/json", R"({"now":true})", 400, "unknown field \"now\""},
    };
    // The type matches regardless of case and parameters. null, {} and {} followed by other text
    // are accepted. An array, an unknown field, or an empty or cut-off body gives 400.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType + " " + c.body);
        std::vector<std::string> headers{tok};
        // An empty type sends no Content-Type header at all, which gets 415.
        if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
        // withBody sends Content-Length: 0 for the empty body, so it reaches the JSON check and
        // gets 400.
        auto answer = testing::call(port, "POST", "/v1/send", headers, c.body, true);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 415) {
            EXPECT_EQ(answer.body, "commands are JSON\n");
        }
        if (c.status == 400) {
            EXPECT_EQ(answer.header("Content-Type"), "application/json");
            auto error = answer.json();
            // A 400 is a JSON object with exactly one string member, error. Cases with no expected
            // text check only this shape.
            ASSERT_TRUE(error.is_object() && error.size() == 1 && error["error"].is_string()) << answer.body;
            if (!c.error.empty()) {
                EXPECT_EQ(error["error"], c.error);
            }
        }
    }
}

// A header that admission reads, given twice, or a body with two framings:
// 400 whichever copy comes first, and nothing runs.
TEST_F(Served, AmbiguousRequests) {
    // Requests are written by hand, since call() would add its own Host and Content-Length.
    const std::string host = "Host: " + testing::apiHostHeader + "\r\n";
    // No Host or token here; each case adds them. Connection: close lets readAll end when the
    // server closes.
    const std::string send = "POST /v1/send HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n";
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /v1/status HTTP/1.1\r\n" + host + "Host: localhost:47930\r\nConnection: close\r\n\r\n", 400},
        {"GET /v1/status HTTP/1.1\r\nHost: localhost:47930\r\n" + host + "Connection: close\r\n\r\n", 400},
        {"GET /v1/status HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", 400},
        {send + host + "Origin: " + site1 + "\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}", 400},
        {send + host + "Origin: " + site1 + "\r\nOrigin: " + site1 + "\r\nContent-Length: 2\r\n\r\n{}", 400},
        {send + host + tok + "\r\n" + tok + "\r\nContent-Length: 2\r\n\r\n{}", 400},
        {send + host + tok + "\r\nX-Vellik-Control: wrong\r\nContent-Length: 2\r\n\r\n{}", 400},
        {send + host + tok + "\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {send + host + tok + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {send + host + tok + "\r\nContent-Length: 2\r\nTransfer-Encoding: identity\r\n\r\n{}", 400},
        // One of each: admitted.
        {send + host + tok + "\r\nContent-Length: 2\r\n\r\n{}", 202},
        {send + host + tok + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 202},
        {send + host + "Origin: " + site1 + "\r\nContent-Length: 2\r\n\r\n{}", 202},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A fresh connection per case, so each request is judged on its own.
        testing::Socket socket(port);
        socket.send(c.request);
        // Five seconds bounds a server that leaves the connection open.
        auto answer = testing::parseAnswer(socket.readAll(5s));
        EXPECT_EQ(answer.status, c.status);
        // Refused before admission: even when the first Origin is the site's own, no CORS header
        // comes back.
        if (c.status == 400) {
            EXPECT_EQ(answer.body, "bad request\n");
            EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), absent);
        }
    }
}

}  // namespace
}  // namespace vellik
