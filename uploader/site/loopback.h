// A small one-off HTTP/1.1 server on the loopback address, for the browser to
// come back to (the account link's return address).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace vellik {

// The time a connection has to send each request's head; a browser sends it
// at once.
inline constexpr std::chrono::seconds loopbackHeadLimit{5};
// Connections served at once; a browser opens a few.
inline constexpr size_t loopbackMaxConnections = 32;

struct LoopbackRequest {
    std::string method;
    std::string path;    // the request target before "?", as sent
    std::string query;   // after "?", undecoded; "" when none
};

struct LoopbackReply {
    int status = 404;
    std::string body;
    std::string location;   // a "Location" header when not empty
};

using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

class LoopbackServer {
public:
    // Listens on 127.0.0.1 at a port the system chooses.
    static Result<std::unique_ptr<LoopbackServer>> open();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // Serves every GET with handler from a background task; the handler runs
    // on the connection's own thread. Other methods get 405. A connection
    // that sends no request head within loopbackHeadLimit is dropped, and so
    // is the longest-waiting idle one when a new one finds the server full.
    // Called at most once.
    void serve(LoopbackHandler handler);
    // Stops accepting, closes idle connections and waits for the requests in
    // progress to be answered. Called again it does nothing.
    void shutdown();

    struct Impl;

private:
    explicit LoopbackServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The first value of key in an undecoded query, decoded ("+" is a space);
// "" when absent. Pairs with a malformed escape are skipped.
std::string queryValue(const std::string& query, const std::string& key);
// text escaped for use as a query value.
std::string queryEscape(const std::string& text);

}  // namespace vellik
