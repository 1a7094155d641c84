// The older stratum dialect on the wire (eth_submitLogin, eth_getWork,
// eth_submitWork, eth_submitHashrate): line-delimited JSON-RPC whose work
// is [header, seed, boundary], answered to eth_getWork or pushed with id 0.
// Lines in, the same dialect-free events as EthereumStratum out; our
// requests as lines (newline included). No state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pool_event.h"

namespace orvtool::mine {

// A work line gives a difficulty event (the boundary's, for our reports)
// and then a job whose target is the boundary itself; an answer to one of
// our eth_getWork requests is followed by its answer event.
ParsedLine parse_eth_proxy_line(std::string_view line);

// The pool's difficulty-1 rule read backwards: 0xffff * 2^208 / boundary,
// approximate (for reports only). Zero for an all-zero boundary.
double difficulty_of_boundary(const Hash256& boundary);

std::string eth_proxy_login(uint64_t id, const std::string& user, const std::string& password);
std::string eth_proxy_get_work(uint64_t id);
std::string eth_proxy_submit_work(uint64_t id, uint64_t nonce, const Hash256& header, const Hash256& mix_digest);
// The rate as a 32-byte quantity, as pools of this dialect take it.
std::string eth_proxy_submit_hashrate(uint64_t id, uint64_t hashes_per_second, const Hash256& client_id);

}  // namespace orvtool::mine
