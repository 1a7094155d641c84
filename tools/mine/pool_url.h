// Pool addresses as the command line gives them: "stratum+tcp://host:port"
// (EthereumStratum/1.0.0) or "stratum1+tcp://host:port" (the older dialect),
// and the same over TLS with "+ssl://" or "+tls://" in place of "+tcp://".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvtool::mine {

enum class PoolDialect {
    ethereum_stratum,  // EthereumStratum/1.0.0
    eth_proxy,         // eth_submitLogin / eth_getWork / eth_submitWork
};

struct PoolAddress {
    PoolDialect dialect = PoolDialect::ethereum_stratum;
    std::string host;
    uint16_t port = 0;
    bool tls = false;
};

// Nothing, with a one-line reason naming the accepted form, for anything
// else (another scheme, no port, credentials in the address, ...).
std::optional<PoolAddress> parse_pool_url(const std::string& url, std::string* error);

// "host:port" for our lines (never more than that, TLS or not).
std::string pool_label(const PoolAddress& pool);

const char* dialect_name(PoolDialect dialect);

}  // namespace orvtool::mine
