// `orvandelix mine` against TLS test pools with certificates made here:
// shares in both dialects over the real library on epoch 0, and over the
// recording stand-in (no job mined) what is accepted and what refused, and
// why, the warning of --insecure-tls, the move past a refused pool, and the
// TLS options refused at start.
#include <gtest/gtest.h>

#include <algorithm>

#include "mine_run.h"
#include "support/temp_dir.h"
#include "test_certs.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

TestPoolTls identity(const IssuedCertificate& cert) { return {cert.cert_path, cert.key_path, "", ""}; }

TestPoolOptions tls_pool(PoolDialect dialect, const IssuedCertificate& cert, double difficulty = kDifficulty14) {
    return {dialect, "", difficulty, true, identity(cert)};
}

// The pool's URL with another host in it (the port is the pool's).
std::string url_with_host(const TestPool& pool, const std::string& host) {
    const std::string url = pool.url();
    const size_t at = url.find("127.0.0.1");
    return url.substr(0, at) + host + url.substr(at + std::string("127.0.0.1").size());
}

std::string label(const TestPool& pool) { return "127.0.0.1:" + std::to_string(pool.port()); }

// head then tail, appended: g++ 12 at -O3 warns of an overlap on the
// literal + string form.
std::string joined(const char* head, const std::string& tail) {
    std::string text = head;
    text += tail;
    return text;
}

// "ab:cd:..." in upper case: the form certificate viewers show.
std::string with_colons(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty()) out += ':';
        out += static_cast<char>(std::toupper(hex[i]));
        out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
}

// The certificates every group uses: the CA's server certificate for
// 127.0.0.1 and localhost, one for another name only, an expired one, and a
// self-signed one for another name that expired too (only a pin takes it).
struct Certificates {
    TestCertificates made;
    IssuedCertificate good = made.signed_by_ca("good");
    IssuedCertificate elsewhere = made.signed_by_ca("elsewhere", spec_of({"DNS:pool.elsewhere.test"}, false));
    IssuedCertificate expired = made.signed_by_ca("expired", spec_of({"IP:127.0.0.1", "DNS:localhost"}, true));
    IssuedCertificate own = made.self_signed("own");
    IssuedCertificate stray = made.self_signed("stray", spec_of({"DNS:pool.elsewhere.test"}, true));

    static CertificateSpec spec_of(std::vector<std::string> names, bool expired) {
        CertificateSpec wanted;
        wanted.alt_names = std::move(names);
        if (expired) {
            wanted.not_before = -10L * 24 * 3600;
            wanted.not_after = -24L * 3600;
        }
        return wanted;
    }
};

// ---- shares over TLS (the real library, epoch 0) ---------------------------

TEST(MineTls, ValidSharesOverTlsInBothDialects) {
    struct Case {
        const char* name;
        PoolDialect dialect;
        const char* host;                        // in the URL
        std::optional<std::string> server_name;  // the SNI the pool must see
    };
    const Case cases[] = {
        {"stratum by IP", PoolDialect::ethereum_stratum, "127.0.0.1", std::nullopt},
        {"stratum by name", PoolDialect::ethereum_stratum, "localhost", "localhost"},
        {"older dialect by IP", PoolDialect::eth_proxy, "127.0.0.1", std::nullopt},
        {"older dialect by name", PoolDialect::eth_proxy, "localhost", "localhost"},
    };
    Certificates certs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPool pool(tls_pool(c.dialect, certs.good));
        pool.send_job(job_of("t1", true));
        RunningTool tool(mine_args_for({url_with_host(pool, c.host)}, {"--pool-ca", certs.made.ca_path()}),
                         epoch0_env());
        ASSERT_TRUE(logged_in(pool, tool));
        ASSERT_TRUE(wait_for_shares(pool, tool, 3, kShareWait)) << output_of(tool);
        const RunResult r = interrupt(tool);
        ASSERT_TRUE(pool.wait_for_no_client(kShareWait));
        for (const ReceivedShare& s : pool.shares()) {
            EXPECT_TRUE(s.valid) << "nonce " << std::hex << s.nonce;
            EXPECT_TRUE(s.accepted) << "nonce " << std::hex << s.nonce;
        }
        const std::vector<TlsHandshake> handshakes = pool.tls_handshakes();
        ASSERT_EQ(handshakes.size(), 1u) << r.err;
        EXPECT_TRUE(handshakes[0].completed) << handshakes[0].failure;
        EXPECT_EQ(handshakes[0].server_name, c.server_name);
        EXPECT_EQ(r.err.find("TLS"), std::string::npos) << r.err;
    }
}

// ---- what is trusted (the recording stand-in: login only) ------------------

// A refused certificate: one line naming why, as a failed attempt to
// connect, not one line sent to the pool (not even over a handshake that
// completed, as a pin is compared after it), and the server name sent only
// for a name.
TEST(MineTlsVerification, ARefusedCertificateIsOneLineNamingWhy) {
    Certificates certs;
    const std::string ca = certs.made.ca_path();
    struct Case {
        const char* name;
        const IssuedCertificate& served;
        const char* host;
        std::vector<std::string> trust;  // the TLS options given
        const char* reason;
        std::optional<std::string> server_name;
    };
    const Case cases[] = {
        {"IP not in the certificate", certs.elsewhere, "127.0.0.1", {"--pool-ca", ca}, "wrong host", std::nullopt},
        {"name not in the certificate", certs.elsewhere, "localhost", {"--pool-ca", ca}, "wrong host", "localhost"},
        {"expired", certs.expired, "127.0.0.1", {"--pool-ca", ca}, "certificate expired", std::nullopt},
        {"the CA not trusted", certs.good, "127.0.0.1", {}, "unknown issuer", std::nullopt},
        {"self-signed, not trusted", certs.own, "localhost", {}, "unknown issuer", "localhost"},
        {"self-signed, another CA trusted", certs.own, "127.0.0.1", {"--pool-ca", ca}, "unknown issuer",
         std::nullopt},
        {"another certificate pinned", certs.good, "127.0.0.1", {"--pool-fingerprint", certs.own.fingerprint},
         "fingerprint mismatch", std::nullopt},
    };
    const orv::testing::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPool pool(tls_pool(PoolDialect::ethereum_stratum, c.served, 1.0));
        std::vector<std::string> extra = c.trust;
        extra.insert(extra.end(), {"--lib", ORVANDELIX_RECORDING_LIBRARY});
        RunningTool tool(mine_args_for({url_with_host(pool, c.host)}, extra), recording_env(home.path()));
        ASSERT_TRUE(tool.wait_for_err(c.reason, kShareWait)) << output_of(tool);
        const RunResult r = interrupt(tool);
        // The first attempt's line: a failed connect, the reason once.
        const std::vector<std::string> lines = r.err_lines();
        const auto refusal = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(c.reason) != std::string::npos;
        });
        ASSERT_NE(refusal, lines.end());
        EXPECT_NE(refusal->find("connecting to "), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find(" failed: "), std::string::npos) << *refusal;
        EXPECT_EQ(count_lines(*refusal, c.reason), 1u) << *refusal;
        EXPECT_EQ(r.out.find("connected to "), std::string::npos) << r.out;
        EXPECT_TRUE(pool.received_lines().empty());
        const bool pinned = c.trust.size() == 2 && c.trust[0] == "--pool-fingerprint";
        const std::vector<TlsHandshake> handshakes = pool.tls_handshakes();
        ASSERT_FALSE(handshakes.empty());
        for (const TlsHandshake& h : handshakes) {
            EXPECT_EQ(h.completed, pinned) << h.failure;
            EXPECT_EQ(h.server_name, c.server_name);
        }
        if (!pinned) {
            EXPECT_EQ(pool.connections(), 0);
        }
    }
}

TEST(MineTlsVerification, TrustedCertificatesAndPinsLogIn) {
    Certificates certs;
    const std::string ca = certs.made.ca_path();
    struct Case {
        const char* name;
        const IssuedCertificate& served;
        const char* host;
        std::vector<std::string> before;  // TLS options before the --pool
        std::vector<std::string> after;   // and after it
    };
    const Case cases[] = {
        {"the CA trusted for this pool", certs.good, "127.0.0.1", {}, {"--pool-ca", ca}},
        {"the CA trusted for all pools", certs.good, "localhost", {"--pool-ca", ca}, {}},
        {"self-signed, itself trusted", certs.own, "127.0.0.1", {}, {"--pool-ca", certs.own.cert_path}},
        // A pin takes its certificate whatever its issuer, name and dates.
        {"pinned, self-signed, another name, expired", certs.stray, "127.0.0.1", {},
         {"--pool-fingerprint", certs.stray.fingerprint}},
        {"pinned with colons, upper case", certs.stray, "localhost", {},
         {"--pool-fingerprint", with_colons(certs.stray.fingerprint)}},
    };
    const orv::testing::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPool pool(tls_pool(PoolDialect::ethereum_stratum, c.served, 1.0));
        std::vector<std::string> args = mine_args_for({url_with_host(pool, c.host)}, c.after);
        args.insert(args.begin() + 1, c.before.begin(), c.before.end());
        args.insert(args.end(), {"--lib", ORVANDELIX_RECORDING_LIBRARY});
        RunningTool tool(args, recording_env(home.path()));
        ASSERT_TRUE(logged_in(pool, tool));
        const RunResult r = interrupt(tool);
        EXPECT_EQ(r.err.find("TLS"), std::string::npos) << r.err;
        const std::vector<TlsHandshake> handshakes = pool.tls_handshakes();
        ASSERT_EQ(handshakes.size(), 1u);
        EXPECT_TRUE(handshakes[0].completed) << handshakes[0].failure;
    }
}

// Unverified on request only, and said at every connection, not once a run.
TEST(MineTlsVerification, InsecureTlsConnectsAndWarnsAtEachConnection) {
    Certificates certs;
    TestPool pool(tls_pool(PoolDialect::ethereum_stratum, certs.stray, 1.0));
    const orv::testing::TempDir home;
    RunningTool tool(mine_args(pool, {"--insecure-tls", "--lib", ORVANDELIX_RECORDING_LIBRARY}),
                     recording_env(home.path()));
    ASSERT_TRUE(logged_in(pool, tool));
    pool.drop_connection();
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (pool.connections() < 2 && std::chrono::steady_clock::now() < deadline)
        tool.wait_for_out("\x01", seconds(1));
    ASSERT_TRUE(logged_in(pool, tool));
    ASSERT_TRUE(tool.wait_for_err("insecure-tls", kShareWait));
    const RunResult r = interrupt(tool);
    ASSERT_EQ(pool.connections(), 2);
    size_t warnings = 0;
    for (const std::string& line : r.err_lines()) {
        if (line.find("insecure-tls") == std::string::npos) continue;
        ++warnings;
        EXPECT_NE(line.find("not verified"), std::string::npos) << line;
        EXPECT_NE(line.find(label(pool)), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 2u) << r.err;
}

// A refused certificate is a failed attempt: after the attempts a pool
// gets, the next pool, whose certificate is good.
TEST(MineTlsVerification, FailoverFromARefusedCertificateToAGoodOne) {
    Certificates certs;
    TestPool refused(tls_pool(PoolDialect::ethereum_stratum, certs.expired, 1.0));
    TestPool good(tls_pool(PoolDialect::ethereum_stratum, certs.good, 1.0));
    std::vector<std::string> args =
        mine_args_for({refused.url(), good.url()}, {"--json", "--lib", ORVANDELIX_RECORDING_LIBRARY});
    args.insert(args.begin() + 1, {"--pool-ca", certs.made.ca_path()});
    const orv::testing::TempDir home;
    RunningTool tool(args, recording_env(home.path()));
    ASSERT_TRUE(logged_in(good, tool));
    const RunResult r = interrupt(tool);
    EXPECT_EQ(refused.connections(), 0);
    const size_t attempts = refused.tls_handshakes().size();
    EXPECT_GE(attempts, 1u);
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const std::vector<nlohmann::json> failures = events_of(lines, "connect_failed");
    ASSERT_EQ(failures.size(), attempts) << r.out;
    for (const nlohmann::json& f : failures) {
        EXPECT_EQ(f["pool"], label(refused));
        EXPECT_NE(f.dump().find("certificate expired"), std::string::npos) << f;
    }
    EXPECT_EQ(failures.back()["next_pool"], label(good)) << r.out;
    const std::vector<nlohmann::json> connected = events_of(lines, "connected");
    ASSERT_EQ(connected.size(), 1u) << r.out;
    EXPECT_EQ(connected[0]["pool"], label(good));
}

// ---- refused at start --------------------------------------------------------

TEST(MineTlsArguments, UnusableTlsOptionsEndTheRunAtStartInOneLine) {
    Certificates certs;
    const std::string not_pem = certs.made.write_file("not.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                                                 "-----END CERTIFICATE-----\n");
    const std::string no_cert = certs.made.write_file("empty.pem", "just text\n");
    const std::string missing = certs.made.dir() + "/missing.pem";
    TestPool tls(tls_pool(PoolDialect::ethereum_stratum, certs.good, 1.0));
    TestPool plain({PoolDialect::ethereum_stratum, "", 1.0, true});
    struct Case {
        const char* name;
        const TestPool& pool;
        std::vector<std::string> options;  // after the --pool
        const char* said;                  // in the one line
    };
    const Case cases[] = {
        {"--pool-ca missing", tls, {"--pool-ca", missing}, "missing.pem"},
        {"--pool-ca not PEM", tls, {"--pool-ca", not_pem}, "not.pem"},
        {"--pool-ca without a certificate", tls, {"--pool-ca", no_cert}, "empty.pem"},
        {"fingerprint one digit short", tls, {"--pool-fingerprint", certs.good.fingerprint.substr(1)}, "64 hex digits"},
        {"fingerprint with a non-hex digit", tls, {"--pool-fingerprint", joined("g", certs.good.fingerprint.substr(1))},
         "64 hex digits"},
        {"fingerprint with a misplaced colon", tls, {"--pool-fingerprint", joined("a:", certs.good.fingerprint.substr(1))},
         "64 hex digits"},
        {"--pool-ca on a tcp pool", plain, {"--pool-ca", certs.made.ca_path()}, "--pool-ca"},
        {"--pool-fingerprint on a tcp pool", plain, {"--pool-fingerprint", certs.good.fingerprint},
         "--pool-fingerprint"},
        {"--insecure-tls with only tcp pools", plain, {"--insecure-tls"}, "--insecure-tls"},
    };
    const orv::testing::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.options;
        extra.insert(extra.end(), {"--lib", ORVANDELIX_RECORDING_LIBRARY});
        const RunResult r = run_tool(mine_args(c.pool, extra), recording_env(home.path()), seconds(60));
        EXPECT_EQ(r.exit_status, 1) << r.err;
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    }
    EXPECT_EQ(tls.tls_handshakes().size(), 0u);
    EXPECT_EQ(plain.connections(), 0);
}

}  // namespace
}  // namespace orvtool::testing
