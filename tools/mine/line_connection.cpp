/*
 * Drives one pool connection through a chain of asynchronous steps: resolve, connect, an optional
 * TLS handshake, then a read loop and a write queue side by side. Each open() makes a fresh Link;
 * the handlers of its operations share ownership of it and compare it with link_ before they act
 * on the connection, so one left over from an abandoned attempt ends quietly. Failures that end
 * the connection pass through fail(), which closes first and reports second. Text sent before the
 * connection is ready waits in the link's queue until on_ready() starts writing.
 */
#include "line_connection.h"

namespace orvtool::mine {

LineConnection::LineConnection(boost::asio::io_context& io, LineHandlers handlers)
    : io_(io), handlers_(std::move(handlers)) {}

void LineConnection::open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                          TlsPoolContext* tls) {
    // An earlier connection ends here without a closed() call, and the lines still queued on it
    // are lost.
    close();
    const LinkPtr link = std::make_shared<Link>(io_);
    link_ = link;

    // One deadline covers resolving, connecting and the handshake together. With a timeout of 5000
    // ms, a pool that accepts TCP but never finishes the handshake gives "no TLS handshake within
    // 5000 ms", because reached is set and connected is not.
    link->timer.expires_after(timeout);
    link->timer.async_wait([this, link, timeout](const boost::system::error_code& ec) {
        // Cancelling the timer cannot recall a wait that has already expired, whose handler then
        // runs without an error; the connected test keeps it from ending a connection that is
        // ready.
        if (ec || link != link_ || link->connected) return;
        fail(link, std::string(link->reached ? "no TLS handshake" : "no connection") + " within " +
                       std::to_string(timeout.count()) + " ms");
    });
    link->resolver.async_resolve(
        host, std::to_string(port),
        [this, link, host, tls](const boost::system::error_code& ec,
                                const boost::asio::ip::tcp::resolver::results_type& endpoints) {
            if (link != link_) return;
            if (ec) return fail(link, "cannot resolve " + host + ": " + ec.message());
            boost::asio::async_connect(link->socket, endpoints,
                                       [this, link, host, tls](const boost::system::error_code& connect_error,
                                                               const boost::asio::ip::tcp::endpoint&) {
                                           if (link != link_) return;
                                           if (connect_error)
                                               return fail(link, "cannot connect: " + connect_error.message());
                                           on_reached(link, host, tls);
                                       });
        });
}

void LineConnection::on_reached(const LinkPtr& link, const std::string& host, [[maybe_unused]] TlsPoolContext* tls) {
    link->reached = true;
    boost::system::error_code ignored;
    // Lines are small, and without this the socket could hold one back to join it with the next.
    // Failing to set it costs only delay, so the error is ignored.
    link->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
#if ORVANDELIX_HAVE_TLS
    if (tls != nullptr) {
        // The handshake runs under the connect's deadline, still armed.
        link->tls.emplace(link->socket, tls->context());
        // The link keeps the object given to prepare(), so that failure_reason() can still read it
        // when the handshake fails.
        link->refusal = std::make_shared<TlsRefusal>();
        tls->prepare(*link->tls, host, link->refusal);
        link->tls->async_handshake(boost::asio::ssl::stream_base::client,
                                   [this, link, host, tls](const boost::system::error_code& ec) {
                                       if (link != link_) return;
                                       if (ec) return fail(link, TlsPoolContext::failure_reason(ec, host, *link->refusal));
                                       // A finished handshake is not enough: a reason returned
                                       // here ends the connection before connected() is called and
                                       // before any queued text leaves.
                                       const std::string refused = tls->check_peer(*link->tls);
                                       if (!refused.empty()) return fail(link, refused);
                                       on_ready(link);
                                   });
        return;
    }
#else
    (void)host;
#endif
    // Lets write_next() try a direct write without stalling the io_context's thread. If the mode
    // cannot be set, write_next() sees that and leaves everything to asynchronous writes.
    link->socket.non_blocking(true, ignored);
    on_ready(link);
}

void LineConnection::on_ready(const LinkPtr& link) {
    // Set before the handler runs, so that a send() made inside connected() is written right away
    // instead of only queued.
    link->connected = true;
    link->timer.cancel();
    handlers_.connected();
    // The handler may have called close() or open(); this link must then start no reads or writes.
    if (link != link_) return;
    read_next(link);
    write_next(link);
}

std::string LineConnection::tls_version() const {
#if ORVANDELIX_HAVE_TLS
    if (link_ && link_->connected && link_->tls) return SSL_get_version(link_->tls->native_handle());
#endif
    return "";
}

void LineConnection::send(std::string text) {
    // Text sent while closed is dropped, but text sent while still connecting is queued.
    if (!link_) return;
    link_->output.push_back(std::move(text));
    write_next(link_);
}

void LineConnection::close() {
    if (!link_) return;
    // The local pointer keeps the Link alive through the shutdown, while link_ is already null for
    // any handler that runs later.
    const LinkPtr link = std::move(link_);
    link_ = nullptr;
    boost::system::error_code ignored;
    link->resolver.cancel();
    link->timer.cancel();
    // Over TLS too the socket just closes: a pool given up on or left is
    // owed no close_notify, and waiting for one would hold up the failover.
    link->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    link->socket.close(ignored);
}

void LineConnection::fail(const LinkPtr& link, const std::string& reason, bool protocol_error) {
    if (link != link_) return;
    // Closing before reporting lets the closed handler call open() at once; in the other order
    // this close() would end the new connection.
    close();
    handlers_.closed(reason, protocol_error);
}

void LineConnection::read_next(const LinkPtr& link) {
    const auto on_line = [this, link](const boost::system::error_code& ec, size_t length) {
        if (link != link_) return;
        if (ec == boost::asio::error::not_found)
            return fail(link, "a line over " + std::to_string(MAX_LINE_BYTES) + " bytes", true);
        if (ec == boost::asio::error::eof) return fail(link, "the pool closed the connection");
#if ORVANDELIX_HAVE_TLS
        // A TCP close without TLS's close_notify: still the pool leaving.
        if (ec == boost::asio::ssl::error::stream_truncated) return fail(link, "the pool closed the connection");
#endif
        if (ec) return fail(link, ec.message());
        const auto begin = boost::asio::buffers_begin(link->input.data());
        // Copied before consume() releases the bytes. length ends at the newline, so whatever
        // arrived behind it stays in the buffer for the next read.
        std::string line(begin, begin + static_cast<std::ptrdiff_t>(length));
        link->input.consume(length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        handlers_.line(line);
        if (link == link_) read_next(link);
    };
#if ORVANDELIX_HAVE_TLS
    if (link->tls) return boost::asio::async_read_until(*link->tls, link->input, '\n', on_line);
#endif
    boost::asio::async_read_until(link->socket, link->input, '\n', on_line);
}

void LineConnection::write_next(const LinkPtr& link) {
    // One asynchronous write at a time, or the bytes of two lines could mix on the wire. Its
    // handler calls back here for what was queued meanwhile.
    if (link->writing || link->output.empty() || !link->connected) return;
    // What the socket takes now leaves at once: a close right after a send
    // (a pool taken for down) then never drops a line still queued here,
    // which the client would count as a share the pool left unanswered.
    // Only what the socket cannot take waits for the asynchronous write,
    // which also reports any error. Over TLS every write is asynchronous:
    // a record half written by a synchronous call could not be taken back.
    const bool plain = [&] {
#if ORVANDELIX_HAVE_TLS
        return !link->tls;
#else
        return true;
#endif
    }();
    while (plain && link->socket.non_blocking() && !link->output.empty()) {
        boost::system::error_code ec;
        std::string& front = link->output.front();
        const size_t written = link->socket.write_some(boost::asio::buffer(front), ec);
        if (ec) break;
        // If the socket takes 60 bytes of a 100-byte line, the other 40 stay at the front and go
        // out by the asynchronous write below.
        front.erase(0, written);
        if (!front.empty()) break;
        link->output.pop_front();
    }
    if (link->output.empty()) return;
    link->writing = true;
    const auto on_written = [this, link](const boost::system::error_code& ec, size_t) {
        link->writing = false;
        if (link != link_) return;
        if (ec) return fail(link, "cannot send to the pool: " + ec.message());
        // The written string had to stay in place until now; a send() in between only appends to
        // the deque, which does not move the elements already there.
        link->output.pop_front();
        write_next(link);
    };
#if ORVANDELIX_HAVE_TLS
    if (link->tls) return boost::asio::async_write(*link->tls, boost::asio::buffer(link->output.front()), on_written);
#endif
    boost::asio::async_write(link->socket, boost::asio::buffer(link->output.front()), on_written);
}

}  // namespace orvtool::mine
