// The TLS side of the test pool: a listener on 127.0.0.1 that completes the
// server's handshake on each connection (Boost.Asio's SSL stream) and then
// relays the decrypted lines to the pool's own plain listener and back, so
// that the pool serves both dialects over TLS without a second copy of them.
// It records every handshake: the server name the client sent (SNI) and
// whether the handshake completed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvtool::testing {

// The server's certificate chain and key, PEM: from files, or the text itself
// (a non-empty *_pem wins over its path).
struct TestPoolTls {
    std::string chain_path;
    std::string key_path;
    std::string chain_pem;
    std::string key_pem;
};

struct TlsHandshake {
    std::optional<std::string> server_name;  // the SNI received; none when the client sent none
    bool completed = false;
    std::string failure;  // why it did not complete, as OpenSSL says it
};

class TlsFront {
public:
    // Listens before returning; throws std::runtime_error for a chain or key
    // OpenSSL refuses, or a port it cannot take.
    TlsFront(const TestPoolTls& identity, uint16_t plain_port);
    // Closes every connection and the listener; joins its thread.
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const;
    // Every handshake begun so far, in order (one still going counts as not completed).
    std::vector<TlsHandshake> handshakes() const;

    struct State;  // the implementation's

private:
    State* state_;
};

}  // namespace orvtool::testing
