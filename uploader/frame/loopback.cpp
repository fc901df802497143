#include "frame/loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace vellik {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A browser opens a few connections; anything beyond this is turned away.
constexpr size_t maxConnections = 32;

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Read and written under mu. shutdown cuts only connections that are not busy, so a reply
    // already being built is still sent.
    bool busy = false;   // a whole request was read and is being answered
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' becomes a space and "%XX" becomes one byte. For example, "a%2Fb+c" gives "a/b
// c". It fails on an incomplete escape or a non-hex digit, and a decoded byte may be any value,
// zero included.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // i+1 and i+2 must both exist; "%4" at the end fails.
            if (i + 2 >= text.size()) return false;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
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
    LoopbackHandler handler;

    std::mutex mu;
    std::condition_variable idle;
    bool serving = false;
    bool closing = false;
    std::list<std::shared_ptr<Connection>> connections;
    size_t running = 0;   // connection threads not yet finished

    // Re-arms after every completion, so a failed accept only loses that one socket.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // operation_aborted comes from the close that shutdown posts; returning without
            // re-arming leaves ioc.run() with no work, so the accept thread ends.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) admit(std::move(socket));
            accept();
        });
    }

    void admit(tcp::socket socket) {
        auto conn = std::make_shared<Connection>(std::move(socket));
        std::lock_guard lock(mu);
        // Past 32 open connections, or once closing is set, a new socket is closed at once.
        if (closing || connections.size() >= maxConnections) {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
            return;
        }
        connections.push_back(conn);
        // Counted under the same lock as the list insert, so a shutdown that has already started
        // still waits for this thread.
        ++running;
        // Detached; shutdown waits on running and idle instead of joining. The captured shared_ptr
        // keeps the Connection alive for the whole thread.
        std::thread([this, conn] { converse(conn); }).detach();
    }

    void converse(const std::shared_ptr<Connection>& conn) {
        // The buffer lives across requests, because bytes of a pipelined next request read
        // together with this one stay in it.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A request with a header over 16 KiB or a body over 64 KiB fails the read and ends
            // the connection.
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            boost::system::error_code ec;
            http::read(conn->socket, buffer, parser, ec);
            // Also taken when the peer closes, and when shutdown cuts the socket of an idle
            // connection.
            if (ec) break;
            {
                std::lock_guard lock(mu);
                // A request that arrives after closing is set is dropped unanswered.
                if (closing) break;
                conn->busy = true;
            }
            const auto& req = parser.get();
            std::string target(req.target());
            LoopbackRequest request;
            request.method = std::string(req.method_string());
            // Split at the first '?'. For example, "/cb?code=x" gives path "/cb" and query
            // "code=x"; the path is not unescaped.
            size_t mark = target.find('?');
            request.path = target.substr(0, mark);
            if (mark != std::string::npos) request.query = target.substr(mark + 1);

            // Called without holding mu, so handlers of different connections can run at the same
            // time.
            LoopbackReply reply = handler(request);

            // The handler's number is passed through as the HTTP status, and the reply uses the
            // request's HTTP version.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            if (!reply.location.empty()) res.set(http::field::location, reply.location);
            res.body() = reply.body;
            bool keepAlive = req.keep_alive();
            {
                std::lock_guard lock(mu);
                // Once closing, the reply asks the client to close, so no further request is
                // expected on this connection.
                if (closing) keepAlive = false;
            }
            res.keep_alive(keepAlive);
            res.prepare_payload();
            http::write(conn->socket, res, ec);
            {
                std::lock_guard lock(mu);
                conn->busy = false;
                if (ec || !keepAlive || closing) break;
            }
        }
        // The exit path for every loop break: the connection is unlisted and its socket closed,
        // then running drops and waiters are notified under mu, so shutdown's wait sees the new
        // count.
        std::lock_guard lock(mu);
        connections.remove(conn);
        boost::system::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
        --running;
        idle.notify_all();
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { shutdown(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::open() {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port; port() reports it.
    tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(where.protocol(), ec);
    if (!ec) impl->acceptor.bind(where, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return makeError("listen on 127.0.0.1: " + ec.message());
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const {
    boost::system::error_code ec;
    auto local = impl_->acceptor.local_endpoint(ec);
    // 0 when the local endpoint cannot be read.
    return ec ? 0 : local.port();
}

void LoopbackServer::serve(LoopbackHandler handler) {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        // Only the first call starts serving, and no call does after shutdown.
        if (s.serving || s.closing) return;
        s.serving = true;
    }
    s.handler = std::move(handler);
    s.accept();
    // The thread captures Impl by reference; that is sound because shutdown, which the destructor
    // calls, joins this thread before Impl is destroyed.
    s.acceptTask = std::thread([&s] { s.ioc.run(); });
}

void LoopbackServer::shutdown() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        // A second call, such as the destructor's after an explicit shutdown, returns at once.
        if (s.closing) return;
        s.closing = true;
    }
    if (s.acceptTask.joinable()) {
        // The acceptor is closed on the io thread, where its pending accept lives; that accept
        // then ends with operation_aborted and run() returns, so the join below completes.
        asio::post(s.ioc, [&s] {
            boost::system::error_code ignored;
            s.acceptor.close(ignored);
        });
        s.acceptTask.join();
    } else {
        // serve was never called, so no io thread exists and the acceptor is closed directly.
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
    }
    std::unique_lock lock(s.mu);
    // A connection waiting for its next request is woken by the shutdown of
    // its socket; one being answered finishes and then sees closing.
    for (const auto& conn : s.connections) {
        if (!conn->busy) ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
    }
    // The wait releases mu while blocked, so each ending connection thread can take the lock,
    // decrement running and notify.
    s.idle.wait(lock, [&s] { return s.running == 0; });
}

// Returns the value of the first pair whose decoded name equals key. For example,
// "a=1&b=x%20y&b=2" with key "b" gives "x y". Empty pairs and pairs with bad escapes are skipped,
// and a bare "flag" has an empty value. A missing key also gives "", so the two cases cannot be
// told apart.
std::string queryValue(const std::string& query, const std::string& key) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        // After the last pair, start becomes size+1, which ends the loop.
        start = end + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name, value;
        if (!unescape(pair.substr(0, eq), name)) continue;
        if (eq != std::string::npos && !unescape(pair.substr(eq + 1), value)) continue;
        if (name == key) return value;
    }
    return "";
}

// Letters, digits and "-_.~" are kept, a space becomes '+', and every other byte becomes %XX in
// upper-case hex. For example, "a b/c" gives "a+b%2Fc", and the byte 0xC3 gives "%C3".
std::string queryEscape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace vellik
