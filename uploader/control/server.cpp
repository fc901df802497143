#include "control/server.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/socket.h"

namespace vellik {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs jobs on at most `most` threads, started when work comes and ended
// after a second without any, so that an idle server holds no worker and a
// busy one does not start a thread per request.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    explicit Lane(size_t most) : most_(most) {}

    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
            // An idle thread for every queued job: no new one is needed.
            if (jobs_.size() <= waiting_) {
                ready_.notify_one();
                return;
            }
            if (running_ >= most_) return;
            ++running_;
        }
        std::thread([self = shared_from_this()] { self->drain(); }).detach();
    }

private:
    void drain() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (jobs_.empty()) {
                ++waiting_;
                bool woken = ready_.wait_for(lock, std::chrono::seconds(1), [&] { return !jobs_.empty(); });
                --waiting_;
                if (!woken) {
                    --running_;
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what it held (a connection, its server) goes outside the lock
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    size_t running_ = 0;
    size_t waiting_ = 0;  // threads idle in drain, ready for a job
    size_t most_;
};

enum class Phase {
    idle,       // waiting for a request head
    reading,    // a head has begun
    busy,       // a request is being handled
    closing,    // a refusal is being written; the connection closes after it
    streaming,  // an event stream
    closed,
};

}  // namespace

class ApiServer {
public:
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};  // before accepting again after a failure (out of descriptors)
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    RequestHandler handler;
    Privileged privileged;
    ServerLimits limits;
    std::shared_ptr<Lane> general, control;
    unsigned short port = 0;

    std::mutex mu;
    bool closed = false;

    // Only the I/O thread touches these.
    std::set<std::shared_ptr<Connection>> open;
    std::list<std::shared_ptr<Connection>> idle;  // oldest first
    size_t busy = 0;                              // requests and streams without the token
    std::atomic<size_t> streams{0};               // streams without the token (read by workers too)

    // Runs f on the I/O thread; false, and f dropped, once the server has closed.
    bool onIo(std::function<void()> f) {
        std::lock_guard lock(mu);
        if (closed) return false;
        asio::post(io, std::move(f));
        return true;
    }
};

struct Connection {
    Connection(tcp::socket s, std::shared_ptr<ApiServer> owner)
        : socket(std::move(s)), timer(owner->io), buffer(owner->limits.headBytes + owner->limits.bodyBytes),
          server(std::move(owner)) {}

    tcp::socket socket;
    asio::steady_timer timer;  // the time a head may take
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::shared_ptr<ApiServer> server;
    Phase phase = Phase::idle;
    std::list<std::shared_ptr<Connection>>::iterator idleAt;
    bool listed = false;      // in the server's idle list
    bool privileged = false;  // this request carries the token
    bool counted = false;     // in the server's busy count
    bool handling = false;    // a worker has the request and may be writing on the socket
    bool keepAlive = true;

    // An event stream.
    std::shared_ptr<Token> wake;
    std::function<std::string()> next;
    std::function<void()> ended;
    bool writing = false, computing = false;
    std::string out;
    std::array<char, 64> dropped{};  // what a streaming client sends, read away

    Lane& lane() const { return privileged ? *server->control : *server->general; }
};

namespace {

std::string statusLine(unsigned status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) +
           "\r\n";
}

std::string plainAnswer(unsigned status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    return statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void unlist(Connection& c) {
    if (!c.listed) return;
    c.server->idle.erase(c.idleAt);
    c.listed = false;
}

// A stream's end is told on a worker (it may take locks that the I/O thread
// must never wait for); the job holds the connection, and so the server, so
// that closing the server waits for it like for any running handler.
void endStream(const std::shared_ptr<Connection>& c) {
    c->lane().push([c, ended = std::exchange(c->ended, nullptr)] { ended(); });
}

// Whether a stream on c would pass the cap on streams without the token.
bool overStreamCap(const Connection& c) {
    return !c.privileged && c.server->streams >= c.server->limits.streams;
}

void closeConnection(std::shared_ptr<Connection> c) {
    if (c->phase == Phase::closed) return;
    ApiServer& s = *c->server;
    if (c->phase == Phase::streaming && !c->privileged) --s.streams;
    c->phase = Phase::closed;
    unlist(*c);
    if (c->counted) --s.busy;
    c->counted = false;
    error_code ignored;
    c->timer.cancel();
    if (c->handling) {
        // A worker may be writing: it sees the end, and the socket closes once it is done.
        ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    } else {
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
    }
    if (c->wake) c->wake->onOffer({});
    if (c->ended) endStream(c);
    s.open.erase(c);
}

// A refusal before any routing: the connection closes after it.
void refuse(const std::shared_ptr<Connection>& c, unsigned status, std::string_view message) {
    c->phase = Phase::closing;
    unlist(*c);
    c->timer.cancel();
    auto bytes = std::make_shared<std::string>(plainAnswer(status, message));
    asio::async_write(c->socket, asio::buffer(*bytes), [c, bytes](error_code, size_t) { closeConnection(c); });
}

void awaitRequest(const std::shared_ptr<Connection>& c);

void handle(const std::shared_ptr<Connection>& c, const ApiRequest& request) {
    ApiServer& s = *c->server;
    bool failed = false;
    try {
        Reply reply(c, request.method() == http::verb::head);
        s.handler(request, reply);
        if (!reply.answered()) {
            reply.set("Content-Type", "text/plain; charset=utf-8");
            reply.send(500, "internal error\n");
        }
    } catch (const std::exception&) {
        // A handler that throws loses its connection, not the daemon.
        failed = true;
    }
    s.onIo([c, failed] {
        c->handling = false;
        if (c->phase == Phase::closed) {
            error_code ignored;
            c->socket.close(ignored);
            return;
        }
        if (c->phase != Phase::busy) return;
        if (failed || !c->keepAlive) return closeConnection(c);
        if (c->counted) --c->server->busy;
        c->counted = false;
        awaitRequest(c);
    });
}

void onBody(const std::shared_ptr<Connection>& c, error_code ec) {
    if (c->phase == Phase::closed) return;
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return refuse(c, 413, "request body too large");
    if (ec) {
        bool gone = ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
                    ec == asio::error::connection_reset;
        return gone ? closeConnection(c) : refuse(c, 400, "bad request");
    }
    c->timer.cancel();
    c->phase = Phase::busy;
    auto request = std::make_shared<ApiRequest>(c->parser->release());
    c->parser.reset();
    c->keepAlive = request->keep_alive();
    c->handling = true;
    c->lane().push([c, request] { handle(c, *request); });
}

bool malformed(error_code ec) {
    return ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version ||
           ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending ||
           ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
           ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension || ec == http::error::bad_obs_fold;
}

void onHead(const std::shared_ptr<Connection>& c, error_code ec) {
    if (c->phase == Phase::closed) return;
    ApiServer& s = *c->server;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return refuse(c, 431, "request header fields too large");
    }
    if (ec == http::error::body_limit) return refuse(c, 413, "request body too large");
    if (malformed(ec)) return refuse(c, 400, "bad request");
    if (ec) return closeConnection(c);  // time out, hang-up, or the server closed
    unlist(*c);
    const auto& head = c->parser->get();
    // Both framings at once: a proxy in between may read the body differently.
    if (head.count(http::field::content_length) && head.count(http::field::transfer_encoding)) {
        return refuse(c, 400, "bad request");
    }
    if (auto length = c->parser->content_length(); length && *length > s.limits.bodyBytes) {
        return refuse(c, 413, "request body too large");
    }
    c->privileged = s.privileged && s.privileged(head);
    if (!c->privileged) {
        // The last connections are the token's.
        if (s.busy + s.limits.reserve >= s.limits.connections) return refuse(c, 503, "busy");
        ++s.busy;
        c->counted = true;
    }
    c->phase = Phase::busy;
    // The body gets the same allowance as the head.
    c->timer.expires_after(s.limits.headTime);
    c->timer.async_wait([c](error_code e) {
        if (!e && c->phase == Phase::busy && c->parser) closeConnection(c);
    });
    http::async_read(c->socket, c->buffer, *c->parser, [c](error_code e, size_t) { onBody(c, e); });
}

void readHead(const std::shared_ptr<Connection>& c) {
    ApiServer& s = *c->server;
    c->phase = Phase::reading;
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(s.limits.headBytes));
    c->parser->body_limit(s.limits.bodyBytes);
    http::async_read_header(c->socket, c->buffer, *c->parser, [c](error_code ec, size_t) { onHead(c, ec); });
}

// Waits for the next request on c: idle, listed as the newest idle
// connection, closed when its head does not arrive in time.
void awaitRequest(const std::shared_ptr<Connection>& c) {
    ApiServer& s = *c->server;
    c->phase = Phase::idle;
    c->privileged = false;
    s.idle.push_back(c);
    c->idleAt = std::prev(s.idle.end());
    c->listed = true;
    while (s.idle.size() > s.limits.idle) closeConnection(s.idle.front());
    if (c->phase == Phase::closed) return;
    c->timer.expires_after(s.limits.headTime);
    c->timer.async_wait([c](error_code ec) {
        if (!ec && (c->phase == Phase::idle || c->phase == Phase::reading)) closeConnection(c);
    });
    if (c->buffer.size() > 0) return readHead(c);
    // No buffer is held while nothing arrives: an idle connection costs little.
    c->buffer.shrink_to_fit();
    c->socket.async_wait(tcp::socket::wait_read, [c](error_code ec) {
        if (c->phase != Phase::idle) return;
        if (ec) return closeConnection(c);
        readHead(c);
    });
}

void admit(const std::shared_ptr<ApiServer>& s, int fd) {
    // Only this server's own user may talk to it: another account's
    // connection is closed before a byte of it is read.
    if (auto owner = platform::peerUser(fd); !owner || *owner != ::geteuid()) {
        ::close(fd);
        return;
    }
    if (s->open.size() >= s->limits.connections) {
        if (s->idle.empty()) {
            ::close(fd);
            return;
        }
        closeConnection(s->idle.front());
    }
    tcp::socket socket(s->io);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto c = std::make_shared<Connection>(std::move(socket), s);
    s->open.insert(c);
    awaitRequest(c);
}

void acceptNext(const std::shared_ptr<ApiServer>& s) {
    s->acceptor.async_wait(tcp::acceptor::wait_read, [s](error_code ec) {
        if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) return;
        for (int taken = 0; !ec && taken < 64; ++taken) {
            // Accepted here rather than by Asio, so that the socket closes on exec.
            int fd = platform::acceptClosing(s->acceptor.native_handle());
            if (fd >= 0) {
                admit(s, fd);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
            // Out of descriptors, say: try again shortly instead of spinning.
            s->pause.expires_after(std::chrono::milliseconds(100));
            s->pause.async_wait([s](error_code e) {
                if (!e) acceptNext(s);
            });
            return;
        }
        acceptNext(s);
    });
}

// A stream's next event: computed on a worker, written on the I/O thread;
// at most one of each at a time, so a client that does not read holds one
// event and several changes meanwhile make one.
void pump(const std::shared_ptr<Connection>& c) {
    if (c->phase != Phase::streaming || c->writing || c->computing || !c->wake->take()) return;
    c->computing = true;
    c->lane().push([c] {
        std::string event = c->next();
        c->server->onIo([c, event = std::move(event)] {
            c->computing = false;
            if (c->phase != Phase::streaming) return;
            if (event.empty()) return closeConnection(c);
            c->out = event;
            c->writing = true;
            asio::async_write(c->socket, asio::buffer(c->out), [c](error_code ec, size_t) {
                c->writing = false;
                if (c->phase != Phase::streaming) return;
                if (ec) return closeConnection(c);
                pump(c);
            });
        });
    });
}

// A streaming client has nothing more to say: what it sends is dropped, and
// its hang-up ends the stream.
void readAway(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->dropped), [c](error_code ec, size_t) {
        if (c->phase != Phase::streaming) return;
        if (ec) return closeConnection(c);
        readAway(c);
    });
}

void openStream(const std::shared_ptr<Connection>& c, const std::string& head, const std::string& first) {
    ApiServer& s = *c->server;
    if (c->phase != Phase::busy) {
        if (c->ended) endStream(c);
        return;
    }
    if (overStreamCap(*c)) {
        if (c->ended) endStream(c);
        return refuse(c, 503, "too many streams");
    }
    if (!c->privileged) ++s.streams;
    c->phase = Phase::streaming;
    c->keepAlive = false;
    c->wake->onOffer([weak = std::weak_ptr<Connection>(c)] {
        if (auto live = weak.lock()) live->server->onIo([live] { pump(live); });
    });
    c->out = head + first;
    c->writing = true;
    bool last = first.empty();
    asio::async_write(c->socket, asio::buffer(c->out), [c, last](error_code ec, size_t) {
        c->writing = false;
        if (c->phase != Phase::streaming) return;
        if (ec || last) return closeConnection(c);
        pump(c);
    });
    readAway(c);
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

std::string Reply::head(unsigned status, bool close) const {
    std::string out = statusLine(status);
    for (const auto& [n, v] : headers_) out += n + ": " + v + "\r\n";
    if (close) out += "Connection: close\r\n";
    return out;
}

bool Reply::send(unsigned status, std::string_view body) {
    answered_ = true;
    const auto& c = connection_;
    std::string out = head(status, false);
    // A 204 carries no body and no length.
    if (status != 204 && status >= 200) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!c->keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_ && status != 204) out += body;
    return deliver(std::move(out));
}

bool Reply::deliver(std::string out) {
    // Written here, on the worker: the I/O thread leaves the socket alone
    // while a request is handled, and only shuts it down to end it.
    error_code ec;
    asio::write(connection_->socket, asio::buffer(out), ec);
    return !ec;
}

void Reply::stream(unsigned status, std::shared_ptr<Token> wake, std::function<std::string()> next,
                   std::function<void()> ended) {
    answered_ = true;
    const auto& c = connection_;
    // The body runs until the connection closes, so it is the last answer on it.
    std::string text = head(status, true) + "\r\n";
    if (head_) {
        c->keepAlive = false;
        deliver(text);
        ended();
        return;
    }
    if (overStreamCap(*c)) {
        // Refused before its first event is made: a flood of streams must
        // not cost a status document each.
        ended();
        c->server->onIo([c] {
            if (c->phase == Phase::busy) refuse(c, 503, "too many streams");
        });
        return;
    }
    std::string first = next();
    bool posted = c->server->onIo([c, wake, next = std::move(next), ended, text, first]() mutable {
        c->wake = std::move(wake);
        c->next = std::move(next);
        c->ended = std::move(ended);
        openStream(c, text, first);
    });
    if (!posted) ended();
}

Result<std::shared_ptr<ApiServer>> startServer(const std::string& host, unsigned short port, RequestHandler handler,
                                                ServerLimits limits, Privileged privileged) {
    auto server = std::make_shared<ApiServer>();
    server->handler = std::move(handler);
    server->privileged = std::move(privileged);
    server->limits = limits;
    server->general = std::make_shared<Lane>(limits.workers);
    // Bounded only by how many commands the token's holder sends at once.
    server->control = std::make_shared<Lane>(limits.connections);
    int fd = platform::closingSocket(AF_INET);
    if (fd < 0) return systemError("socket", errno);
    error_code ec;
    server->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return makeError("socket: " + ec.message());
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return makeError("not an IPv4 address: " + host);
    std::string where = host + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return systemError("listen tcp " + where, errno);
    }
    // A long queue: a burst of connections does not push a later one into a retry.
    if (::listen(fd, SOMAXCONN) != 0) return systemError("listen tcp " + where, errno);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    server->port = ntohs(address.sin_port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    server->work.emplace(asio::make_work_guard(server->io));
    acceptNext(server);
    std::thread([server] {
        for (;;) {
            try {
                server->io.run();
                return;
            } catch (const std::exception&) {
                // One failed step loses its connection at most; the server goes on.
            }
        }
    }).detach();
    return server;
}

unsigned short serverPort(const ApiServer& server) { return server.port; }

void closeServer(ApiServer& server) {
    auto done = std::make_shared<Slot<bool>>();
    {
        std::lock_guard lock(server.mu);
        if (server.closed) return;
        asio::post(server.io, [&server, done] {
            error_code ignored;
            server.acceptor.close(ignored);
            server.pause.cancel();
            auto open = server.open;
            for (const auto& c : open) closeConnection(c);
            done->put(true);
        });
        // Nothing is posted after the closing step; what was posted before still runs.
        server.closed = true;
    }
    server.work.reset();
    // The port is free again when this returns, so that it can be bound anew.
    done->wait();
}

}  // namespace vellik
