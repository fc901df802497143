#include "control/server.h"

#include <arpa/inet.h>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/socket.h"

namespace vellik {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    std::atomic<bool> gone{false};  // the client went away or the server closed
    std::mutex mu;
    std::shared_ptr<Token> waiting;  // what a sleeping stream waits on
    ApiServer* server = nullptr;
    bool keepAlive = true;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    // Marks the connection ended and wakes a stream sleeping on it.
    void end() {
        gone = true;
        std::shared_ptr<Token> token;
        {
            std::lock_guard lock(mu);
            token = waiting;
        }
        if (token) token->offer();
    }
};

class ApiServer {
public:
    RequestHandler handler;
    ServerLimits limits;
    int listenFd = -1;
    int wake[2] = {-1, -1};  // a pipe that tells the accept thread the stream list changed or the server closed
    unsigned short port = 0;

    std::mutex mu;
    bool closed = false;
    std::set<std::shared_ptr<Connection>> open;
    std::vector<std::shared_ptr<Connection>> streams;  // connections whose hang-up ends a stream
    Slot<bool> stopped;                                 // the accept thread has let go of the port

    ~ApiServer() {
        if (listenFd >= 0) ::close(listenFd);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }
    void poke() {
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        char one = 1;
        (void)!::write(wake[1], &one, 1);
    }
};

namespace {

// A read side with a deadline, for Beast's parser; the server closing the
// socket ends a waiting read as well.
struct DeadlineStream {
    int fd;
    Clock::time_point deadline;

    template <class Buffers>
    size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        auto buffer = *boost::asio::buffer_sequence_begin(buffers);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ec = boost::asio::error::timed_out;
                return 0;
            }
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (ready < 0 && errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            if (ready <= 0) continue;
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            if (n == 0) ec = boost::asio::error::eof;
            return static_cast<size_t>(n);
        }
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

bool sendAll(Connection& c, std::string_view data) {
    while (!data.empty()) {
        if (c.gone) return false;
        ssize_t n = platform::sendNoSignal(c.fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string statusLine(unsigned status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) +
           "\r\n";
}

// A refusal before any routing: the connection closes after it.
void refuse(Connection& c, unsigned status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    sendAll(c, statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void serveConnection(std::shared_ptr<ApiServer> server, std::shared_ptr<Connection> c) {
    const ServerLimits& limits = server->limits;
    beast::flat_buffer buffer(limits.headBytes + limits.bodyBytes);
    try {
        while (!c->gone) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.headBytes));
            parser.body_limit(limits.bodyBytes);
            DeadlineStream stream{c->fd, Clock::now() + limits.headTime};
            boost::system::error_code ec;
            http::read_header(stream, buffer, parser, ec);
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                refuse(*c, 431, "request header fields too large");
                break;
            }
            if (ec == http::error::body_limit) {
                refuse(*c, 413, "request body too large");
                break;
            }
            if (ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version ||
                ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending ||
                ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
                refuse(*c, 400, "bad request");
                break;
            }
            if (ec) break;  // time out, hang-up, or the server closed
            // Both framings at once: a proxy in between may read the body differently.
            if (parser.get().count(http::field::content_length) && parser.get().count(http::field::transfer_encoding)) {
                refuse(*c, 400, "bad request");
                break;
            }
            if (auto length = parser.content_length(); length && *length > limits.bodyBytes) {
                refuse(*c, 413, "request body too large");
                break;
            }
            // The body gets the same allowance as the head.
            stream.deadline = Clock::now() + limits.headTime;
            http::read(stream, buffer, parser, ec);
            if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
                refuse(*c, 413, "request body too large");
                break;
            }
            if (ec && ec != http::error::end_of_stream) {
                if (ec != boost::asio::error::timed_out && ec != boost::asio::error::eof) refuse(*c, 400, "bad request");
                break;
            }
            ApiRequest request = parser.release();
            c->keepAlive = request.keep_alive();
            Reply reply(c, request.method() == http::verb::head);
            server->handler(request, reply);
            if (!reply.answered()) {
                reply.set("Content-Type", "text/plain; charset=utf-8");
                reply.send(500, "internal error\n");
            }
            if (!c->keepAlive) break;
        }
    } catch (const std::exception&) {
        // A handler that throws loses its connection, not the daemon.
    }
    ::shutdown(c->fd, SHUT_RDWR);
    c->end();
    std::lock_guard lock(server->mu);
    server->open.erase(c);
    std::erase(server->streams, c);
}

// Accepts connections and watches open streams for their clients' hang-up.
void acceptLoop(std::shared_ptr<ApiServer> server) {
    for (;;) {
        std::vector<std::shared_ptr<Connection>> streams;
        {
            std::lock_guard lock(server->mu);
            if (server->closed) {
                ::close(std::exchange(server->listenFd, -1));
                server->stopped.put(true);
                return;
            }
            streams = server->streams;
        }
        std::vector<pollfd> fds{{server->wake[0], POLLIN, 0}, {server->listenFd, POLLIN, 0}};
        for (const auto& s : streams) fds.push_back({s->fd, static_cast<short>(POLLIN | platform::pollPeerClosed), 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;

        if (fds[0].revents) {
            char drained[64];
            while (::read(server->wake[0], drained, sizeof drained) > 0) {
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            bool hungUp = fds[i].revents & (POLLHUP | POLLERR | platform::pollPeerClosed);
            if (!hungUp) {
                // A streaming client has nothing more to say; what it sends is dropped.
                char scratch[4096];
                ssize_t n = ::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                hungUp = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (hungUp) {
                streams[i - 2]->end();
                std::lock_guard lock(server->mu);
                std::erase(server->streams, streams[i - 2]);
            }
        }
        if (!(fds[1].revents & POLLIN)) continue;
        int fd = platform::acceptClosing(server->listenFd);
        if (fd < 0) continue;
        // Only this server's own user may talk to it: another account's
        // connection is closed before a byte of it is read.
        if (auto owner = platform::peerUser(fd); !owner || *owner != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->server = server.get();
        {
            std::lock_guard lock(server->mu);
            if (server->closed || server->open.size() >= server->limits.connections) continue;  // c closes fd
            server->open.insert(c);
        }
        std::thread(serveConnection, server, c).detach();
    }
}

}  // namespace

Reply::Reply(std::shared_ptr<Connection> connection, bool head) : connection_(std::move(connection)), head_(head) {}

void Reply::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers_) {
        if (beast::iequals(n, beast::string_view(name.data(), name.size()))) {
            v = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

bool Reply::send(unsigned status, std::string_view body) {
    answered_ = true;
    std::string out = statusLine(status);
    for (const auto& [n, v] : headers_) out += n + ": " + v + "\r\n";
    // A 204 carries no body and no length.
    if (status != 204 && status >= 200) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!connection_->keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_ && status != 204) out += body;
    return sendAll(*connection_, out);
}

bool Reply::open(unsigned status) {
    answered_ = true;
    // The body runs until the connection closes, so it is the last answer on it.
    connection_->keepAlive = false;
    std::string out = statusLine(status);
    for (const auto& [n, v] : headers_) out += n + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!sendAll(*connection_, out)) return false;
    if (ApiServer* server = connection_->server) {
        std::lock_guard lock(server->mu);
        if (server->closed) return false;
        server->streams.push_back(connection_);
    }
    connection_->server->poke();
    return !head_;
}

bool Reply::write(std::string_view data) { return sendAll(*connection_, data); }

bool Reply::wait(const std::shared_ptr<Token>& token) {
    {
        std::lock_guard lock(connection_->mu);
        connection_->waiting = token;
    }
    if (connection_->gone) return false;
    token->wait();
    return !connection_->gone;
}

Result<std::shared_ptr<ApiServer>> startServer(const std::string& host, unsigned short port, RequestHandler handler,
                                                ServerLimits limits) {
    auto server = std::make_shared<ApiServer>();
    server->handler = std::move(handler);
    server->limits = limits;
    server->listenFd = platform::closingSocket(AF_INET);
    if (server->listenFd < 0) return systemError("socket", errno);
    int on = 1;
    ::setsockopt(server->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return makeError("not an IPv4 address: " + host);
    std::string where = host + ":" + std::to_string(port);
    if (::bind(server->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return systemError("listen tcp " + where, errno);
    }
    if (::listen(server->listenFd, 128) != 0) return systemError("listen tcp " + where, errno);
    socklen_t size = sizeof address;
    ::getsockname(server->listenFd, reinterpret_cast<sockaddr*>(&address), &size);
    server->port = ntohs(address.sin_port);
    if (platform::closingPipe(server->wake) != 0) return systemError("pipe", errno);
    for (int fd : server->wake) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::thread(acceptLoop, server).detach();
    return server;
}

unsigned short serverPort(const ApiServer& server) { return server.port; }

void closeServer(ApiServer& server) {
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(server.mu);
        if (server.closed) return;
        server.closed = true;
        open = server.open;
        // No new connection once this returns.
        ::shutdown(server.listenFd, SHUT_RDWR);
    }
    server.poke();
    for (const auto& c : open) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->end();
    }
    // The port is free again when this returns, so that it can be bound anew.
    server.stopped.wait();
}

}  // namespace vellik
