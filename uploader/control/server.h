// The local API's HTTP/1.1 server: one thread per connection, so that a
// command may wait for its job and an event stream may sleep between events
// without holding up anyone else. Limits keep a misbehaving client from
// tying up the daemon: a request head must arrive within its time, heads and
// bodies have a size limit, and the number of open connections is bounded.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "frame/queue.h"

namespace vellik {

namespace http = boost::beast::http;
using ApiRequest = http::request<http::string_body>;

struct ServerLimits {
    std::chrono::milliseconds headTime{10000};  // a request head must be complete within this
    size_t headBytes = 16 * 1024;                // larger heads: 431
    size_t bodyBytes = 64 * 1024;                // larger bodies: 413
    size_t connections = 512;                    // beyond this, new connections are closed at once
};

struct Connection;

// The answer to one request, built by the request handler: headers first,
// then either one whole answer or an open-ended stream.
class Reply {
public:
    Reply(std::shared_ptr<Connection> connection, bool head);

    // Sets a header of the coming answer, replacing an earlier value.
    void set(std::string_view name, std::string_view value);
    // The whole answer with Content-Length, written and flushed (the body
    // left out for HEAD). False when the client is gone.
    bool send(unsigned status, std::string_view body);
    // A stream: the head now; the body is what write adds and ends when the
    // connection closes.
    bool open(unsigned status);
    bool write(std::string_view data);
    // Sleeps until the token comes (true), or the client goes away or the
    // server closes (false).
    bool wait(const std::shared_ptr<Token>& token);

    bool answered() const { return answered_; }

private:
    std::shared_ptr<Connection> connection_;
    bool head_;
    bool answered_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
};

using RequestHandler = std::function<void(const ApiRequest&, Reply&)>;

class ApiServer;

// Listens on host:port (0 picks a free port) and serves every connection on
// its own thread until closeServer.
Result<std::shared_ptr<ApiServer>> startServer(const std::string& host, unsigned short port, RequestHandler handler,
                                                ServerLimits limits = {});
// The port it listens on.
unsigned short serverPort(const ApiServer& server);
// Stops listening and ends every open connection at once, streams included.
void closeServer(ApiServer& server);

}  // namespace vellik
