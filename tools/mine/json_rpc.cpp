#include "json_rpc.h"

namespace orvtool::mine {

using nlohmann::json;

namespace {

// Counted on the text, before any tree is built (building one is safe, but
// copying or printing it recurses once a level). Brackets inside strings
// are text; a backslash there escapes the next character, so \" ends no
// string and \\ is one backslash.
bool nested_deeper_than(std::string_view line, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;  // unbalanced closers are the parser's to refuse
        }
    }
    return false;
}

}  // namespace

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
    if (nested_deeper_than(line, MAX_JSON_DEPTH)) {
        *why = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return std::nullopt;
    }
    json message = json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded()) *why = "not valid JSON";
    else if (!message.is_object()) *why = "not a JSON-RPC object";
    else if (message.contains("method") && !message["method"].is_string()) *why = "the method must be a string";
    else return message;
    return std::nullopt;
}

const json& member_or_null(const json& object, const char* key) {
    static const json null;
    const auto found = object.find(key);
    return found != object.end() ? *found : null;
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
