// A real browser against the local API: headless Chromium opens a page from
// a trusted origin (the daemon's own site origin) and one from an untrusted
// origin, both served on the loopback address; each page tries to read the
// status and to send the send command, and reports what it got.
#include <csignal>
#include <mutex>

#include "control/answers.h"
#include "control/server.h"
#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Uploader;

const char* page = R"(<!doctype html><html><body><script>
(async () => {
  const api = 'http://127.0.0.1:47930/v1/';
  const r = {};
  try {
    const s = await fetch(api + 'status');
    r.status = s.status;
    r.app = (await s.json()).app;
  } catch (e) { r.status = 'blocked'; }
  try {
    const p = await fetch(api + 'send', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
    r.send = p.status;
    r.sendApp = (await p.json()).app;
  } catch (e) { r.send = 'blocked'; }
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script></body></html>)";

// Serves the page and keeps the report it sends back.
struct PageServer {
    std::mutex mu;
    std::string report;
    std::shared_ptr<ApiServer> server;

    PageServer() {
        auto started = startServer("127.0.0.1", 0, [this](const ApiRequest& request, Reply& reply) {
            if (request.target() == "/report") {
                std::lock_guard lock(mu);
                report = request.body();
                return plain(reply, 200, "thanks");
            }
            if (request.target() != "/page") return plain(reply, 404, "404 page not found");
            reply.set("Content-Type", "text/html; charset=utf-8");
            reply.send(200, page);
        });
        if (!started) throw std::runtime_error(started.error().message);
        server = *started;
    }
    ~PageServer() { closeServer(*server); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(serverPort(*server)); }
    std::string got() {
        std::lock_guard lock(mu);
        return report;
    }
};

// Headless Chromium with a fresh profile on one address, in its own process
// group so that all its processes end with it.
struct Browser {
    pid_t pid = -1;
    Browser(const std::string& profile, const std::string& output, const std::string& address) {
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    ("--user-data-dir=" + profile).c_str(), address.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Browser() {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST_F(Uploader, BrowserPagesOfTrustedOriginsOnly) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
    PageServer trusted, untrusted;
    // The daemon's origin is that of its endpoint.
    daemon = std::make_unique<testing::DaemonProcess>(
        std::vector<std::string>{"--wow", root, "--endpoint", trusted.origin() + "/api/contrib/vellik"}, options, box / "daemon.out");
    ASSERT_TRUE(daemon->ready()) << testing::readText(box / "daemon.out");

    {
        Browser browser(box / "profile-trusted", box / "chromium.out", trusted.origin() + "/page");
        ASSERT_TRUE(testing::waitFor([&] { return !trusted.got().empty(); }, 60s)) << testing::readText(box / "chromium.out");
    }
    Json report = Json::parse(trusted.got());
    EXPECT_EQ(report["status"], 200) << report;
    EXPECT_EQ(report["app"], "quillmere");
    EXPECT_EQ(report["send"], 202) << report;
    EXPECT_EQ(report["sendApp"], "quillmere");

    {
        Browser browser(box / "profile-untrusted", box / "chromium.out", untrusted.origin() + "/page");
        ASSERT_TRUE(testing::waitFor([&] { return !untrusted.got().empty(); }, 60s)) << testing::readText(box / "chromium.out");
    }
    report = Json::parse(untrusted.got());
    EXPECT_EQ(report["status"], "blocked") << report;
    EXPECT_EQ(report["send"], "blocked") << report;
}

}  // namespace
}  // namespace vellik
