// Pool addresses as typed on the command line: the six schemes, and what is
// refused with the reason shown to the user.
#include "mine/pool_url.h"

#include <gtest/gtest.h>

#include <string>

namespace orvtool::mine {
namespace {

TEST(PoolUrl, EachSchemeGivesItsDialectAndTransport) {
    const struct {
        const char* url;
        PoolDialect dialect;
        bool tls;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"stratum+tcp://pool.example.org:4444", PoolDialect::ethereum_stratum, false, "pool.example.org", 4444},
        {"stratum1+tcp://10.0.0.1:8008/", PoolDialect::eth_proxy, false, "10.0.0.1", 8008},
        {"stratum+ssl://pool.example.org:5555", PoolDialect::ethereum_stratum, true, "pool.example.org", 5555},
        {"stratum1+ssl://pool.example.org:65535", PoolDialect::eth_proxy, true, "pool.example.org", 65535},
        {"stratum+tls://127.0.0.1:1", PoolDialect::ethereum_stratum, true, "127.0.0.1", 1},
        {"stratum1+tls://my_pool-2.example:443/", PoolDialect::eth_proxy, true, "my_pool-2.example", 443},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<PoolAddress> pool = parse_pool_url(c.url, &error);
        ASSERT_TRUE(pool) << c.url << ": " << error;
        EXPECT_EQ(pool->dialect, c.dialect) << c.url;
        EXPECT_EQ(pool->tls, c.tls) << c.url;
        EXPECT_EQ(pool->host, c.host) << c.url;
        EXPECT_EQ(pool->port, c.port) << c.url;
        // The label never tells the scheme: lines and the API name host:port.
        EXPECT_EQ(pool_label(*pool), std::string(c.host) + ":" + std::to_string(c.port)) << c.url;
    }
}

TEST(PoolUrl, RefusalsSayWhy) {
    const struct {
        const char* url;
        const char* reason;  // a part of the one-line error
    } cases[] = {
        {"stratum+ssl://user:secret@pool.example.org:5555", "takes no user or password"},
        {"stratum+wss://pool.example.org:5555", "'stratum+wss://' is not supported"},
        {"ssl://pool.example.org:5555", "'ssl://' is not supported"},
        {"STRATUM+SSL://pool.example.org:5555", "is not supported"},
        {"pool.example.org:5555", "got 'pool.example.org:5555'"},
        {"stratum+ssl://pool.example.org", "got 'stratum+ssl://pool.example.org'"},
        {"stratum+tls://:5555", "got 'stratum+tls://:5555'"},
        {"stratum+ssl://pool.example.org:0", "the port must be 1 to 65535, got '0'"},
        {"stratum1+ssl://pool.example.org:65536", "the port must be 1 to 65535, got '65536'"},
        {"stratum+ssl://pool.example.org:44a", "the port must be 1 to 65535"},
        {"stratum+ssl://[::1]:5555", "is not a host name or IPv4 address"},
        {"stratum+tcp://pool example:5555", "is not a host name or IPv4 address"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_pool_url(c.url, &error)) << c.url;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.url << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.url;
    }
    // The password never reaches the message.
    std::string error;
    parse_pool_url("stratum+ssl://user:secret@pool.example.org:5555", &error);
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvtool::mine
