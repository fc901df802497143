// The local API's HTTP/1.1 server on Asio's asynchronous sockets: one I/O
// thread holds every connection, so an idle one or an event stream costs a
// few kilobytes and no thread. Handlers may block (a command waits for its
// job), so each runs on a worker thread, and requests that carry the control
// token have workers of their own that nobody else can tie up.
//
// Budget: a request head must arrive within its time; heads and bodies have
// a size limit; connections waiting for a request are capped, the oldest
// closed first to make room; event streams without the token are capped; and
// the last few connections are kept for requests with the token.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/queue.h"

namespace vellik {

namespace http = boost::beast::http;
using ApiRequest = http::request<http::string_body>;

struct ServerLimits {
    std::chrono::milliseconds headTime{10000};  // a request head must be complete within this
    size_t headBytes = 16 * 1024;                // larger heads: 431
    size_t bodyBytes = 64 * 1024;                // larger bodies: 413
    size_t connections = 1024;                   // open at once; beyond, the oldest idle one is closed
    size_t reserve = 16;                         // of those, kept for requests with the token
    size_t idle = 256;                           // waiting for a request; beyond, the oldest is closed
    size_t streams = 32;                         // event streams without the token; more: 503
    size_t workers = 4;                          // requests without the token handled at once
};

// True when a request head carries the valid control token.
using Privileged = std::function<bool(const ApiRequest&)>;

struct Connection;

// The answer to one request, built by the request handler on its worker
// thread: headers first, then either one whole answer or an event stream.
class Reply {
public:
    Reply(std::shared_ptr<Connection> connection, bool head);

    // Sets a header of the coming answer, replacing an earlier value.
    void set(std::string_view name, std::string_view value);
    // The whole answer with Content-Length (the body left out for HEAD),
    // returning once it has been written. False when the client is gone.
    bool send(unsigned status, std::string_view body);
    // An event stream: the head, then next()'s text at once and again each
    // time wake receives its token, without a thread in between. It ends when
    // next() returns nothing, the client goes away or the server closes;
    // ended runs once then, on a worker. Beyond the cap of streams without
    // the token the answer is 503 instead.
    void stream(unsigned status, std::shared_ptr<Token> wake, std::function<std::string()> next,
                std::function<void()> ended);

    bool answered() const { return answered_; }

private:
    std::string head(unsigned status, bool close) const;
    // Writes out on the I/O thread and waits until it is written.
    bool deliver(std::string out);

    std::shared_ptr<Connection> connection_;
    bool head_;
    bool answered_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
};

using RequestHandler = std::function<void(const ApiRequest&, Reply&)>;

class ApiServer;

// Listens on host:port (0 picks a free port) until closeServer. Connections
// of any other user of this computer are closed before a byte is read.
Result<std::shared_ptr<ApiServer>> startServer(const std::string& host, unsigned short port, RequestHandler handler,
                                                ServerLimits limits = {}, Privileged privileged = {});
// The port it listens on.
unsigned short serverPort(const ApiServer& server);
// Stops listening and ends every open connection at once, streams included;
// the port is free when it returns.
void closeServer(ApiServer& server);

}  // namespace vellik
