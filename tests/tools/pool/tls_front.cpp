// One io_context on its own thread: the acceptor, and per connection a relay
// between the client's TLS stream and a plain connection to the pool. The
// relay ends both sides when either ends, after passing on what came first.
#include "tls_front.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvtool::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

// Shared between the thread that runs io and the callers of handshakes(). The mutex guards
// handshakes and handshake_of; port and plain_endpoint are set before the thread starts and only
// read after that.
struct TlsFront::State {
    // First, so that it goes last: relays still queued in it refer to the rest.
    asio::io_context io;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    tcp::endpoint plain_endpoint;
    uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    // Records are appended and not removed, so an index kept in handshake_of stays valid.
    std::deque<TlsHandshake> handshakes;
    // An entry lives from Relay::start() to the end of that handshake.
    std::map<const SSL*, size_t> handshake_of;  // the record each connection's SNI goes to

    void accept();
};

namespace {

// Owned by its own pending handlers: each captures a shared_ptr to the relay, which is destroyed
// when the last one is gone. One thread runs all the handlers, so the two directions need no lock
// between them.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(TlsFront::State& front, tcp::socket socket)
        : front_(front), tls_(std::move(socket), front.context), plain_(front.io) {}

    void start() {
        {
            // The record must be registered before the handshake starts, because on_server_name
            // looks it up while the handshake runs. The size before emplace_back is the new
            // record's index: with two records present it is 2.
            std::lock_guard<std::mutex> lock(front_.mutex);
            front_.handshake_of[tls_.native_handle()] = front_.handshakes.size();
            front_.handshakes.emplace_back();
        }
        tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
            self->handshake_done(ec);
        });
    }

private:
    void handshake_done(boost::system::error_code ec) {
        {
            std::lock_guard<std::mutex> lock(front_.mutex);
            const auto at = front_.handshake_of.find(tls_.native_handle());
            if (at != front_.handshake_of.end()) {
                TlsHandshake& record = front_.handshakes[at->second];
                record.completed = !ec;
                if (ec) record.failure = ec.message();
                // A later connection's SSL object may get the same address, so the entry goes as
                // soon as the handshake is over.
                front_.handshake_of.erase(at);
            }
        }
        if (ec) return close();
        // The pool sees a connection only from here on, so a refused client doesn't count as one
        // there.
        plain_.async_connect(front_.plain_endpoint, [self = shared_from_this()](boost::system::error_code error) {
            if (error) return self->close();
            self->client_to_pool();
            self->pool_to_client();
        });
    }

    // One step of a loop: the next read starts only after the write has finished, so up_ isn't
    // overwritten while it is being sent. A message larger than the buffer just takes more rounds.
    void client_to_pool() {
        tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) {
                // The client is done: the pool reads what it has, then sees the end and closes its side.
                boost::system::error_code ignored;
                // Only the sending half is closed, so pool_to_client() goes on delivering replies
                // and keeps the relay alive until the pool closes.
                self->plain_.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(self->plain_, asio::buffer(self->up_.data(), n),
                              [self](boost::system::error_code error, size_t) {
                                  if (error) return self->close();
                                  self->client_to_pool();
                              });
        });
    }

    void pool_to_client() {
        plain_.async_read_some(asio::buffer(down_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) return self->close();  // the pool closed the connection
            asio::async_write(self->tls_, asio::buffer(self->down_.data(), n),
                              [self](boost::system::error_code error, size_t) {
                                  if (error) return self->close();
                                  self->pool_to_client();
                              });
        });
    }

    // Closing cancels what the other direction still has pending. Its handler then runs with an
    // error and may call this again, which is why errors are ignored.
    void close() {
        boost::system::error_code ignored;
        tls_.lowest_layer().close(ignored);
        plain_.close(ignored);
    }

    TlsFront::State& front_;
    ssl::stream<tcp::socket> tls_;
    tcp::socket plain_;
    // One buffer per direction, since both can be in use at the same time.
    std::array<char, 16384> up_{};
    std::array<char, 16384> down_{};
};

// Records the name the client asked for; the handshake goes on either way.
int on_server_name(SSL* ssl, int*, void* arg) {
    auto* front = static_cast<TlsFront::State*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(front->mutex);
    const auto at = front->handshake_of.find(ssl);
    if (name != nullptr && at != front->handshake_of.end()) front->handshakes[at->second].server_name = name;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void TlsFront::State::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        // Closing the acceptor ends the loop here. After another error that connection is skipped
        // and accepting goes on.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<Relay>(*this, std::move(socket))->start();
        accept();
    });
}

TlsFront::TlsFront(const TestPoolTls& identity, uint16_t plain_port) : state_(new State) {
    State& s = *state_;
    try {
        // Leaves TLS 1.2 and later.
        s.context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        if (!identity.chain_pem.empty())
            s.context.use_certificate_chain(asio::buffer(identity.chain_pem));
        else
            s.context.use_certificate_chain_file(identity.chain_path);
        // The key comes after the chain so that OpenSSL can compare it with the certificate
        // already loaded; a key that doesn't match throws here.
        if (!identity.key_pem.empty())
            s.context.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
        else
            s.context.use_private_key_file(identity.key_path, ssl::context::pem);
        SSL_CTX_set_tlsext_servername_callback(s.context.native_handle(), on_server_name);
        SSL_CTX_set_tlsext_servername_arg(s.context.native_handle(), &s);

        const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
        s.plain_endpoint = tcp::endpoint(loopback, plain_port);
        s.acceptor.open(tcp::v4());
        // Port 0 lets the system pick a free one, which is read back below once the socket is
        // bound.
        s.acceptor.bind(tcp::endpoint(loopback, 0));
        s.acceptor.listen(8);
        s.port = s.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        // The destructor doesn't run for an object whose constructor throws, so the state has to
        // be freed here.
        delete state_;
        throw std::runtime_error(std::string("test pool: TLS: ") + e.what());
    }
    // The first accept must be pending before the thread starts: run() returns at once when there
    // is no work.
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
}

TlsFront::~TlsFront() {
    // The acceptor is in use on the io thread, so it is closed there. stop() makes run() return
    // even with relays still open, and the join ensures that no handler is running when the state
    // is deleted.
    asio::post(state_->io, [s = state_] {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
        s->io.stop();
    });
    state_->thread.join();
    delete state_;
}

uint16_t TlsFront::port() const { return state_->port; }

// Returns a copy made under the lock, in the order the connections were accepted. A handshake
// still under way is included, with its outcome not yet filled in.
std::vector<TlsHandshake> TlsFront::handshakes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return {state_->handshakes.begin(), state_->handshakes.end()};
}

}  // namespace orvtool::testing
