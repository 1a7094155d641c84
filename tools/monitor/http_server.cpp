#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "request_pace.h"
#include "tool_os.h"

namespace orvtool::monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::State {
    ContentFunction content;
    size_t open = 0;  // connections, counted on the server's thread; outlives io's handlers
    PaceClock::time_point next_turn{};  // the requests' budget, on the server's thread
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;  // destroyed before io
    std::optional<asio::steady_timer> accept_pause;
    std::string bound;
    std::thread thread;
};

namespace {

using State = HttpServer::State;

constexpr PaceClock::duration kTurnInterval = PaceClock::duration(std::chrono::seconds(1)) / HTTP_REQUESTS_PER_SECOND;
static_assert(kTurnInterval.count() > 0 && HTTP_REQUEST_BURST >= 1);

// Beast's HTTP errors share one category, so any of them serves to fetch it. It also covers
// end_of_stream and partial_message, where the client hung up, so on_read() excludes those two
// itself.
bool is_parse_error(const beast::error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_method).category(); }

// Too long, malformed, or a body on a request that takes none.
bool is_bad_request(const beast::error_code& ec) {
    return is_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, State& server)
        : stream_(std::move(socket)), turn_wait_(stream_.get_executor()), server_(server) {
        ++server_.open;
    }
    ~Connection() { --server_.open; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A parser takes one message only, so each request gets a new one, while buffer_ lives on
    // because it may already hold the start of the next request.
    void read() {
        parser_.emplace();
        parser_->header_limit(HTTP_MAX_HEADER_BYTES);
        // Idle or slow alike: the whole request must arrive within the limit.
        stream_.expires_after(std::chrono::seconds(HTTP_IDLE_SECONDS));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_read(ec); });
    }

private:
    void on_read(const beast::error_code& ec) {
        if (ec && !is_bad_request(ec)) return close();
        // Every answer takes a turn, a refusal too: reconnecting after each
        // one gains a client nothing.
        const PaceClock::time_point now = PaceClock::now();
        const PaceClock::time_point turn = request_turn(server_.next_turn, now, kTurnInterval, HTTP_REQUEST_BURST);
        if (turn <= now) return answer(ec);
        // The client is not read meanwhile: its next request waits in the
        // socket, and the wait is far shorter than the idle limit.
        turn_wait_.expires_at(turn);
        turn_wait_.async_wait([self = shared_from_this(), ec](const beast::error_code& wait_ec) {
            if (wait_ec) return self->close();
            self->answer(ec);
        });
    }

    void answer(const beast::error_code& ec) {
        if (ec) return reply(400, "text/plain; charset=utf-8", "bad request\n", false, false, true);
        const http::request<http::empty_body>& request = parser_->get();
        const bool head = request.method() == http::verb::head;
        if (!head && request.method() != http::verb::get)
            return reply(405, "text/plain; charset=utf-8", "only GET and HEAD\n", false, request.keep_alive(),
                         false);
        std::string_view path(request.target().data(), request.target().size());
        if (const size_t query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
        HttpContent content;
        try {
            content = server_.content(path);
        } catch (const std::exception&) {
            content = {500, "text/plain; charset=utf-8", "internal error\n", {}};
        }
        policy_ = std::move(content.content_security_policy);
        reply(content.status, content.content_type, std::move(content.body), head, request.keep_alive(), false);
    }

    // Errors are answered through here too. The response is a member since async_write needs it in
    // place until its handler runs; that handler then reads the next request or closes.
    void reply(int status, const std::string& type, std::string body, bool head, bool keep_alive, bool bad) {
        response_.emplace(static_cast<http::status>(status), 11);
        response_->set(http::field::content_type, type);
        response_->set(http::field::cache_control, "no-store");
        response_->set("X-Content-Type-Options", "nosniff");
        if (status == 405) response_->set(http::field::allow, "GET, HEAD");
        if (type.rfind("text/html", 0) == 0)
            response_->set("Content-Security-Policy", policy_.empty() ? "default-src 'none'" : policy_);
        // Taken before the body is moved out on the next line, and set by hand so that a HEAD
        // answer, whose body stays empty, still gives the full length.
        response_->content_length(body.size());
        if (!head) response_->body() = std::move(body);  // HEAD: the length of what GET would send, no body
        // After a malformed request the place where the next one starts is unknown, so the
        // connection cannot be kept.
        response_->keep_alive(keep_alive && !bad);
        stream_.expires_after(std::chrono::seconds(HTTP_IDLE_SECONDS));
        http::async_write(stream_, *response_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
            if (ec || !self->response_->keep_alive()) return self->close();
            self->read();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    asio::steady_timer turn_wait_;  // until the request's turn
    std::string policy_;  // of the content being answered
    State& server_;
    // The header limit bounds what a request holds; the slack takes the
    // start of a pipelined next request.
    beast::flat_buffer buffer_{2 * HTTP_MAX_HEADER_BYTES};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
};

// Each accept has to lead to the next, directly or through the timer, or no new client gets in. An
// aborted accept or wait ends the chain.
void accept_next(State& server) {
    server.acceptor->async_accept([&server](const beast::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            server.accept_pause->expires_after(std::chrono::milliseconds(100));
            server.accept_pause->async_wait([&server](const beast::error_code& wait_ec) {
                if (!wait_ec) accept_next(server);
            });
            return;
        }
        if (server.open >= HTTP_MAX_CONNECTIONS) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(std::move(socket), server)->read();
        }
        accept_next(server);
    });
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

// Digits only, as std::stoul would also take signs and leading spaces, and at most five of them,
// so it cannot overflow. "65535" passes and "65536" is refused.
std::optional<uint16_t> port_of(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* error) {
    const auto refuse = [&]() -> std::optional<ListenAddress> {
        *error = "--api takes [ADDRESS:]PORT (4068, 0 for any free port, 0.0.0.0:4068, [::1]:4068), got '" + text +
                 "'";
        return std::nullopt;
    };
    ListenAddress out;
    std::string port = text;
    // The last colon splits host and port, since an IPv6 address has colons itself: "[::1]:4068"
    // gives "[::1]" and "4068". "::1:4068" would give "::1", which is refused for want of
    // brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        out.host = "127.0.0.1";
    } else {
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
            out.host = out.host.substr(1, out.host.size() - 2);
        else if (out.host.find(':') != std::string::npos)
            return refuse();  // an IPv6 address goes in brackets
        beast::error_code ec;
        asio::ip::make_address(out.host, ec);
        if (ec || out.host.empty()) return refuse();
    }
    const std::optional<uint16_t> number = port_of(port);
    if (!number) return refuse();
    out.port = *number;
    return out;
}

HttpServer::HttpServer(ContentFunction content) : state_(std::make_shared<State>()) {
    state_->content = std::move(content);
}

// A server that was not started, or failed to, has no thread to join. After the join no handler
// runs any more, so State can be torn down on this thread.
HttpServer::~HttpServer() {
    if (!state_->thread.joinable()) return;
    state_->io.stop();
    state_->thread.join();
}

bool HttpServer::start(const ListenAddress& address, std::string* error) {
    State& s = *state_;
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    const std::string where = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                              ":" + std::to_string(address.port);
    if (ec) {
        *error = "cannot serve the API on " + where + ": not an address";
        return false;
    }
    const tcp::endpoint endpoint(ip, address.port);
    s.acceptor.emplace(s.io);
    s.accept_pause.emplace(s.io);
    s.acceptor->open(endpoint.protocol(), ec);
#ifndef _WIN32
    // A restarted miner rebinds its port at once. (On Windows this option
    // would let another program take a bound port.)
    if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot serve the API on " + where + ": " + ec.message();
        s.acceptor.reset();
        return false;
    }
    s.bound = endpoint_text(s.acceptor->local_endpoint());
    accept_next(s);
    s.thread = std::thread([&s] {
        // Below the workers: with every processor searching, the answers
        // wait for the moments the search leaves, which come well within a
        // second (README, "Watching a miner").
        (void)lower_thread_priority_to_idle();
        s.io.run();
    });
    return true;
}

std::string HttpServer::bound() const { return state_->bound; }

}  // namespace orvtool::monitor
