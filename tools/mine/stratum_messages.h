// EthereumStratum/1.0.0 on the wire: line-delimited JSON-RPC. Lines in,
// dialect-free events out; our requests formatted as lines (newline
// included). No state: the session decides what to send and when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pool_event.h"

namespace orvtool::mine {

constexpr const char* STRATUM_PROTOCOL = "EthereumStratum/1.0.0";

ParsedLine parse_stratum_line(std::string_view line);

std::string stratum_subscribe(uint64_t id, const std::string& agent);
std::string stratum_authorize(uint64_t id, const std::string& user, const std::string& password);
std::string stratum_extranonce_subscribe(uint64_t id);
std::string stratum_submit(uint64_t id, const std::string& user, const std::string& job_id,
                           const std::string& miner_part_hex);

}  // namespace orvtool::mine
