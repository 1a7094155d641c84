// One TCP connection carrying text lines, on an Asio io_context (all of it
// runs on the thread that runs the context), in the clear or over TLS.
// Lines longer than MAX_LINE_BYTES end the connection. After close() or a
// failure no handler of the connection runs again until the next open().
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pool_event.h"
#include "tls_context.h"

namespace orvtool::mine {

struct LineHandlers {
    std::function<void()> connected;  // over TLS: once the handshake and its checks passed
    std::function<void(std::string_view line)> line;  // without its line ending
    // Not after our own close(). protocol_error: the pool sent what no pool
    // may (a line over the limit), rather than the connection failing.
    std::function<void(const std::string& reason, bool protocol_error)> closed;
};

#if !ORVANDELIX_HAVE_TLS
class TlsPoolContext;  // never made in a build without TLS
#endif

class LineConnection {
public:
    LineConnection(boost::asio::io_context& io, LineHandlers handlers);
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    // Resolves, connects and, with tls, completes the handshake; closed("...")
    // when all that takes longer than timeout. tls must outlive the connection.
    void open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
              TlsPoolContext* tls = nullptr);
    // Queues text (whole lines, newline included) to go out in order.
    void send(std::string text);
    void close();
    bool is_open() const { return link_ != nullptr; }
    // "TLSv1.3" and the like once connected over TLS, else "".
    std::string tls_version() const;

private:
    // One connection's objects, kept alive by its pending operations, so
    // that an aborted read or write never touches a later connection's.
    struct Link {
        explicit Link(boost::asio::io_context& io) : socket(io), resolver(io), timer(io), input(MAX_LINE_BYTES + 1) {}
        boost::asio::ip::tcp::socket socket;
        boost::asio::ip::tcp::resolver resolver;
        boost::asio::steady_timer timer;
#if ORVANDELIX_HAVE_TLS
        std::optional<TlsStream> tls;  // over socket
        std::shared_ptr<TlsRefusal> refusal;
#endif
        // One byte more than a line may hold: a full buffer without a
        // newline is a line over the limit.
        boost::asio::streambuf input;
        std::deque<std::string> output;
        bool reached = false;    // the TCP connection is up
        bool connected = false;  // and, over TLS, the handshake done
        bool writing = false;
    };
    using LinkPtr = std::shared_ptr<Link>;

    void on_reached(const LinkPtr& link, const std::string& host, TlsPoolContext* tls);
    void on_ready(const LinkPtr& link);
    void fail(const LinkPtr& link, const std::string& reason, bool protocol_error = false);
    void read_next(const LinkPtr& link);
    void write_next(const LinkPtr& link);

    boost::asio::io_context& io_;
    LineHandlers handlers_;
    LinkPtr link_;  // null when closed
};

}  // namespace orvtool::mine
