// TLS to pools over OpenSSL, through Asio's SSL layer: one client context
// per pool, made at start (so a bad --pool-ca ends the run before it
// begins), and what each connection's handshake checks. A build without
// TLS (ORVANDELIX_HAVE_TLS 0) has only the two build queries.
#pragma once

#include <memory>
#include <string>

#include "tls_settings.h"

#if ORVANDELIX_HAVE_TLS
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#endif

namespace orvtool::mine {

bool tls_built_in();
// "yes (OpenSSL 3.0.19 ...)" or "no (this build has none)".
std::string tls_build_text();

#if ORVANDELIX_HAVE_TLS

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// The first certificate the chain check refused, while the handshake runs.
struct TlsRefusal {
    int error = 0;  // X509_V_OK while none
    std::string subject, issuer;
};

class TlsPoolContext {
public:
    // Nothing, with a one-line reason naming the file, when its CA file
    // cannot be read or holds no valid certificate.
    static std::shared_ptr<TlsPoolContext> make(const PoolTls& settings, std::string* error);

    boost::asio::ssl::context& context() { return context_; }
    // Before the handshake: SNI and the name or address the certificate
    // must carry, and where the chain check leaves its first refusal.
    void prepare(TlsStream& stream, const std::string& host, const std::shared_ptr<TlsRefusal>& refusal) const;
    // After a handshake OpenSSL accepted: "" when the peer is taken, else
    // the one-line reason (a pinned pool whose certificate is another).
    std::string check_peer(TlsStream& stream) const;
    // A handshake that failed: why, in one line.
    static std::string failure_reason(const boost::system::error_code& ec, const std::string& host,
                                      const TlsRefusal& refusal);

private:
    TlsPoolContext(const PoolTls& settings);
    PoolTls settings_;
    boost::asio::ssl::context context_;
};

#endif

}  // namespace orvtool::mine
