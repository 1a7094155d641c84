#include "json_rpc.h"

namespace orvtool::mine {

using nlohmann::json;

ParsedLine refused(std::string why) {
    ParsedLine out;
    out.error = std::move(why);
    return out;
}

std::optional<json> read_rpc_object(std::string_view line, std::string* why) {
    if (line.size() > MAX_LINE_BYTES) {
        *why = "a line of " + std::to_string(line.size()) + " bytes, over the limit of " +
               std::to_string(MAX_LINE_BYTES);
        return std::nullopt;
    }
    json message = json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded()) *why = "not valid JSON";
    else if (!message.is_object()) *why = "not a JSON-RPC object";
    else if (message.contains("method") && !message["method"].is_string()) *why = "the method must be a string";
    else return message;
    return std::nullopt;
}

std::string rpc_error_message(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_array() && error.size() >= 2 && error[1].is_string()) return error[1].get<std::string>();
    if (error.is_object() && error.contains("message") && error["message"].is_string())
        return error["message"].get<std::string>();
    return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string rpc_line(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace orvtool::mine
