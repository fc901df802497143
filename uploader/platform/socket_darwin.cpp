#include "platform/socket.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>
#include <vector>

namespace vellik::platform {

namespace {

// macOS has no flag for either at creation: both are set on the socket itself.
int prepared(int fd) {
    if (fd < 0) return fd;
    int on = 1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The records of net.inet.tcp.pcblist_n that are read here, laid out as the
// kernel writes them (each record's length comes first, rounded up to 8).
constexpr uint32_t kindSocket = 0x001;
constexpr uint32_t kindInpcb = 0x010;
constexpr uint32_t kindTcpcb = 0x020;

struct Address4in6 {
    uint32_t pad[3];
    in_addr addr4;
};

struct InpcbRecord {
    uint32_t length;
    uint32_t kind;
    uint64_t inpp;
    uint16_t foreignPort;
    uint16_t localPort;
    uint64_t ppcb;
    uint64_t gencnt;
    int flags;
    uint32_t flow;
    uint8_t vflag;
    uint8_t ttl;
    uint8_t protocol;
    union {
        Address4in6 v4;
        in6_addr v6;
    } foreign;
    union {
        Address4in6 v4;
        in6_addr v6;
    } local;
};

struct SocketRecord {
    uint32_t length;
    uint32_t kind;
    uint64_t so;
    short type;
    uint32_t options;
    short linger;
    short state;
    uint64_t pcb;
    int protocol;
    int family;
    short qlen;
    short incqlen;
    short qlimit;
    short timeo;
    uint16_t error;
    pid_t pgid;
    uint32_t oobmark;
    uid_t uid;
};

constexpr uint8_t vflagIPv4 = 0x1;

// One end as the pcb list keeps it: port in network order and, for IPv4,
// the address in the last four bytes.
struct End {
    uint16_t port = 0;
    in6_addr address{};
};

End end(const sockaddr_storage& s) {
    End e;
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        e.port = in.sin_port;
        std::memcpy(reinterpret_cast<char*>(&e.address) + 12, &in.sin_addr, 4);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
        e.port = in6.sin6_port;
        e.address = in6.sin6_addr;
    }
    return e;
}

bool same(const InpcbRecord& pcb, const End& local, const End& foreign) {
    if (pcb.localPort != local.port || pcb.foreignPort != foreign.port) return false;
    if (pcb.vflag & vflagIPv4) {
        return std::memcmp(&pcb.local.v4.addr4, reinterpret_cast<const char*>(&local.address) + 12, 4) == 0 &&
               std::memcmp(&pcb.foreign.v4.addr4, reinterpret_cast<const char*>(&foreign.address) + 12, 4) == 0;
    }
    return std::memcmp(&pcb.local.v6, &local.address, 16) == 0 && std::memcmp(&pcb.foreign.v6, &foreign.address, 16) == 0;
}

}  // namespace

int closingSocket(int family) { return prepared(::socket(family, SOCK_STREAM, 0)); }

int acceptClosing(int listenFd) { return prepared(::accept(listenFd, nullptr, nullptr)); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, 0); }

const short pollPeerClosed = 0;

std::optional<uid_t> peerUser(int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::nullopt;
    size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
    // The peer's socket has our remote end as its local one.
    End theirLocal = end(peer), theirForeign = end(local);

    size_t length = 0;
    if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &length, nullptr, 0) != 0) return std::nullopt;
    // Room for sockets opened between the two calls; a bound keeps it finite.
    length += length / 4 + 4096;
    if (length > (64u << 20)) return std::nullopt;
    std::vector<char> list(length);
    if (::sysctlbyname("net.inet.tcp.pcblist_n", list.data(), &length, nullptr, 0) != 0) return std::nullopt;

    // A generation header, then for every socket a run of records that
    // starts with its pcb and ends with its TCP control block.
    size_t at = 0;
    auto next = [&](uint32_t& kind) -> const char* {
        if (at + 8 > length) return nullptr;
        uint32_t recordLength = 0;
        std::memcpy(&recordLength, list.data() + at, 4);
        std::memcpy(&kind, list.data() + at + 4, 4);
        size_t rounded = (recordLength + 7u) & ~size_t{7};
        if (recordLength < 8 || at + rounded > length) return nullptr;
        const char* record = list.data() + at;
        at += rounded;
        return record;
    };
    uint32_t headerLength = 0;
    std::memcpy(&headerLength, list.data(), length >= 4 ? 4 : 0);
    at = (headerLength + 7u) & ~size_t{7};
    bool match = false;
    uint32_t kind = 0;
    while (const char* record = next(kind)) {
        if (kind == kindInpcb && (at - static_cast<size_t>(record - list.data())) >= sizeof(InpcbRecord)) {
            InpcbRecord pcb;
            std::memcpy(&pcb, record, sizeof pcb);
            match = same(pcb, theirLocal, theirForeign);
        } else if (kind == kindSocket && match && (at - static_cast<size_t>(record - list.data())) >= sizeof(SocketRecord)) {
            SocketRecord socket;
            std::memcpy(&socket, record, sizeof socket);
            return socket.uid;
        } else if (kind == kindTcpcb) {
            match = false;
        }
    }
    return std::nullopt;
}

}  // namespace vellik::platform
