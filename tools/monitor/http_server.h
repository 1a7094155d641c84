// A small read-only HTTP/1.1 server (Boost.Beast) on a thread and event
// loop of its own, so that no client can hold up the search or the pool
// connection. It answers GET and HEAD from a content function and keeps
// its clients within fixed limits: the requests it answers a second are
// bounded, and its thread runs at the idle priority, so that a client
// asking as fast as it can takes next to nothing from the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvtool::monitor {

// Limits on what a client may hold.
inline constexpr size_t HTTP_MAX_HEADER_BYTES = 8 * 1024;  // request line and headers
inline constexpr size_t HTTP_MAX_CONNECTIONS = 8;           // the next one is closed at accept
inline constexpr int HTTP_IDLE_SECONDS = 5;                 // idle, or a request not complete in time
// Requests answered, in all connections together: a burst at once, then at
// most this many a second; one beyond waits its turn (request_pace.h). With
// every connection asking as fast as it can, each is answered in turn, the
// wait at most HTTP_MAX_CONNECTIONS turns (160 ms).
inline constexpr unsigned HTTP_REQUESTS_PER_SECOND = 50;
inline constexpr unsigned HTTP_REQUEST_BURST = 20;

struct HttpContent {
    int status = 200;  // 200, or 404 for a path with no content
    std::string content_type;
    std::string body;
    // Sent with an HTML page; "default-src 'none'" when empty.
    std::string content_security_policy;
};

// What a path serves; called on the server's thread.
using ContentFunction = std::function<HttpContent(std::string_view path)>;

struct ListenAddress {
    std::string host;  // an IPv4 or IPv6 address, as typed (no brackets)
    uint16_t port = 0;  // 0: one the system picks
};

// "4068" (127.0.0.1), "0" (an ephemeral port), "0.0.0.0:4068",
// "[::1]:4068". Nothing, with a one-line reason, for anything else.
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* error);

class HttpServer {
public:
    explicit HttpServer(ContentFunction content);
    // Stops serving: every connection closes, the thread is joined.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with a one-line reason when the
    // address cannot be bound.
    bool start(const ListenAddress& address, std::string* error);
    // "127.0.0.1:41234", "[::1]:4068": the address bound.
    std::string bound() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvtool::monitor
