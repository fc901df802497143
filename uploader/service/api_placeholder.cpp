// Until the local API's routes exist, every request is answered 404.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "service/listener.h"

namespace vellik {

namespace http = boost::beast::http;

// Answers each request on the connection with a plain-text 404, reading again until the stop is
// set, a read or write fails, or keep-alive is off. The buffer persists across reads, so bytes
// already received past one request serve the next.
void serveApiConnection(Daemon&, boost::asio::ip::tcp::socket& socket, const Stop& closed) {
    boost::beast::flat_buffer buffer;
    while (!closed.stopped()) {
        http::request<http::string_body> request;
        boost::beast::error_code ec;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response{http::status::not_found, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = "404 page not found\n";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !response.keep_alive()) return;
    }
}

}  // namespace vellik
