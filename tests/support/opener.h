// For tests of the account link and of pages opened in the browser: the
// texts the fakes leave behind, the end of an opener that stays, and the
// browser's return to the loopback listener.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/support.h"

namespace vellik::testing {

// The text after mark; "" when mark is absent.
inline std::string after(const std::string& text, const std::string& mark) {
    size_t at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size());
}

// The first line of a file; "" while it does not exist.
inline std::string firstLine(const std::string& path) {
    if (!exists(path)) return "";
    std::string text = readText(path);
    return text.substr(0, text.find('\n'));
}

// An opener that stays (as xdg-open does when it starts the browser itself)
// writes its own id to box/opener and its child's to box/child; both are
// killed at the end.
struct OpenerCleanup {
    std::string box;
    ~OpenerCleanup() {
        for (const char* name : {"/child", "/opener"}) {
            std::string pid = firstLine(box + name);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
    }
};

// A connection to address:port whose reads give up after seconds; -1 when
// it is refused.
inline int connectTo(const char* address, int port, int seconds = 30) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The browser's return to the loopback listener at grantAddress, the
// address the site's approval redirects to. Returns the listener's status line.
inline std::string returnTo(const std::string& grantAddress) {
    int port = std::atoi(after(grantAddress, "127.0.0.1:").c_str());
    int fd = connectTo("127.0.0.1", port, 20);
    std::string reply;
    if (fd >= 0) {
        std::string request = "GET " + grantAddress.substr(grantAddress.find("/linked")) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace vellik::testing
