#include "line_connection.h"

namespace orvtool::mine {

LineConnection::LineConnection(boost::asio::io_context& io, LineHandlers handlers)
    : io_(io), handlers_(std::move(handlers)) {}

void LineConnection::open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    close();
    const LinkPtr link = std::make_shared<Link>(io_);
    link_ = link;

    link->timer.expires_after(timeout);
    link->timer.async_wait([this, link, timeout](const boost::system::error_code& ec) {
        if (ec || link != link_ || link->connected) return;
        fail(link, "no connection within " + std::to_string(timeout.count()) + " ms");
    });
    link->resolver.async_resolve(
        host, std::to_string(port),
        [this, link, host](const boost::system::error_code& ec,
                           const boost::asio::ip::tcp::resolver::results_type& endpoints) {
            if (link != link_) return;
            if (ec) return fail(link, "cannot resolve " + host + ": " + ec.message());
            boost::asio::async_connect(
                link->socket, endpoints,
                [this, link](const boost::system::error_code& connect_error, const boost::asio::ip::tcp::endpoint&) {
                    if (link != link_) return;
                    if (connect_error) return fail(link, "cannot connect: " + connect_error.message());
                    link->connected = true;
                    link->timer.cancel();
                    boost::system::error_code ignored;
                    link->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                    link->socket.non_blocking(true, ignored);
                    handlers_.connected();
                    if (link != link_) return;
                    read_next(link);
                    write_next(link);
                });
        });
}

void LineConnection::send(std::string text) {
    if (!link_) return;
    link_->output.push_back(std::move(text));
    write_next(link_);
}

void LineConnection::close() {
    if (!link_) return;
    const LinkPtr link = std::move(link_);
    link_ = nullptr;
    boost::system::error_code ignored;
    link->resolver.cancel();
    link->timer.cancel();
    link->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    link->socket.close(ignored);
}

void LineConnection::fail(const LinkPtr& link, const std::string& reason, bool protocol_error) {
    if (link != link_) return;
    close();
    handlers_.closed(reason, protocol_error);
}

void LineConnection::read_next(const LinkPtr& link) {
    const auto on_line = [this, link](const boost::system::error_code& ec, size_t length) {
        if (link != link_) return;
        if (ec == boost::asio::error::not_found)
            return fail(link, "a line over " + std::to_string(MAX_LINE_BYTES) + " bytes", true);
        if (ec == boost::asio::error::eof) return fail(link, "the pool closed the connection");
        if (ec) return fail(link, ec.message());
        const auto begin = boost::asio::buffers_begin(link->input.data());
        std::string line(begin, begin + static_cast<std::ptrdiff_t>(length));
        link->input.consume(length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        handlers_.line(line);
        if (link == link_) read_next(link);
    };
    boost::asio::async_read_until(link->socket, link->input, '\n', on_line);
}

void LineConnection::write_next(const LinkPtr& link) {
    if (link->writing || link->output.empty() || !link->connected) return;
    // What the socket takes now leaves at once: a close right after a send
    // (a pool taken for down) then never drops a line still queued here,
    // which the client would count as a share the pool left unanswered.
    // Only what the socket cannot take waits for the asynchronous write,
    // which also reports any error.
    while (link->socket.non_blocking() && !link->output.empty()) {
        boost::system::error_code ec;
        std::string& front = link->output.front();
        const size_t written = link->socket.write_some(boost::asio::buffer(front), ec);
        if (ec) break;
        front.erase(0, written);
        if (!front.empty()) break;
        link->output.pop_front();
    }
    if (link->output.empty()) return;
    link->writing = true;
    boost::asio::async_write(link->socket, boost::asio::buffer(link->output.front()),
                             [this, link](const boost::system::error_code& ec, size_t) {
                                 link->writing = false;
                                 if (link != link_) return;
                                 if (ec) return fail(link, "cannot send to the pool: " + ec.message());
                                 link->output.pop_front();
                                 write_next(link);
                             });
}

}  // namespace orvtool::mine
