// Plain-socket clients of the local API for tests, so that what the server
// writes is seen byte for byte, and the uploader's daemon as a real process
// in its own HOME.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/json.h"
#include "support/support.h"

namespace vellik::testing {

inline constexpr unsigned short apiPortForTests = 47930;
inline const std::string apiHostHeader = "127.0.0.1:47930";

// A connected loopback socket; closed at the end.
class Socket {
public:
    // receiveBuffer: a small one makes a client that does not read fill up soon.
    explicit Socket(unsigned short port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads what arrives within timeout; false when the peer closed (or failed).
    bool read(std::string& into, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Everything until the peer closes or the time is up.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (!read(out, std::chrono::milliseconds(100))) break;
        }
        return out;
    }
    // The peer closed the connection within timeout.
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        std::string ignored;
        while (std::chrono::steady_clock::now() < end) {
            if (!read(ignored, std::chrono::milliseconds(50))) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

struct Answer {
    int status = 0;  // 0: no answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (case-insensitive name); "<absent>" when missing.
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return "<absent>";
    }
    Json json() const { return Json::parse(body); }
};

// Splits one raw answer into its status, headers and body.
inline Answer parseAnswer(const std::string& raw) {
    Answer answer;
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        size_t next = raw.find("\r\n", line);
        std::string text = raw.substr(line, next - line);
        size_t colon = text.find(':');
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace_back(text.substr(0, colon), value);
        line = next + 2;
    }
    answer.body = raw.substr(end + 4);
    return answer;
}

// One request on a fresh connection with "Connection: close"; headers are
// "Name: value" lines. The Host header is the API's own unless one is given.
inline Answer call(unsigned short port, const std::string& method, const std::string& path,
                   std::vector<std::string> headers = {}, const std::string& body = "", bool withBody = false) {
    bool hasHost = false;
    for (const auto& h : headers) hasHost |= h.rfind("Host:", 0) == 0;
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    if (!hasHost) request += "Host: " + apiHostHeader + "\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    if (!body.empty() || withBody) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    Socket socket(port);
    if (!socket.connected() || !socket.send(request)) return {};
    return parseAnswer(socket.readAll());
}

// A JSON command as the control app sends it.
inline Answer command(unsigned short port, const std::string& path, const std::string& token,
                      const std::string& body = "{}") {
    return call(port, "POST", path, {"X-Vellik-Control: " + token, "Content-Type: application/json"}, body, true);
}

// An event stream followed over a raw connection.
class EventStream {
public:
    explicit EventStream(unsigned short port, const std::vector<std::string>& headers = {}) : socket_(port) {
        std::string request = "GET /v1/events HTTP/1.1\r\nHost: " + apiHostHeader + "\r\n";
        for (const auto& h : headers) request += h + "\r\n";
        socket_.send(request + "\r\n");
    }
    // The answer's head, once it has arrived.
    Answer head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        waitFor([&] { return buffer_.find("\r\n\r\n") != std::string::npos || !fill(); }, timeout);
        Answer answer = parseAnswer(buffer_.substr(0, buffer_.find("\r\n\r\n") + 4));
        return answer;
    }
    // The next whole event's data line as JSON; null when none came in time.
    Json next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t bodyStart = buffer_.find("\r\n\r\n");
            if (bodyStart != std::string::npos) {
                size_t from = std::max(bodyStart + 4, consumed_);
                size_t stop = buffer_.find("\n\n", from);
                if (stop != std::string::npos) {
                    std::string event = buffer_.substr(from, stop + 2 - from);
                    consumed_ = stop + 2;
                    raw_.push_back(event);
                    size_t data = event.find("data: ");
                    return Json::parse(event.substr(data + 6, event.find('\n', data) - data - 6));
                }
            }
            if (std::chrono::steady_clock::now() >= end || !fill()) return nullptr;
        }
    }
    // The events as they were written, framing included.
    const std::vector<std::string>& raw() const { return raw_; }
    bool closedWithin(std::chrono::milliseconds timeout) { return socket_.closedWithin(timeout); }

private:
    bool fill() { return socket_.read(buffer_, std::chrono::milliseconds(50)); }

    Socket socket_;
    std::string buffer_;
    size_t consumed_ = 0;
    std::vector<std::string> raw_;
};

// The uploader's daemon ("run") as a process, ended with SIGTERM at the end.
class DaemonProcess {
public:
    // Its standard output and error go to the file output.
    DaemonProcess(const std::vector<std::string>& args, const ProcessOptions& options, const std::string& output)
        : process_(command(args), options, output) {}
    ~DaemonProcess() { stop(); }

    // Waits until the API answers.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitFor([&] { return process_.running() && call(apiPortForTests, "GET", "/v1/status").status == 200; },
                       timeout);
    }
    // The exit status once the process has ended by itself within timeout; -1 otherwise.
    int waitExit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
    // Ends the process (killed when SIGTERM does not end it within 10 s); its exit status.
    int stop() {
        int status = process_.stop(SIGTERM, std::chrono::seconds(10));
        return status >= 0 ? status : process_.stop(SIGKILL, std::chrono::seconds(10));
    }
    pid_t pid() const { return process_.pid(); }

private:
    static std::vector<std::string> command(const std::vector<std::string>& args) {
        std::vector<std::string> argv{programPath(), "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ChildProcess process_;
};

}  // namespace vellik::testing
