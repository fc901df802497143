// The local API serves its own user alone: another account on the same
// computer (uid 65534, started through setpriv) is shut out of every route,
// whatever headers it forges, while the player's own processes with the very
// same headers are served as before.
#include <unistd.h>

#include "common/build_config.h"
#include "uploader_fixture.h"

namespace vellik {
namespace {

using testing::Uploader;

const std::string trusted = std::string("https://") + build::primaryHost;

// A raw request as another user; its answer's status line, or "closed".
const char* client = R"(
import socket, sys
data = b""
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=3)
    s.sendall(bytes.fromhex(sys.argv[2]))
    while len(data) < 65536:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print(data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed")
)";

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string asNobody(const std::string& request) {
    auto run = testing::runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                    "-c", client, std::to_string(testing::apiPortForTests), hex(request)});
    std::string out = run.out.substr(0, run.out.find('\n'));
    return run.status == 0 ? out : "client failed: " + run.err;
}

struct Route {
    std::string method, path, body;
};

std::string request(const Route& r, const std::vector<std::string>& headers) {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + testing::apiHostHeader + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (r.method == "POST") text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + r.body;
}

TEST_F(Uploader, AnotherUserIsShutOutWhateverItSends) {
    if (::geteuid() == 65534 || !testing::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv and another uid";
    testing::fakeProgram(bin, "zenity", "echo picked >> '" + box.path() + "/picker.log'\n");
    save("PLAYER", "QuillmereDB = {}\n");
    start();
    ASSERT_TRUE(idle());
    Json before = status();
    ASSERT_EQ(before["saves"].size(), 1u) << before.dump();
    std::string id = before["saves"][0]["id"];

    std::vector<Route> routes = {
        {"GET", "/v1/status", ""},     {"GET", "/v1/events", ""},     {"GET", "/v1/saves/" + id, ""},
        {"OPTIONS", "/v1/send", ""},   {"POST", "/v1/send", "{}"},    {"POST", "/v1/settings", R"({"paused":true})"},
        {"POST", "/v1/folder", "{}"},  {"POST", "/v1/addon", "{}"},   {"POST", "/v1/update", "{}"},
        {"POST", "/v1/link", "{}"},    {"POST", "/v1/uninstall", "{}"},
    };
    // Without a token, with a guess, and even with the right one.
    std::vector<std::vector<std::string>> forged = {
        {"Origin: " + trusted},
        {"Origin: " + trusted, "X-Vellik-Control: " + std::string(64, 'a')},
        {"X-Vellik-Control: " + token()},
    };
    for (const auto& headers : forged) {
        for (const auto& r : routes) {
            SCOPED_TRACE(r.method + " " + r.path + " " + headers.back());
            std::string answer = asNobody(request(r, headers));
            EXPECT_TRUE(answer == "closed" || answer.rfind("HTTP/1.1 403", 0) == 0) << answer;
        }
    }

    // Nothing changed: the daemon runs, nothing was written, nothing was started.
    ASSERT_TRUE(daemon->ready());
    Json after = status();
    EXPECT_FALSE(after["paused"].get<bool>());
    EXPECT_TRUE(after["key"].is_null());
    EXPECT_EQ(after["folder"], before["folder"]);
    EXPECT_FALSE(testing::exists(state + "/settings.json"));
    EXPECT_EQ(log("picker.log"), "");
    EXPECT_EQ(log("browser.log"), "");
    EXPECT_EQ(log("systemctl.log"), "");

    // The player's own process with the same forged origin: served as designed.
    auto own = [&](const Route& r) {
        return testing::call(testing::apiPortForTests, r.method, r.path,
                             {"Origin: " + trusted, "Content-Type: application/json"}, r.body, r.method == "POST");
    };
    EXPECT_EQ(own({"GET", "/v1/status", ""}).status, 200);
    EXPECT_EQ(own({"GET", "/v1/saves/" + id, ""}).status, 200);
    EXPECT_EQ(own({"OPTIONS", "/v1/send", ""}).status, 204);
    auto paused = own({"POST", "/v1/settings", R"({"paused":true})"});
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(paused.header("Access-Control-Allow-Origin"), trusted);
    EXPECT_TRUE(status()["paused"].get<bool>());
}

}  // namespace
}  // namespace vellik
