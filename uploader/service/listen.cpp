// The local API listener behind bind, listen and closeListener.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <set>
#include <sys/socket.h>
#include <thread>

#include "service/daemon.h"
#include "service/hooks.h"
#include "service/listener.h"

namespace vellik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shared by the daemon's server pointer, the accept task and every connection task, so it outlives
// closeListener until the last of these drops it.
struct Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Stop closed;
    std::mutex mu;
    std::set<int> open;   // descriptors of live connections, ended at close
    std::thread accepting;
};

namespace {

void serveConnection(Daemon& d, std::shared_ptr<Listener> l, tcp::socket socket) {
    int fd = socket.native_handle();
    {
        std::lock_guard lock(l->mu);
        // Checked under l->mu, the lock stopListener holds while it fires closed and shuts down
        // the recorded descriptors, so a connection is either recorded before that shutdown or
        // refused here.
        if (l->closed.stopped()) return;
        l->open.insert(fd);
    }
    serveApiConnection(d, socket, l->closed);
    // Forgotten before the socket closes, so close never ends a reused descriptor.
    std::lock_guard lock(l->mu);
    l->open.erase(fd);
}

void acceptLoop(Daemon& d, std::shared_ptr<Listener> l) {
    while (!l->closed.stopped()) {
        tcp::socket socket(l->io);
        boost::system::error_code ec;
        l->acceptor.accept(socket, ec);
        // Closing shuts the acceptor down, which makes accept fail; checking closed first keeps
        // that failure from being retried as a transient one.
        if (l->closed.stopped()) return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: try again shortly.
            l->closed.waitFor(std::chrono::milliseconds(50));
            continue;
        }
        // Each connection runs on its own detached task, holding its own reference to the
        // listener.
        std::thread(serveConnection, std::ref(d), l, std::move(socket)).detach();
    }
}

Result<std::shared_ptr<Listener>> startListener(Daemon& d) {
    auto l = std::make_shared<Listener>();
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address(apiHost), apiPort);
    if (l->acceptor.open(at.protocol(), ec); ec) return makeError("socket: " + ec.message());
    // reuse_address lets the fixed port be bound again while sockets closed on it still linger.
    if (l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return makeError("setsockopt: " + ec.message());
    if (l->acceptor.bind(at, ec); ec) return makeError(std::string("listen tcp ") + apiAddress + ": bind: " + ec.message());
    if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return makeError(std::string("listen tcp ") + apiAddress + ": listen: " + ec.message());
    }
    l->accepting = std::thread(acceptLoop, std::ref(d), l);
    return l;
}

void stopListener(Listener& l) {
    {
        std::lock_guard lock(l.mu);
        l.closed.fire();
        ::shutdown(l.acceptor.native_handle(), SHUT_RDWR);
        for (int fd : l.open) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor's shutdown makes the blocked accept return, so this join does not wait for a
    // new connection.
    if (l.accepting.joinable()) l.accepting.join();
    boost::system::error_code ec;
    l.acceptor.close(ec);
}

}  // namespace

bool listen(Daemon& d) {
    std::lock_guard lock(d.mu);
    if (d.server) return false;
    auto started = startListener(d);
    if (!started) {
        // Only a changed message is logged and stored, so repeated attempts that fail the same way
        // write a single line.
        if (started.error().message != d.listenError) {
            d.s.log("listen result=failed: " + started.error().message);
            d.listenError = started.error().message;
        }
        return false;
    }
    d.listenError.clear();
    d.server = *started;
    return true;
}

void bind(Daemon& d) {
    // The update finish and the control app start only on the transition to listening, never when
    // it already listens or failed to start.
    if (!listen(d)) return;
    finishUpdate(d);
    startControlApp(d);
}

void closeListener(Daemon& d) {
    std::shared_ptr<Listener> server;
    {
        std::lock_guard lock(d.mu);
        server = std::move(d.server);
        d.server.reset();
        if (server) stopListener(*server);
    }
}

}  // namespace vellik
