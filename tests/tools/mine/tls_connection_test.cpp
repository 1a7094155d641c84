// The pool connection over TLS against a server on 127.0.0.1 with
// certificates made here: what is accepted, what is refused and the reason
// the user reads, SNI, the deadline, and the CA files taken at start.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mine/line_connection.h"
#include "mine/tls_context.h"
#include "tls_test_certificates.h"

namespace orvtool::mine {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using testing::CertificateSpec;
using testing::Identity;
using testing::make_identity;

// Runs the pool's client connection against a small server inside one process, both on the same
// io_context and so on one thread. Each network case builds a new io_context, a TestServer that
// listens from its construction, and a TlsPoolContext from PoolTls settings. connect() then drives
// both ends until a line or a failure arrives and returns what happened as an Outcome for the test
// to compare. The last test opens no connection and checks only what TlsPoolContext::make says of
// CA files.
enum class ServerKind { tls, plain, silent };

// Accepts one connection; over TLS, after the handshake, answers the first
// line "x" with "hello x".
class TestServer {
public:
    // Port 0 lets the kernel choose a free port, and the acceptor listens before the constructor
    // returns, so a client may connect before io runs. The handlers keep a bare this: the object
    // must not move, and must live as long as io is running them. A null identity leaves the TLS
    // context without a certificate.
    TestServer(boost::asio::io_context& io, const Identity* identity, ServerKind kind = ServerKind::tls,
               int max_version = 0)
        : kind_(kind), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), held_(io) {
        if (identity != nullptr) {
            SSL_CTX* native = context_.native_handle();
            SSL_CTX_use_certificate(native, identity->cert.get());
            SSL_CTX_use_PrivateKey(native, identity->key.get());
            // Zero leaves the context's own upper version limit in place.
            if (max_version != 0) SSL_CTX_set_max_proto_version(native, max_version);
            SSL_CTX_set_tlsext_servername_callback(native, &TestServer::on_server_name);
            // The callback is a plain C function pointer, so the object it has to write to travels
            // as this argument.
            SSL_CTX_set_tlsext_servername_arg(native, this);
        }
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;
            if (kind_ != ServerKind::tls) {
                // Kept in a member because a socket that went out of scope would close, and the
                // silent case would end in a disconnect instead of the deadline.
                held_ = std::move(socket);
                // Written without waiting for the client's first bytes, so the client reads text
                // where it expects a TLS record. The blocking call keeps the temporary string
                // alive until the bytes are handed over.
                if (kind_ == ServerKind::plain) boost::asio::write(held_, boost::asio::buffer(std::string("hello\n")));
                return;
            }
            // The stream takes over the accepted socket, so it can only be built here. It takes
            // its certificate and callback from context_, which the constructor has set up by
            // then.
            stream_.emplace(std::move(socket), context_);
            stream_->async_handshake(ssl::stream_base::server, [this](const boost::system::error_code& error) {
                // A client that breaks off during the handshake, as when it refuses the
                // certificate, ends the exchange here.
                if (error) return;
                boost::asio::async_read_until(
                    *stream_, input_, '\n', [this](const boost::system::error_code& read_error, size_t length) {
                        if (read_error) return;
                        const auto begin = boost::asio::buffers_begin(input_.data());
                        // length counts up to and including the newline, while input_ may hold
                        // bytes beyond it. "ping\n" gives length 5 and the answer "hello ping\n".
                        // The answer is a member because async_write does not copy its buffer.
                        answer_ = "hello " + std::string(begin, begin + static_cast<std::ptrdiff_t>(length));
                        boost::asio::async_write(*stream_, boost::asio::buffer(answer_),
                                                 [](const boost::system::error_code&, size_t) {});
                    });
            });
        });
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The name the client sent in SNI, if any.
    const std::optional<std::string>& server_name() const { return server_name_; }

private:
    // OpenSSL calls this during the handshake. A client that sends no name leaves server_name_
    // empty, and the handshake goes on either way. The assignment copies the name, which belongs
    // to the connection.
    static int on_server_name(SSL* connection, int*, void* self) {
        if (const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name))
            static_cast<TestServer*>(self)->server_name_ = name;
        return SSL_TLSEXT_ERR_OK;
    }

    ServerKind kind_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_;
    tcp::socket held_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    boost::asio::streambuf input_;
    std::string answer_;
    std::optional<std::string> server_name_;
};

// Settings made by value: brace-initialised in the table below, g++ 12 at
// -O3 takes the strings for uninitialised.
PoolTls trusting(const std::string& ca_file) {
    PoolTls settings;
    settings.ca_file = ca_file;
    return settings;
}
// Takes both settings so that a row can ask for a pin and insecure together and show which one
// decides.
PoolTls pinned(const std::optional<CertificateFingerprint>& pin, bool insecure) {
    PoolTls settings;
    settings.pin = pin;
    settings.insecure = insecure;
    return settings;
}
PoolTls insecure() {
    PoolTls settings;
    settings.insecure = true;
    return settings;
}

// If neither callback comes in time, every field keeps its default. Such a run fails both kinds of
// row: connected is false, and the empty closed holds no refusal text.
struct Outcome {
    bool connected = false;
    std::string tls_version;
    std::string line;    // the server's answer
    std::string closed;  // the reason, when it failed
};

// Needs an io_context that has not been stopped: the callbacks end the run with io.stop(), and a
// stopped context would make run_for return at once. The callbacks refer to locals of this
// function, so the connection must not outlive it.
Outcome connect(boost::asio::io_context& io, const TestServer& server, const std::string& host,
                TlsPoolContext& tls, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Outcome outcome;
    // The callbacks are built before the connection they use exists. They reach it through this
    // pointer, which has to be set before open().
    LineConnection* self = nullptr;
    LineConnection connection(io, {[&] {
                                       outcome.connected = true;
                                       outcome.tls_version = self->tls_version();
                                       self->send("ping\n");
                                   },
                                   [&](std::string_view line) {
                                       // Copies the text out of the view before the connection is
                                       // closed.
                                       outcome.line = line;
                                       self->close();
                                       io.stop();
                                   },
                                   [&](const std::string& reason, bool) {
                                       outcome.closed = reason;
                                       io.stop();
                                   }});
    self = &connection;
    connection.open(host, server.port(), timeout, &tls);
    // Longer than the default timeout of 10 s, so the connection's own deadline can report its
    // reason before the run is cut off.
    io.run_for(std::chrono::seconds(20));
    // After an answer this is the second close of the same connection; when the run simply timed
    // out it is the first.
    connection.close();
    return outcome;
}

// The SHA-256 digest of the certificate's DER encoding, as text. X509_digest writes 32 bytes, so
// CertificateFingerprint must have room for them.
std::string fingerprint_hex(X509* cert) {
    CertificateFingerprint digest{};
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest.data(), &length);
    return fingerprint_text(digest);
}

class PoolTlsConnection : public ::testing::Test {
protected:
    // The test's name in the path keeps tests of this fixture apart. Removing the directory first
    // clears what an interrupted run with the same name may have left.
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("orvandelix_tls_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string write_file(const std::string& name, const std::string& text) {
        const std::filesystem::path path = directory_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::shared_ptr<TlsPoolContext> context(const PoolTls& settings) {
        std::string error;
        std::shared_ptr<TlsPoolContext> made = TlsPoolContext::make(settings, &error);
        // A failed make is reported with its error text but does not stop the test here, since
        // ASSERT_TRUE cannot be used in a function that returns a value. The caller receives the
        // null pointer.
        EXPECT_TRUE(made) << error;
        return made;
    }

    std::filesystem::path directory_;
};

TEST_F(PoolTlsConnection, CertificatesAcceptedAndRefused) {
    const Identity ca = make_identity({"orvandelix test CA", "", -3600, 24 * 3600, true});
    const Identity good = make_identity({"pool good", "DNS:localhost,IP:127.0.0.1"}, &ca);
    const Identity name_only = make_identity({"pool name only", "DNS:localhost"}, &ca);
    const Identity other_host = make_identity({"pool other", "DNS:pool.other.example,IP:10.1.2.3"}, &ca);
    // The two numbers are seconds from now: valid from 172800 s ago until 86400 s ago, so it ran
    // out a day ago. Its issuer and names are right, which leaves the date as the one ground for
    // refusal.
    const Identity expired = make_identity({"pool expired", "DNS:localhost,IP:127.0.0.1", -2 * 86400, -86400}, &ca);
    const Identity self_signed = make_identity({"pool self-signed", "DNS:localhost,IP:127.0.0.1"});
    // Expired, for another host, of no known issuer: only a pin takes it.
    const Identity stray = make_identity({"pool stray", "DNS:stray.example", -2 * 86400, -86400});
    const std::string ca_file = write_file("ca.pem", testing::pem_of(ca.cert.get()));
    const std::string self_file = write_file("self.pem", testing::pem_of(self_signed.cert.get()));
    std::string error;
    const CertificateFingerprint stray_pin = *parse_fingerprint(fingerprint_hex(stray.cert.get()), &error);
    const CertificateFingerprint good_pin = *parse_fingerprint(fingerprint_hex(good.cert.get()), &error);
    // As the refusal shows it: the digits to compare with the pin.
    std::string good_hex = fingerprint_hex(good.cert.get());
    // The text form separates bytes with colons and the refusal is expected without them, so 32
    // bytes become 64 digits in a row. The table keeps a pointer into this string, so it must not
    // change afterwards.
    good_hex.erase(std::remove(good_hex.begin(), good_hex.end(), ':'), good_hex.end());

    // Rows refer to the identities above instead of copying them. An empty refusal selects the
    // accepted branch below, where in_reason is not read; in a refused row server_name is not
    // compared.
    const struct {
        const char* what;
        const Identity& server;
        const char* host;
        PoolTls settings;
        const char* refusal;        // "" when accepted
        // An empty text is found in any string, so it asks nothing more of the reason.
        const char* in_reason;      // also in the reason
        std::optional<std::string> server_name;  // the SNI the server saw, when accepted
    } cases[] = {
        {"a name the certificate has, its CA given", good, "localhost", trusting(ca_file), "", "", "localhost"},
        {"an address the certificate has: no SNI", good, "127.0.0.1", trusting(ca_file), "", "", std::nullopt},
        {"an address only among the DNS names", name_only, "127.0.0.1", trusting(ca_file), "wrong host",
         "not for 127.0.0.1", {}},
        {"a certificate for another host", other_host, "localhost", trusting(ca_file), "wrong host",
         "CN=pool other", {}},
        {"an expired certificate", expired, "localhost", trusting(ca_file), "certificate expired",
         "CN=pool expired", {}},
        {"a CA not in the system's store", good, "localhost", trusting(""), "unknown issuer",
         "issued by 'CN=orvandelix test CA'", {}},
        {"a self-signed certificate, not given", self_signed, "localhost", trusting(""), "unknown issuer",
         "CN=pool self-signed", {}},
        {"a self-signed certificate given as the CA", self_signed, "localhost", trusting(self_file), "", "",
         "localhost"},
        {"a pin: issuer, name and dates do not matter", stray, "127.0.0.1", pinned(stray_pin, false), "", "",
         std::nullopt},
        {"a pin of another certificate", good, "localhost", pinned(stray_pin, false), "fingerprint mismatch",
         good_hex.c_str(), {}},
        {"a pin wins over --insecure-tls", stray, "localhost", pinned(good_pin, true), "fingerprint mismatch", "", {}},
        {"--insecure-tls takes anything", stray, "localhost", insecure(), "", "", "localhost"},
    };
    for (const auto& c : cases) {
        // New for each row: the server accepts a single connection, and the io_context stays
        // stopped after connect(). Declared before the server, it is also destroyed after the
        // server's sockets.
        boost::asio::io_context io;
        const TestServer server(io, &c.server);
        const std::shared_ptr<TlsPoolContext> tls = context(c.settings);
        ASSERT_TRUE(tls) << c.what;
        const Outcome outcome = connect(io, server, c.host, *tls);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(outcome.connected) << c.what << ": " << outcome.closed;
            EXPECT_EQ(outcome.line, "hello ping") << c.what;
            // Searching backwards from position 0 can match only at the start, so "TLSv1.3" gives
            // 0 and a text with the prefix further on gives npos.
            EXPECT_EQ(outcome.tls_version.rfind("TLSv1.", 0), 0u) << c.what << ": " << outcome.tls_version;
            // Compares presence as well as text: for an address the client must have sent no name
            // at all, since SNI carries host names only.
            EXPECT_EQ(server.server_name(), c.server_name) << c.what;
        } else {
            EXPECT_FALSE(outcome.connected) << c.what;
            EXPECT_NE(outcome.closed.find(c.refusal), std::string::npos) << c.what << ": " << outcome.closed;
            EXPECT_NE(outcome.closed.find(c.in_reason), std::string::npos) << c.what << ": " << outcome.closed;
        }
    }
}

TEST_F(PoolTlsConnection, CertificateTextReachesTheReasonEscaped) {
    // The name holds a terminal escape sequence, a line feed and bytes outside ASCII. The literal
    // is split before "evil" because its e is a hex digit and would be read as part of the escape
    // before it.
    const Identity hostile =
        make_identity({"pool\x1b[2J\n\xe2\x80\xae" "evil", "DNS:localhost", -2 * 86400, -86400});
    boost::asio::io_context io;
    const TestServer server(io, &hostile);
    const std::shared_ptr<TlsPoolContext> tls = context(trusting(""));
    const Outcome outcome = connect(io, server, "localhost", *tls);
    // The certificate is expired as well as of unknown issuer; the issuer is the reason expected.
    EXPECT_NE(outcome.closed.find("unknown issuer"), std::string::npos) << outcome.closed;
    // The readable end of the name must survive, so dropping the whole name would not pass.
    EXPECT_NE(outcome.closed.find("evil"), std::string::npos) << outcome.closed;
    // Printable ASCII only. A byte such as 0xe2 fails whether char is signed, where it is -30, or
    // unsigned, where it is 226; the message prints it as 226.
    for (const char c : outcome.closed)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in "
                                             << outcome.closed;
}

TEST_F(PoolTlsConnection, HandshakesThatCannotHappen) {
    const Identity ca = make_identity({"orvandelix test CA", "", -3600, 24 * 3600, true});
    const Identity good = make_identity({"pool good", "DNS:localhost,IP:127.0.0.1"}, &ca);
    const std::string ca_file = write_file("ca.pem", testing::pem_of(ca.cert.get()));
    // Each reason must stand at the start of the text the user reads, not just somewhere in it.
    const struct {
        const char* what;
        ServerKind kind;
        int max_version;
        const char* reason;
    } cases[] = {
        {"a server that stops at TLS 1.1", ServerKind::tls, TLS1_1_VERSION, "TLS"},
        {"a plain-text server", ServerKind::plain, 0, "TLS"},
        {"a server that never answers the handshake", ServerKind::silent, 0, "no TLS handshake within 300 ms"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        const TestServer server(io, &good, c.kind, c.max_version);
        const std::shared_ptr<TlsPoolContext> tls = context(trusting(ca_file));
        // The short deadline applies to all three rows, but only the silent server is expected to
        // run into it. The number in that row's reason must match this one.
        const Outcome outcome = connect(io, server, "localhost", *tls, std::chrono::milliseconds(300));
        EXPECT_FALSE(outcome.connected) << c.what;
        EXPECT_EQ(outcome.closed.rfind(c.reason, 0), 0u) << c.what << ": " << outcome.closed;
        // The reason has to stay on one line, whatever text the TLS library or the server
        // supplied.
        EXPECT_EQ(outcome.closed.find('\n'), std::string::npos) << c.what;
    }
}

// Covers both ways a file can be useless: it cannot be read as a file, or its contents are wrong.
// One good certificate does not make up for a damaged one after it, while a leaf beside the CA is
// accepted.
TEST_F(PoolTlsConnection, CaFilesCheckedAtStart) {
    const Identity ca = make_identity({"orvandelix test CA", "", -3600, 24 * 3600, true});
    const Identity leaf = make_identity({"pool", "DNS:localhost"}, &ca);
    const std::string ca_pem = testing::pem_of(ca.cert.get());
    std::filesystem::create_directories(directory_ / "a_directory");
    const struct {
        const char* what;
        std::string path;
        const char* error;  // "" when taken
    } cases[] = {
        {"missing", (directory_ / "absent.pem").string(), "cannot read --pool-ca"},
        {"a directory", (directory_ / "a_directory").string(), "not a regular file"},
        {"empty", write_file("empty.pem", ""), "holds no certificate"},
        {"text of no certificate", write_file("text.pem", "not a certificate\n"), "holds no certificate"},
        {"a damaged certificate",
         write_file("damaged.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         "does not parse"},
        {"a good certificate, then a damaged one",
         write_file("then_damaged.pem", ca_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         "does not parse"},
        {"one CA", write_file("ca.pem", ca_pem), ""},
        {"a CA and a leaf", write_file("two.pem", ca_pem + testing::pem_of(leaf.cert.get())), ""},
    };
    for (const auto& c : cases) {
        std::string error;
        // The values go by position: CA file, no pin, not insecure. A change in the order of
        // PoolTls's fields has to be followed here.
        const std::shared_ptr<TlsPoolContext> made = TlsPoolContext::make({c.path, {}, false}, &error);
        if (*c.error == '\0') {
            EXPECT_TRUE(made) << c.what << ": " << error;
            continue;
        }
        EXPECT_FALSE(made) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // The error must also name the path, so the user can tell which file was refused.
        EXPECT_NE(error.find(c.path), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace orvtool::mine
