// One TCP connection carrying text lines, on an Asio io_context (all of it
// runs on the thread that runs the context). Lines longer than
// MAX_LINE_BYTES end the connection. After close() or a failure no handler
// of the connection runs again until the next open().
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pool_event.h"

namespace orvtool::mine {

struct LineHandlers {
    std::function<void()> connected;
    std::function<void(std::string_view line)> line;  // without its line ending
    // Not after our own close(). protocol_error: the pool sent what no pool
    // may (a line over the limit), rather than the connection failing.
    std::function<void(const std::string& reason, bool protocol_error)> closed;
};

class LineConnection {
public:
    LineConnection(boost::asio::io_context& io, LineHandlers handlers);
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    // Resolves and connects; closed("...") when that takes longer than timeout.
    void open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    // Queues text (whole lines, newline included) to go out in order.
    void send(std::string text);
    void close();
    bool is_open() const { return link_ != nullptr; }

private:
    // One connection's objects, kept alive by its pending operations, so
    // that an aborted read or write never touches a later connection's.
    struct Link {
        explicit Link(boost::asio::io_context& io) : socket(io), resolver(io), timer(io), input(MAX_LINE_BYTES + 1) {}
        boost::asio::ip::tcp::socket socket;
        boost::asio::ip::tcp::resolver resolver;
        boost::asio::steady_timer timer;
        // One byte more than a line may hold: a full buffer without a
        // newline is a line over the limit.
        boost::asio::streambuf input;
        std::deque<std::string> output;
        bool connected = false;
        bool writing = false;
    };
    using LinkPtr = std::shared_ptr<Link>;

    void fail(const LinkPtr& link, const std::string& reason, bool protocol_error = false);
    void read_next(const LinkPtr& link);
    void write_next(const LinkPtr& link);

    boost::asio::io_context& io_;
    LineHandlers handlers_;
    LinkPtr link_;  // null when closed
};

}  // namespace orvtool::mine
