/*
 * Runs a small HTTP server on 127.0.0.1. open() binds a listener on a port the system picks.
 * serve() then starts an io_context thread that accepts connections and a watcher thread that
 * drops connections that stay silent past their deadline. Each admitted connection gets its own
 * detached thread, which reads requests, passes GETs to the handler and writes the replies. The
 * connection list, the busy and dropped flags, the deadlines, the running count and the closing
 * flag are all guarded by one mutex. A condition variable both paces the watcher and lets
 * shutdown() wait until every connection thread has finished. queryValue and queryEscape decode
 * and encode form-style query text.
 */
#include "site/loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace vellik {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Shared through a shared_ptr by its own thread, admit, the watcher and shutdown; busy, dropped
// and deadline are read and changed only under Impl::mu once the connection is in the list.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool busy = false;      // a whole request was read and is being answered
    bool dropped = false;   // shut down to make room or for its time; leaving
    // Set at construction, so the first request's head is timed from arrival; converse restarts it
    // after each answer.
    Clock::time_point deadline = Clock::now() + loopbackHeadLimit;   // for the next request's head
};

// Programs the process starts never inherit the listener or a connection.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Ends a connection's wait for a request: its thread's read fails at once.
void drop(Connection& conn) {
    // Set before the socket shutdown, so a thread whose read still completes sees dropped under
    // the lock and leaves without answering.
    conn.dropped = true;
    ::shutdown(conn.socket.native_handle(), SHUT_RDWR);
}

// Returns -1 for anything that is not a hex digit; unescape treats that as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes '+' to a space and "%XY" to one byte, e.g. "a%2Bb+c" becomes "a+b c"; a truncated or
// non-hex escape returns false and leaves out partly filled.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // The escape needs two characters after '%': for "%4" i+2 is 2, the size is 2, so it
            // fails; "%41" passes.
            if (i + 2 >= text.size()) return false;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // For example "%2F" gives 2*16+15 = 47.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

}  // namespace

struct LoopbackServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread acceptTask;
    std::thread watchTask;
    LoopbackHandler handler;

    std::mutex mu;
    std::condition_variable idle;
    bool serving = false;
    bool closing = false;
    // Dropped connections stay here until their own thread removes them.
    std::list<std::shared_ptr<Connection>> connections;
    // Counts threads rather than list entries; shutdown waits for it to reach zero, because each
    // thread still uses this Impl until it decrements this.
    size_t running = 0;   // connection threads not yet finished

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // The close posted by shutdown aborts the pending accept; not re-arming leaves the
            // io_context without work, so run() returns and acceptTask can be joined.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // Other accept errors are ignored and accepting simply continues.
            if (!ec) admit(std::move(socket));
            accept();
        });
    }

    // When full, the connection that has waited longest without asking
    // anything makes room, so that a browser's redirect always gets in;
    // only when every one is being answered is the newcomer turned away.
    void admit(tcp::socket socket) {
        closeOnExec(socket.native_handle());
        auto conn = std::make_shared<Connection>(std::move(socket));
        std::lock_guard lock(mu);
        size_t live = 0;
        // Dropped connections are not counted, since their threads are already leaving.
        for (const auto& c : connections) live += c->dropped ? 0 : 1;
        if (!closing && live >= loopbackMaxConnections) {
            // The list is in admission order, so the first idle entry is the earliest admitted of
            // those not being answered. With 32 live and one idle, that one is dropped, live
            // becomes 31 and the newcomer gets in.
            for (const auto& c : connections) {
                if (!c->busy && !c->dropped) {
                    drop(*c);
                    --live;
                    break;
                }
            }
        }
        // When all 32 are busy, live stays at the limit and the new socket is closed unanswered.
        if (closing || live >= loopbackMaxConnections) {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
            return;
        }
        connections.push_back(conn);
        // Counted under the same lock as the push and before the thread starts, so shutdown's wait
        // cannot miss it.
        ++running;
        // The lambda's copy of the shared_ptr keeps the Connection alive after it leaves the list.
        std::thread([this, conn] { converse(conn); }).detach();
    }

    void converse(const std::shared_ptr<Connection>& conn) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles one message, so each request gets a new one; buffer persists so
            // that bytes read past one request are kept for the next.
            http::request_parser<http::string_body> parser;
            // A head over 16 KiB or a body over 64 KiB makes the read fail, which ends the
            // connection.
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            boost::system::error_code ec;
            http::read(conn->socket, buffer, parser, ec);
            // Covers a peer that closed, a socket shut down by drop and exceeded limits.
            if (ec) break;
            {
                std::lock_guard lock(mu);
                // A request that arrives after a drop or during shutdown gets no answer.
                if (closing || conn->dropped) break;
                // While busy, neither the watcher, nor admit, nor shutdown will drop this
                // connection.
                conn->busy = true;
            }
            const auto& req = parser.get();
            std::string target(req.target());
            LoopbackRequest request;
            request.method = std::string(req.method_string());
            // "/cb?code=x" gives path "/cb" and query "code=x"; without '?' substr(0, npos) keeps
            // the whole target as the path.
            size_t mark = target.find('?');
            request.path = target.substr(0, mark);
            if (mark != std::string::npos) request.query = target.substr(mark + 1);

            // A browser only ever comes back with a GET; nothing else reaches the handler.
            bool get = req.method() == http::verb::get;
            // The handler runs without the lock held, so a slow handler does not block the other
            // connections.
            LoopbackReply reply = get ? handler(request) : LoopbackReply{405, "405 method not allowed", ""};

            // The reply uses the request's HTTP version.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            if (!get) res.set(http::field::allow, "GET");
            if (!reply.location.empty()) res.set(http::field::location, reply.location);
            res.body() = reply.body;
            bool keepAlive = req.keep_alive();
            {
                std::lock_guard lock(mu);
                // During shutdown the reply is marked to close, so the client does not send
                // another request.
                if (closing) keepAlive = false;
            }
            res.keep_alive(keepAlive);
            res.prepare_payload();
            http::write(conn->socket, res, ec);
            {
                std::lock_guard lock(mu);
                conn->busy = false;
                conn->deadline = Clock::now() + loopbackHeadLimit;
                // The lock_guard is released on break as well.
                if (ec || !keepAlive || closing) break;
            }
        }
        // Removal and the decrement happen together under the lock, so the notify lets shutdown
        // see running reach zero.
        std::lock_guard lock(mu);
        connections.remove(conn);
        boost::system::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
        --running;
        idle.notify_all();
    }

    // A connection gets loopbackHeadLimit for each request's head (and the
    // small body a GET may carry), counted from its arrival or its last
    // answer; one that has not asked by then is dropped.
    void watch() {
        // The watcher holds mu except inside wait_for; it checks every 100 ms, or sooner when
        // notified, and exits once closing is set.
        std::unique_lock lock(mu);
        while (!closing) {
            auto now = Clock::now();
            for (const auto& conn : connections) {
                if (!conn->busy && !conn->dropped && now >= conn->deadline) drop(*conn);
            }
            idle.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A server destroyed without a call to shutdown() still waits here for its connection threads.
LoopbackServer::~LoopbackServer() { shutdown(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::open() {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    // Port 0 lets the system choose; port() reports the choice.
    tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(where.protocol(), ec);
    // Close-on-exec is set before bind, so the descriptor is marked before it listens.
    if (!ec) closeOnExec(impl->acceptor.native_handle());
    if (!ec) impl->acceptor.bind(where, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The first failing step's error is returned and the Impl is destroyed with it.
    if (ec) return makeError("listen on 127.0.0.1: " + ec.message());
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const {
    boost::system::error_code ec;
    auto local = impl_->acceptor.local_endpoint(ec);
    // Returns 0 when the local endpoint cannot be read.
    return ec ? 0 : local.port();
}

void LoopbackServer::serve(LoopbackHandler handler) {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.serving || s.closing) return;
        s.serving = true;
    }
    s.handler = std::move(handler);
    // The accept is armed before run(), otherwise run() would find no work and return at once.
    s.accept();
    // Both threads hold a reference to the Impl, which shutdown() joins before the Impl can go
    // away.
    s.acceptTask = std::thread([&s] { s.ioc.run(); });
    s.watchTask = std::thread([&s] { s.watch(); });
}

void LoopbackServer::shutdown() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.closing) return;
        s.closing = true;
    }
    if (s.acceptTask.joinable()) {
        // The close is posted to the io_context thread, which owns the acceptor; the aborted
        // accept then lets run() return.
        asio::post(s.ioc, [&s] {
            boost::system::error_code ignored;
            s.acceptor.close(ignored);
        });
        s.acceptTask.join();
    } else {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
    }
    std::unique_lock lock(s.mu);
    // A connection waiting for its next request is woken by the shutdown of
    // its socket; one being answered finishes and then sees closing.
    for (const auto& conn : s.connections) {
        // Busy connections are left alone; they finish their answer, see closing and leave.
        if (!conn->busy) drop(*conn);
    }
    s.idle.notify_all();
    // wait releases mu while it sleeps; each finishing connection thread notifies it.
    s.idle.wait(lock, [&s] { return s.running == 0; });
    lock.unlock();
    // The notify above has already woken the watcher, which sees closing and returns.
    if (s.watchTask.joinable()) s.watchTask.join();
}

// Returns the first pair whose decoded name equals key, e.g. "a=1&b=x%20y" with key "b" gives "x
// y"; a name with no '=' yields "".
std::string queryValue(const std::string& query, const std::string& key) {
    size_t start = 0;
    // Using <= also handles a trailing empty pair; start = end + 1 then passes the size and ends
    // the loop. An empty query ends after one empty pair.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name, value;
        if (!unescape(pair.substr(0, eq), name)) continue;
        // With no '=', value stays empty.
        if (eq != std::string::npos && !unescape(pair.substr(eq + 1), value)) continue;
        if (name == key) return value;
    }
    return "";
}

std::string queryEscape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only these unreserved characters pass through unchanged; "a b/" becomes "a+b%2F".
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The unsigned char keeps bytes of 128 and above in range, giving hex digits 8 to F.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace vellik
