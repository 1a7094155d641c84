/*
 * Sets up TLS towards a pool and decides whether its certificate is accepted. make() builds the
 * context from the settings, prepare() adds what depends on the host before the handshake,
 * check_peer() compares a pin after it, and failure_reason() words a handshake that failed.
 * Without a pin or the insecure setting, OpenSSL checks chain and host during the handshake, and
 * the callback leaves the first error in the TlsRefusal that failure_reason() reads. With a pin
 * the handshake checks nothing, so check_peer() has to run before the connection is relied on.
 */
#include "tls_context.h"

#if ORVANDELIX_HAVE_TLS

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cerrno>

#include "pool_text.h"

namespace orvtool::mine {
namespace {

namespace ssl = boost::asio::ssl;

// Lets unique_ptr release the BIO on every return path, the early ones included.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
// X509_free drops one reference: a certificate added to a store stays alive there, since the store
// holds its own.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The name on one line in RFC 2253 form, such as "CN=pool,O=Example". Empty when there is no name
// or it cannot be printed, so a message is still built without it.
std::string name_text(const X509_NAME* name) {
    if (name == nullptr) return "";
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
    char* data = nullptr;
    // The bytes belong to the BIO and have no terminating NUL, so they are copied by length while
    // it still exists.
    const long length = BIO_get_mem_data(bio.get(), &data);
    // What a certificate says is the pool's text: escaped like the rest of it.
    return printable(std::string(data, static_cast<size_t>(length > 0 ? length : 0)));
}

// Only parses the text, IPv4 or IPv6, with no name lookup.
bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

// The reason OpenSSL left on its error queue, emptied.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "";
}

// The certificates of a PEM file, added to the context's store.
bool add_ca_file(SSL_CTX* context, const std::string& path, std::string* error) {
    std::error_code ec;
    // Asked before opening, because on Linux a directory can be opened as a file and fails only
    // when read.
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "cannot read --pool-ca " + printable(path) + ": " +
                 (std::filesystem::exists(path, ec) ? "not a regular file" : "no such file");
        return false;
    }
    // The stream gives no reason of its own, so the message takes it from errno. An older value
    // left there would be reported as the cause; if it is still 0 afterwards, EIO stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    // An empty file reads as nothing, not as a failure: it is refused below
    // for holding no certificate.
    const std::string pem = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
    if (!in.is_open() || in.bad()) {
        *error = "cannot read --pool-ca " + printable(path) + ": " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    // The BIO reads pem in place without a copy, so pem has to outlive it.
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int count = 0;
    // What ended the loop is judged by the last error on the queue, so nothing older may be left
    // there.
    ERR_clear_error();
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            const unsigned long code = ERR_peek_last_error();
            // The same certificate as one of the system's: already trusted.
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                *error = "--pool-ca " + printable(path) + ": " + openssl_reason();
                return false;
            }
            // A duplicate is no failure, and its error must not be there when the loop's end is
            // judged. It still counts below: a file with only certificates the system has is
            // accepted.
            ERR_clear_error();
        }
        ++count;
    }
    // The loop ends at the end of the text (no further start line) or at a
    // block that does not parse.
    const unsigned long code = ERR_peek_last_error();
    // Both parts are compared, since reason numbers are unique only within one OpenSSL library.
    const bool at_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    if (code != 0 && !at_end) {
        *error = "--pool-ca " + printable(path) + " holds a certificate that does not parse: " + openssl_reason();
        return false;
    }
    // Reaching the end of the text leaves an error as well, which a later call on this thread
    // could take for its own.
    ERR_clear_error();
    // A file with only a private key also ends up here: the reader skips PEM blocks of other
    // types.
    if (count == 0) {
        *error = "--pool-ca " + printable(path) + " holds no certificate (PEM, '-----BEGIN CERTIFICATE-----')";
        return false;
    }
    return true;
}

// Short words for the common refusals, with several codes for a missing or self-signed issuer told
// as one. Null for the rest: failure_reason then uses OpenSSL's own text.
const char* refusal_phrase(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "certificate expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "certificate not yet valid";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "wrong host";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "unknown issuer";
        default:
            return nullptr;
    }
}

}  // namespace

bool tls_built_in() { return true; }

// The version is that of the OpenSSL library in use at run time, which can differ from the headers
// compiled against.
std::string tls_build_text() { return std::string("yes (") + OpenSSL_version(OPENSSL_VERSION) + ")"; }

TlsPoolContext::TlsPoolContext(const PoolTls& settings)
    : settings_(settings), context_(ssl::context::tls_client) {}

// Returns null with *error set when the certificate store or the CA file cannot be used.
std::shared_ptr<TlsPoolContext> TlsPoolContext::make(const PoolTls& settings, std::string* error) {
    std::shared_ptr<TlsPoolContext> made(new TlsPoolContext(settings));
    SSL_CTX* context = made->context_.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    made->context_.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    // Returns before the stores are touched, so with a pin or the insecure setting the CA file is
    // not even read.
    if (settings.pin || settings.insecure) {
        // A pin is compared after the handshake, whoever issued the
        // certificate; --insecure-tls compares nothing.
        made->context_.set_verify_mode(ssl::verify_none);
        return made;
    }
    boost::system::error_code ec;
    made->context_.set_default_verify_paths(ec);
    if (ec) {
        *error = "cannot use the system's certificate store: " + ec.message();
        return nullptr;
    }
    // Added to the system's certificates, not put in their place.
    if (!settings.ca_file.empty()) {
        if (!add_ca_file(context, settings.ca_file, error)) return nullptr;
        // The certificate given is trusted as it is, also one that is not
        // self-signed (an intermediate, or the pool's own).
        X509_STORE_set_flags(SSL_CTX_get_cert_store(context), X509_V_FLAG_PARTIAL_CHAIN);
    }
    // On a client this makes the handshake itself fail when the chain does not verify. The host is
    // not known here; prepare() adds it for each connection.
    made->context_.set_verify_mode(ssl::verify_peer);
    return made;
}

// Must be called before the handshake, whose first message already carries the server name.
void TlsPoolContext::prepare(TlsStream& stream, const std::string& host,
                             const std::shared_ptr<TlsRefusal>& refusal) const {
    SSL* connection = stream.native_handle();
    const bool address = is_ip_address(host);
    // SNI takes names only; a server picks its certificate by it.
    if (!address) SSL_set_tlsext_host_name(connection, host.c_str());
    // Comes after the server name is set, because the pool may choose by it the certificate that
    // the pin is compared with.
    if (settings_.pin || settings_.insecure) return;
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    if (address) {
        // An address is matched against the certificate's IP entries, not its DNS names.
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        // A wildcard must fill its whole label: "*.example.org" matches "eu.example.org", while
        // "e*.example.org" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    // OpenSSL may call this several times for one chain. Only the first error is kept, and
    // preverified is returned unchanged: the callback records and never overrules. Capturing the
    // shared pointer keeps the refusal alive for as long as the stream holds the callback.
    stream.set_verify_callback([refusal](bool preverified, ssl::verify_context& verify) {
        X509_STORE_CTX* store = verify.native_handle();
        if (!preverified && refusal->error == X509_V_OK) {
            refusal->error = X509_STORE_CTX_get_error(store);
            const X509* cert = X509_STORE_CTX_get_current_cert(store);
            if (cert != nullptr) {
                refusal->subject = name_text(X509_get_subject_name(cert));
                refusal->issuer = name_text(X509_get_issuer_name(cert));
            }
        }
        return preverified;
    });
}

// An empty string means nothing speaks against the peer. A pin is compared even if the insecure
// setting is on too.
std::string TlsPoolContext::check_peer(TlsStream& stream) const {
    if (!settings_.pin) return "";
    const X509Ptr cert(SSL_get1_peer_certificate(stream.native_handle()));
    if (!cert) return "TLS: fingerprint mismatch: the pool sent no certificate";
    CertificateFingerprint seen{};
    unsigned int length = 0;
    // The digest covers the whole certificate, so a renewed one no longer matches the pin, even
    // with the same key.
    if (X509_digest(cert.get(), EVP_sha256(), seen.data(), &length) != 1 || length != seen.size())
        return "TLS: cannot compute the certificate's fingerprint: " + openssl_reason();
    if (seen == *settings_.pin) return "";
    // The digits whole before the subject, which a long line may cut: what
    // the user compares with the pin.
    std::string seen_hex = fingerprint_text(seen);
    // "AB:CD" becomes "ABCD", which keeps the digits short enough to come first in full.
    seen_hex.erase(std::remove(seen_hex.begin(), seen_hex.end(), ':'), seen_hex.end());
    return "TLS: fingerprint mismatch: the pool's certificate has SHA-256 " + seen_hex + " (" +
           name_text(X509_get_subject_name(cert.get())) + ")";
}

std::string TlsPoolContext::failure_reason(const boost::system::error_code& ec, const std::string& host,
                                           const TlsRefusal& refusal) {
    // A recorded refusal goes first: ec would only say that verification failed, not why or for
    // which certificate.
    if (refusal.error != X509_V_OK) {
        const char* phrase = refusal_phrase(refusal.error);
        std::string text = "TLS: ";
        text += phrase != nullptr ? phrase : X509_verify_cert_error_string(refusal.error);
        if (refusal.error == X509_V_ERR_HOSTNAME_MISMATCH || refusal.error == X509_V_ERR_IP_ADDRESS_MISMATCH)
            text += ": the certificate is not for " + host;
        return text + " (certificate '" + refusal.subject + "', issued by '" + refusal.issuer + "')";
    }
    // stream_truncated is a connection closed without TLS's own closing message; here it means the
    // same as a plain end of file.
    if (ec == boost::asio::error::eof || ec == ssl::error::stream_truncated)
        return "TLS: the pool closed the connection during the handshake";
    return "TLS handshake failed: " + printable(ec.message());
}

}  // namespace orvtool::mine

#else

namespace orvtool::mine {

// The same two questions answered without OpenSSL, so a caller can ask them in either build.
bool tls_built_in() { return false; }
std::string tls_build_text() { return "no (this build has none)"; }

}  // namespace orvtool::mine

#endif
