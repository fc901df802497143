/*
 * Runs the site's Python script as a child process on a loopback port and drives it over raw
 * HTTP/1.1 sockets. The constructor forks, reads the site's address from the first line of the
 * child's standard output and keeps that pipe open. end() terminates and reaps the child, from the
 * destructor or after a failed start. call() carries every request: control(), reset(), requests()
 * and uploads() go through it, and the last two parse their bodies through parsed().
 * hostSettings() builds connect-to rules that steer the client's host names to this port, and
 * RefusedPort supplies a bound port that nothing listens on.
 */
#include "support/site.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/support.h"

namespace vellik::testing {

std::string siteScript() { return std::string(VELLIK_SOURCE_DIR) + "/tools/site/site.py"; }

std::string sitePython() {
    // Debian's own Python, with the packages the project installs.
    return exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

Site::Site(const SiteOptions& options) {
    if (options.data.empty()) {
        sandbox_ = std::make_unique<Sandbox>();
        data_ = sandbox_->path() + "/site";
    } else {
        data_ = options.data;
    }
    // Port 0 asks the script to choose a free port; the port it took is read back from its first
    // output line below.
    std::vector<std::string> argv = {sitePython(), siteScript(), "--port", "0", "--data", data_};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::string logPath = (sandbox_ ? sandbox_->path() : data_) + "/site.log";

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed script, but the copy that dup2 places on
    // descriptor 1 loses that flag, so only standard output stays connected.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The site goes with the test program, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(pipeFds[1], 1);
        // Standard error is appended to the log so that a failed start can be reported with its
        // text; if the log cannot be opened, the child keeps the test's own standard error.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) ::dup2(log, 2);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];

    // Its first line is its address.
    std::string line;
    // One 20-second budget covers the whole wait, and each poll gets only the milliseconds left; a
    // timeout, a closed pipe or a read error ends the loop early.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    auto eol = line.find('\n');
    auto colon = line.rfind(':', eol);
    if (eol == std::string::npos || colon == std::string::npos) {
        // The log is read before end() so the message carries whatever the script wrote to
        // standard error.
        std::string log = readText(logPath);
        end();
        throw std::runtime_error("the stand-in site did not start: " + log);
    }
    base_ = line.substr(0, eol);
    port_ = std::stoi(base_.substr(colon + 1));
}

Site::~Site() { end(); }

void Site::end() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets five seconds, polled by waitFor every 10 ms; after that comes SIGKILL and a
        // blocking waitpid, so the child is reaped in both cases.
        bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

SiteAnswer Site::call(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::string>& headers) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to the stand-in site");
    }
    // Connection: close makes the site close the connection after its reply, so reading to end of
    // file yields the whole answer without parsing Content-Length.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto& h : headers) request += h + "\r\n";
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("send to the stand-in site");
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    SiteAnswer answer;
    auto split = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) {
        throw std::runtime_error("no answer from the stand-in site");
    }
    // The status code starts at character 9 of the reply: in "HTTP/1.1 404 Not Found" that is
    // "404".
    answer.status = std::stoi(reply.substr(9, 3));
    answer.head = reply.substr(0, split);
    answer.body = reply.substr(split + 4);
    return answer;
}

// Scanning starts after the first CRLF, so the status line is skipped. A line matches only when
// its name ends exactly at its first colon, compared case-insensitively, and leading spaces and
// tabs are stripped from the value: "Content-Type: text/plain" gives header("content-type") ==
// "text/plain".
std::string SiteAnswer::header(const std::string& name) const {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        auto end = head.find("\r\n", at);
        std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

void Site::control(const Json& settings) const {
    auto answer = call("POST", "/_control", wireJSON(settings), {"Content-Type: application/json"});
    if (answer.status != 200) throw std::runtime_error("control: " + answer.body);
}

void Site::reset() const {
    auto answer = call("POST", "/_control/reset");
    if (answer.status != 200) throw std::runtime_error("reset: " + answer.body);
}

namespace {
// Used by requests() and uploads(): a non-200 answer, or a body that is not JSON, becomes an
// exception that carries the body.
Json parsed(const SiteAnswer& answer) {
    auto value = parseJSON(answer.body);
    if (answer.status != 200 || !value) throw std::runtime_error("stand-in site: " + answer.body);
    return *value;
}
}  // namespace

ClientSettings Site::hostSettings(int primaryPort) const {
    ClientSettings settings = defaultClientSettings();
    auto rule = [](const std::string& host, int port, int to) {
        return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(to);
    };
    settings.connectTo = {rule(settings.primaryHost, 80, primaryPort > 0 ? primaryPort : port_),
                          rule(settings.fallbackHost, 80, port_),
                          rule(settings.primaryHost, port_, port_)};
    return settings;
}

std::string Site::primaryEndpoint() const { return "http://" + defaultClientSettings().primaryHost + "/api/contrib/vellik"; }

RefusedPort::RefusedPort() {
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then
    // reports.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no port to refuse connections on");
    }
    port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

Json Site::requests() const { return parsed(call("GET", "/_control/requests")); }

Json Site::uploads() const { return parsed(call("GET", "/uploads.json")); }

std::string Site::uploadBody(const Json& upload) const {
    return readText(data_ + "/uploads/" + upload.at("file").get<std::string>());
}

}  // namespace vellik::testing
