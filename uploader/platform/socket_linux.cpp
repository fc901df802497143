#include "platform/socket.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vellik::platform {

int closingSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptClosing(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

const short pollPeerClosed = POLLRDHUP;

namespace {

// Both ends of a connection as the peer sees them: its own address first.
struct Ends {
    int family = 0;
    sockaddr_storage peer{}, local{};
};

std::optional<Ends> ends(int fd) {
    Ends e;
    socklen_t size = sizeof e.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &size) != 0) return std::nullopt;
    size = sizeof e.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &size) != 0) return std::nullopt;
    e.family = e.peer.ss_family;
    if (e.family != AF_INET && e.family != AF_INET6) return std::nullopt;
    return e;
}

// Port and address words of one end, in network order as the kernel keeps them.
void endpoint(const sockaddr_storage& address, __be16& port, __be32 words[4]) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        port = in.sin_port;
        words[0] = in.sin_addr.s_addr;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, 16);
    }
}

// One exact lookup of the peer's socket through the socket-diagnostics
// netlink interface.
std::optional<uid_t> askKernel(const Ends& e) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(e.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its source is our remote end, its destination our local one.
    endpoint(e.peer, message.request.id.idiag_sport, message.request.id.idiag_src);
    endpoint(e.local, message.request.id.idiag_dport, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        pollfd p{nl, POLLIN, 0};
        ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(nl, answer, sizeof answer, 0) : -1;
        auto* h = reinterpret_cast<nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        }
    }
    ::close(nl);
    return owner;
}

// The text /proc/net/tcp gives an end: address words as raw hex, then the port.
std::string procText(const sockaddr_storage& address) {
    __be16 port = 0;
    __be32 words[4] = {};
    endpoint(address, port, words);
    char text[64];
    if (address.ss_family == AF_INET) {
        std::snprintf(text, sizeof text, "%08X:%04X", words[0], ntohs(port));
    } else {
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], ntohs(port));
    }
    return text;
}

// The same answer from the socket table in /proc, for kernels without the
// diagnostics interface.
std::optional<uid_t> readTable(const Ends& e) {
    std::ifstream table(e.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string wantLocal = procText(e.peer), wantRemote = procText(e.local);
    std::string line;
    // A table is one line per socket; a bound keeps a flood of them finite.
    for (int lines = 0; lines < 1000000 && std::getline(table, line); ++lines) {
        char local[64], remote[64];
        unsigned state = 0;
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %lu", local, remote, &state, &uid) != 4) continue;
        if (wantLocal == local && wantRemote == remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> peerUser(int fd) {
    auto e = ends(fd);
    if (!e) return std::nullopt;
    if (auto owner = askKernel(*e)) return owner;
    return readTable(*e);
}

}  // namespace vellik::platform
