// The test pool over TLS against a small verifying client, and the
// certificates the tests make: each must fail a real client's check for
// exactly the reason a test counts on.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "test_certs.h"
#include "test_pool.h"

namespace orvtool::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// One connection; every step runs on its own io_context for at most 5 s.
class TlsClient {
public:
    // trust_path empty: trusts nothing. server_name: sent as SNI and checked
    // against the certificate's DNS names; none: 127.0.0.1 checked against its IPs.
    TlsClient(uint16_t port, const std::string& trust_path, const std::optional<std::string>& server_name)
        : context_(ssl::context::tls_client), stream_(io_, context_) {
        // With no file loaded the context holds no trust anchor, so verification fails for
        // whatever chain the server sends. A file that can't be loaded throws out of the
        // constructor.
        if (!trust_path.empty()) context_.load_verify_file(trust_path);
        stream_.set_verify_mode(ssl::verify_peer);
        const std::string host = server_name.value_or("127.0.0.1");
        // The callback runs during the handshake and only adds the host check to OpenSSL's own
        // chain verdict. A host that parses as an address is compared with the certificate's IP
        // entries, another one with its DNS names.
        stream_.set_verify_callback(ssl::host_name_verification(host));
        // SNI carries DNS names, not addresses, so the by-IP case sends none and the server side
        // has no name to record.
        if (server_name) SSL_set_tlsext_host_name(stream_.native_handle(), server_name->c_str());
        // This connect blocks and throws on failure; it doesn't go through run(), so the 5 s limit
        // doesn't cover it. The stream must be connected before handshake() is called.
        stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    // The handshake's error; success when it completed and verified.
    boost::system::error_code handshake() {
        // A default error_code would read as success, so the result starts as timed_out and keeps
        // that value if run() gives up before the handler fires.
        boost::system::error_code result = asio::error::timed_out;
        stream_.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) { result = ec; });
        run();
        return result;
    }

    // Frames the message as one line of JSON. The write's error is dropped, so a failed send shows
    // only in what later calls return.
    void send(const json& message) {
        const std::string line = message.dump() + "\n";
        asio::async_write(stream_, asio::buffer(line), [](boost::system::error_code, size_t) {});
        run();
    }

    // The next line as JSON; null when nothing came in time.
    json read() {
        // The read may bring in more than one line. Whatever follows the newline stays in in_, and
        // the next call completes from there without waiting if a whole line is already present.
        // Two replies in one packet therefore come out as two read() calls, in order.
        bool done = false;
        asio::async_read_until(stream_, asio::dynamic_buffer(in_), '\n',
                               [&](boost::system::error_code ec, size_t) { done = !ec; });
        run();
        if (!done) return json();
        const size_t newline = in_.find('\n');
        const std::string line = in_.substr(0, newline);
        in_.erase(0, newline + 1);
        // With exceptions switched off, a line that isn't JSON gives a discarded value instead of
        // a throw.
        return json::parse(line, nullptr, false);
    }

private:
    void run() {
        // Once run_for has run out of work the context counts as stopped, and another run_for
        // would return at once without restart(). The 5 s are an upper bound: the call returns as
        // soon as the pending operation is done.
        io_.restart();
        io_.run_for(5s);
    }

    // The order matters: stream_ is built from io_ and context_, so both must be constructed
    // before it and destroyed after it.
    asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    // Bytes received but not yet handed out by read().
    std::string in_;
};

// The outer braces become an object because each element is a pair that starts with a string. A
// params argument such as {"wallet.rig", "x"} holds plain strings instead of pairs, so it becomes
// an array.
json request(int id, const std::string& method, json params) {
    return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Four of the eight combinations are enough to meet each pair of choices once: dialect with
// identity form, dialect with kind of host check, and identity form with kind of host check. A new
// case should keep that balance.
TEST(TestPoolTls, ServesBothDialectsAndRecordsTheServerNameSent) {
    struct Case {
        const char* name;
        PoolDialect dialect;
        bool in_memory;                          // the identity as text, not files
        std::optional<std::string> server_name;  // what the client sends and checks
        const char* scheme;
    };
    const Case cases[] = {
        {"stratum, files, by IP", PoolDialect::ethereum_stratum, false, std::nullopt, "stratum+ssl://"},
        {"stratum, in memory, by name", PoolDialect::ethereum_stratum, true, "localhost", "stratum+ssl://"},
        {"older dialect, files, by name", PoolDialect::eth_proxy, false, "localhost", "stratum1+ssl://"},
        {"older dialect, in memory, by IP", PoolDialect::eth_proxy, true, std::nullopt, "stratum1+ssl://"},
    };
    TestCertificates certs;
    const IssuedCertificate server = certs.signed_by_ca("server");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPoolTls tls;
        // Only one form is filled in per case, because the TLS side prefers text over a path when
        // both are given.
        if (c.in_memory) {
            tls.chain_pem = server.cert_pem;
            tls.key_pem = server.key_pem;
        } else {
            tls.chain_path = server.cert_path;
            tls.key_path = server.key_path;
        }
        // A fresh pool per case makes the counts below start from zero, so one connection and one
        // handshake are exact expectations.
        TestPool pool({c.dialect, "", 1.0, true, tls});
        EXPECT_EQ(pool.url(), c.scheme + std::string("127.0.0.1:") + std::to_string(pool.port()));
        PoolJob job;
        job.id = "0c";
        job.seed[0] = 9;  // not epoch 0: no light cache needed
        // The job is handed over before any client exists, so the work the client sees later must
        // come from a job the pool kept for it.
        pool.send_job(job);

        TlsClient client(pool.port(), certs.ca_path(), c.server_name);
        // An error_code converts to true when it holds an error, hence ASSERT_FALSE for success.
        // Stopping here also avoids waiting up to 5 s in each of the reads that would follow.
        ASSERT_FALSE(client.handshake()) << "the CA's server certificate was refused";
        if (c.dialect == PoolDialect::ethereum_stratum) {
            client.send(request(1, "mining.subscribe", {"orvandelix/0.1.0", "EthereumStratum/1.0.0"}));
            EXPECT_TRUE(client.read()["error"].is_null());
            client.send(request(2, "mining.authorize", {"wallet.rig", "x"}));
            // read() returns lines in the order they arrive, so these two checks also fix the
            // order: first the reply to the authorize request, then the job notification.
            EXPECT_EQ(client.read()["result"], true);
            EXPECT_EQ(client.read()["method"], "mining.notify");
        } else {
            client.send(request(1, "eth_submitLogin", {"wallet.rig", "x"}));
            EXPECT_EQ(client.read()["result"], true);
            // In this dialect the client asks for its work, where the other one gets it pushed
            // after the login.
            client.send(request(2, "eth_getWork", json::array()));
            const json work = client.read();
            ASSERT_TRUE(work["result"].is_array()) << work;
            EXPECT_EQ(work["result"].size(), 3u);
        }
        EXPECT_TRUE(pool.wait_for_login(1s));
        EXPECT_EQ(pool.connections(), 1);
        const std::vector<TlsHandshake> handshakes = pool.tls_handshakes();
        ASSERT_EQ(handshakes.size(), 1u);
        EXPECT_TRUE(handshakes[0].completed) << handshakes[0].failure;
        // In the by-IP cases the expected value is nullopt, so this also checks that no name is
        // recorded when none was sent.
        EXPECT_EQ(handshakes[0].server_name, c.server_name);
    }
}

// A client that refuses the certificate never reaches the pool behind the
// TLS side: nothing it could send is read, and the failure is recorded.
TEST(TestPoolTls, AHandshakeTheClientRefusesNeverReachesThePool) {
    TestCertificates certs;
    const IssuedCertificate server = certs.signed_by_ca("server");
    TestPool pool({PoolDialect::ethereum_stratum, "", 1.0, true, TestPoolTls{server.cert_path, server.key_path, "", ""}});
    TlsClient client(pool.port(), "", std::nullopt);  // trusts no CA
    EXPECT_TRUE(client.handshake());
    // The wait is expected to run out. It also leaves the server's thread time to see the client's
    // refusal and write its record before the handshakes are read below.
    EXPECT_FALSE(pool.wait_for_login(200ms));
    // The TLS side connects to the plain pool only after a completed handshake, so a refused one
    // must leave this at zero.
    EXPECT_EQ(pool.connections(), 0);
    const std::vector<TlsHandshake> handshakes = pool.tls_handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_FALSE(handshakes[0].completed);
    EXPECT_FALSE(handshakes[0].failure.empty());
    EXPECT_TRUE(pool.received_lines().empty());
}

TEST(TestPoolTls, AnIdentityOpenSslRefusesFailsTheConstruction) {
    TestCertificates certs;
    const IssuedCertificate server = certs.signed_by_ca("server");
    const IssuedCertificate other = certs.signed_by_ca("other");
    // It opens like a PEM certificate but has no END line, so no certificate can be read from it.
    const std::string garbage = certs.write_file("garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n");
    struct Case {
        const char* name;
        TestPoolTls tls;
    };
    // The chain is loaded before the key, so the first two cases fail on the chain with a good key
    // at hand. In the last two the chain loads and the key is refused: once for not matching the
    // certificate, once for not being PEM.
    const Case cases[] = {
        {"chain not PEM", {garbage, server.key_path, "", ""}},
        {"chain file missing", {certs.dir() + "/missing.crt", server.key_path, "", ""}},
        {"key of another certificate", {server.cert_path, other.key_path, "", ""}},
        {"key text not PEM", {"", "", server.cert_pem, "not a key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(TestPool({PoolDialect::ethereum_stratum, "", 1.0, true, c.tls}), std::runtime_error);
    }
}

// ---- the certificates ------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads straight from pem's memory, while the parsed certificate has its own, so it can
// outlive both. The result is null when no certificate can be parsed.
X509Ptr read_cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// OpenSSL's own verdict on cert against trust, for the host named (an IP or a name).
int verify(const IssuedCertificate& cert, const IssuedCertificate& trust, const std::string& host, bool is_ip) {
    X509Ptr leaf = read_cert(cert.cert_pem);
    X509Ptr anchor = read_cert(trust.cert_pem);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so anchor still releases just the one it holds.
    X509_STORE_add_cert(store, anchor.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediates are passed, so the leaf must be issued directly by the anchor or be the
    // anchor itself.
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    // The parameters belong to ctx and are not freed here. They have to be set between the init
    // and X509_verify_cert.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (is_ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Without a callback of its own the check stops at the first error, so a certificate with two
    // faults would report just one of them. The cases below therefore give each certificate a
    // single fault.
    const int verdict = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return verdict;
}

TEST(TestCertificates, EachFailsVerificationForItsOwnReasonOnly) {
    TestCertificates certs;
    CertificateSpec expired_spec;
    // Offsets in seconds from now: valid from ten days ago (-864000) until one day ago (-86400).
    expired_spec.not_before = -10L * 24 * 3600;
    expired_spec.not_after = -24L * 3600;
    CertificateSpec elsewhere_spec;
    elsewhere_spec.alt_names = {"DNS:pool.elsewhere.test"};
    const IssuedCertificate good = certs.signed_by_ca("good");
    const IssuedCertificate expired = certs.signed_by_ca("expired", expired_spec);
    const IssuedCertificate elsewhere = certs.signed_by_ca("elsewhere", elsewhere_spec);
    const IssuedCertificate own = certs.self_signed("own");
    struct Case {
        const char* name;
        const IssuedCertificate& cert;
        const IssuedCertificate& trust;
        const char* host;
        bool is_ip;
        int verdict;
    };
    // Accepted cases serve as controls for the refused ones. The elsewhere certificate passes
    // under its own name, so its refusals are about the host alone; own passes when it is itself
    // the anchor, so its refusal is about trust alone.
    const Case cases[] = {
        {"signed, by IP", good, certs.ca(), "127.0.0.1", true, X509_V_OK},
        {"signed, by name", good, certs.ca(), "localhost", false, X509_V_OK},
        {"signed, another IP", good, certs.ca(), "127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", expired, certs.ca(), "127.0.0.1", true, X509_V_ERR_CERT_HAS_EXPIRED},
        {"another name, by IP", elsewhere, certs.ca(), "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"another name, by name", elsewhere, certs.ca(), "localhost", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"another name, its name", elsewhere, certs.ca(), "pool.elsewhere.test", false, X509_V_OK},
        {"self-signed against the CA", own, certs.ca(), "127.0.0.1", true,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self-signed against itself", own, own, "127.0.0.1", true, X509_V_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.cert, c.trust, c.host, c.is_ip), c.verdict);
    }
    // Fingerprints: one per certificate, read back from the PEM alike.
    for (const IssuedCertificate* cert : {&good, &expired, &elsewhere, &own}) {
        // 64 lowercase hex digits stand for 32 bytes.
        EXPECT_EQ(cert->fingerprint.size(), 64u);
        EXPECT_EQ(cert->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(certificate_fingerprint(cert->cert_pem), cert->fingerprint);
    }
    EXPECT_NE(good.fingerprint, own.fingerprint);
    EXPECT_EQ(certificate_fingerprint("no certificate here"), "");
}

TEST(TestCertificates, TheDirectoryGoesWithTheObject) {
    std::string dir;
    {
        TestCertificates certs;
        dir = certs.dir();
        // Issuing a certificate puts files in the directory, so its removal is tested on one that
        // isn't empty.
        certs.signed_by_ca("server");
        // An empty path doesn't exist either, so without this check the last expectation could
        // pass without proving anything.
        ASSERT_FALSE(dir.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace orvtool::testing
