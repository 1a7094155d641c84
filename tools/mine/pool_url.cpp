/*
 * Turns a pool address from the command line into a PoolAddress by stripping a known prefix,
 * splitting the rest at its last colon and checking host and port separately. Each check that
 * fails writes one line to error and returns nothing, so a PoolAddress comes back only when every
 * part has passed. The two small functions at the end turn the parsed values back into text for
 * display.
 */
#include "pool_url.h"

#include <array>

namespace orvtool::mine {
namespace {

struct Scheme {
    const char* prefix;
    PoolDialect dialect;
    bool tls;
};

// No prefix here begins another, so at most one entry matches and the order does not matter. The
// match is case-sensitive.
constexpr std::array<Scheme, 6> SCHEMES{{
    {"stratum+tcp://", PoolDialect::ethereum_stratum, false},
    {"stratum1+tcp://", PoolDialect::eth_proxy, false},
    {"stratum+ssl://", PoolDialect::ethereum_stratum, true},
    {"stratum1+ssl://", PoolDialect::eth_proxy, true},
    {"stratum+tls://", PoolDialect::ethereum_stratum, true},
    {"stratum1+tls://", PoolDialect::eth_proxy, true},
}};

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

// error must not be null: it is written without a test on failure, and left untouched on success.
std::optional<PoolAddress> parse_pool_url(const std::string& url, std::string* error) {
    const std::string form =
        "the pool address must be stratum+tcp://host:port or stratum1+tcp://host:port (over TLS: stratum+ssl:// or "
        "stratum1+ssl://)";
    if (url.find('@') != std::string::npos) {
        // Keeps a password out of every line that names the pool.
        *error =
            "the pool address takes no user or password: give them with --user and --password "
            "(or ORVANDELIX_POOL_PASSWORD)";
        return std::nullopt;
    }
    const Scheme* scheme = nullptr;
    for (const Scheme& s : SCHEMES)
        if (url.rfind(s.prefix, 0) == 0) scheme = &s;
    if (scheme == nullptr) {
        const size_t separator = url.find("://");
        *error =
            form + (separator == std::string::npos ? ", got '" + url + "'"
                                                   : ", and '" + url.substr(0, separator) + "://' is not supported");
        return std::nullopt;
    }
    std::string rest = url.substr(std::string(scheme->prefix).size());
    // One trailing slash is tolerated; a longer path stays in the port text and is refused there.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Splitting at the last colon leaves any earlier one in the host, where host_character refuses
    // it, so an IPv6 address does not pass.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        *error = form + ", got '" + url + "'";
        return std::nullopt;
    }
    PoolAddress pool;
    pool.dialect = scheme->dialect;
    pool.tls = scheme->tls;
    pool.host = rest.substr(0, colon);
    for (const char c : pool.host) {
        if (!host_character(c)) {
            *error = form + ": '" + pool.host + "' is not a host name or IPv4 address";
            return std::nullopt;
        }
    }
    unsigned long port = 0;
    for (size_t i = colon + 1; i < rest.size(); ++i) {
        const char c = rest[i];
        // Testing port before the next digit is added stops a long number from overflowing: 655360
        // reaches 65536 after five digits and ends at the sixth. A non-digit takes the same
        // out-of-range value, so one check below covers both. Leading zeros are accepted, 0080
        // giving 80.
        if (c < '0' || c > '9' || port > 65535) {
            port = 65536;
            break;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) {
        *error = form + ": the port must be 1 to 65535, got '" + rest.substr(colon + 1) + "'";
        return std::nullopt;
    }
    // The range check above makes this narrowing lossless.
    pool.port = static_cast<uint16_t>(port);
    return pool;
}

std::string pool_label(const PoolAddress& pool) { return pool.host + ":" + std::to_string(pool.port); }

const char* dialect_name(PoolDialect dialect) {
    switch (dialect) {
        case PoolDialect::ethereum_stratum:
            return "EthereumStratum/1.0.0";
        case PoolDialect::eth_proxy:
            return "eth_submitLogin/eth_getWork";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace orvtool::mine
