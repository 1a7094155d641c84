// What both stratum dialects share on the wire: a line read as one JSON-RPC
// object within the line limit, a pool's error named, our messages written
// as lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pool_event.h"

namespace orvtool::mine {

// The deepest nesting of arrays and objects taken from a pool, the line's
// own object included: no message of ours needs more than a few levels, and
// copying or printing a value recurses once a level.
constexpr size_t MAX_JSON_DEPTH = 32;

// A line refused, with why.
ParsedLine refused(std::string why);
// The line as a JSON object (whose method, if any, is a string); nullopt with
// *why set for an oversized or too deeply nested line, invalid JSON or
// anything else.
std::optional<nlohmann::json> read_rpc_object(std::string_view line, std::string* why);
// The object's member, or null when it has none; never a copy.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key);
// "[code, message, data]", {"code", "message"} or a bare string: the message;
// anything else as its JSON text.
std::string rpc_error_message(const nlohmann::json& error);
// The message as one line, newline included; invalid UTF-8 replaced.
std::string rpc_line(const nlohmann::json& message);

}  // namespace orvtool::mine
