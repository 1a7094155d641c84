/*
 * Turns one line from the pool into events, and one request into a line. parse_stratum_line reads
 * the JSON object and branches on its members: a method goes to parse_method, which picks the
 * parser for its params, and otherwise an id goes to parse_answer. The result is either a list of
 * events or refused() with a reason. Nothing is kept between calls, so an answer is understood
 * from the shape of its result, not from the request it belongs to.
 */
#include "stratum_messages.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "json_rpc.h"

namespace orvtool::mine {
namespace {

using nlohmann::json;

// For lines that give a single event; parse_answer fills its own list, since a subscription gives
// two.
ParsedLine one(PoolEvent event) {
    ParsedLine out;
    out.events.push_back(std::move(event));
    return out;
}

// Job ids go back to the pool in submits and into our own lines: printable
// ASCII only, and short.
bool valid_job_id(const json& value) {
    // The type is tested first because get_ref throws on any other one.
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) return false;
    // Bytes from 0x80 up fail either way: as a signed char they are negative, as an unsigned one
    // they are above 0x7f. The space is refused too.
    for (const char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

ParsedLine parse_notify(const json& params) {
    // The size is tested before any index, since reading past the end of a const json array is
    // undefined. Values after the fourth are ignored.
    if (params.size() < 4 || !valid_job_id(params[0]) || !params[1].is_string() || !params[2].is_string() ||
        !params[3].is_boolean())
        return refused("mining.notify needs [job id, seed hash, header hash, clean jobs]");
    PoolEvent event;
    event.kind = PoolEventKind::job;
    event.job.id = params[0].get<std::string>();
    const std::optional<Hash256> seed = parse_hash256(params[1].get_ref<const std::string&>());
    const std::optional<Hash256> header = parse_hash256(params[2].get_ref<const std::string&>());
    if (!seed || !header) return refused("mining.notify: the seed and header hashes must be 64 hex digits");
    event.job.seed = *seed;
    event.job.header = *header;
    event.job.clean = params[3].get<bool>();
    return one(std::move(event));
}

ParsedLine parse_set_difficulty(const json& params) {
    if (params.empty() || !params[0].is_number()) return refused("mining.set_difficulty needs [difficulty]");
    const double difficulty = params[0].get<double>();
    // The same condition as in target_of_pool_difficulty, so a difficulty that passes here has a
    // target there.
    if (!(difficulty > 0) || !std::isfinite(difficulty))
        return refused("mining.set_difficulty: the difficulty must be a positive number, got " + params[0].dump());
    PoolEvent event;
    event.kind = PoolEventKind::difficulty;
    event.difficulty = difficulty;
    return one(std::move(event));
}

// Shared by mining.set_extranonce and the subscription's answer. Nothing for a value of the wrong
// type or form: the caller words the refusal.
std::optional<PoolEvent> extranonce_event(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::optional<Extranonce> extranonce = parse_extranonce(value.get_ref<const std::string&>());
    if (!extranonce) return std::nullopt;
    PoolEvent event;
    event.kind = PoolEventKind::extranonce;
    event.extranonce = *extranonce;
    return event;
}

ParsedLine parse_set_extranonce(const json& params) {
    std::optional<PoolEvent> event;
    if (!params.empty()) event = extranonce_event(params[0]);
    if (!event) return refused("mining.set_extranonce needs [extranonce: 0 to 3 bytes in hex]");
    return one(std::move(*event));
}

ParsedLine parse_method(const json& message) {
    const std::string& method = message["method"].get_ref<const std::string&>();
    const bool known =
        method == "mining.notify" || method == "mining.set_difficulty" || method == "mining.set_extranonce";
    // Decided before the params are looked at, so an unknown method gives a notice whatever it
    // carries, and not a refusal.
    if (!known) {
        PoolEvent event;
        event.notice = "the pool's " +
                       std::string(message.contains("id") && !message["id"].is_null() ? "request " : "message ") +
                       method + " is not used by this miner; ignored";
        return one(std::move(event));
    }
    if (!message.contains("params") || !message["params"].is_array()) return refused(method + " needs a params array");
    const json& params = message["params"];
    if (method == "mining.notify") return parse_notify(params);
    if (method == "mining.set_difficulty") return parse_set_difficulty(params);
    // What is left of the known methods. One added to known without its own branch above would be
    // parsed as an extranonce.
    return parse_set_extranonce(params);
}

ParsedLine parse_answer(const json& message) {
    const bool has_result = message.contains("result");
    const bool has_error = message.contains("error");
    if (!has_result && !has_error) return refused("an answer needs a result or an error");
    // The caller has checked that the id is there: operator[] on a const object needs the key to
    // exist.
    const json& id = message["id"];
    const json& result = member_or_null(message, "result");
    const json& error = member_or_null(message, "error");
    if (id.is_null()) {
        // Not tied to a request: a complaint about something we sent.
        PoolEvent event;
        event.notice = "the pool says: " + (error.is_null() ? std::string("(nothing)") : rpc_error_message(error));
        return one(std::move(event));
    }
    // Our ids go out as uint64_t, so a string, a negative number or a fraction cannot be one of
    // them.
    if (!id.is_number_unsigned()) return refused("an answer's id must be a number of ours");

    ParsedLine out;
    PoolEvent answer;
    answer.kind = PoolEventKind::answer;
    answer.answer.id = id.get<uint64_t>();
    if (result.is_array()) {
        // The subscription: [[subscriptions...], "<extranonce>"].
        std::optional<PoolEvent> extranonce;
        if (result.size() >= 2) extranonce = extranonce_event(result[1]);
        if (!extranonce)
            return refused("a subscription's result needs [subscriptions, extranonce of 0 to 3 bytes in hex]");
        // Placed ahead of the answer, so that whoever takes the events in order has the extranonce
        // before learning that the subscription succeeded.
        out.events.push_back(std::move(*extranonce));
        answer.answer.ok = error.is_null();
    } else if (result.is_boolean() || result.is_null()) {
        // Only a plain true without an error counts as success. With result and error both null,
        // ok is false and the message becomes "no reason given".
        answer.answer.ok = result.is_boolean() && result.get<bool>() && error.is_null();
    } else {
        return refused("an answer's result must be true, false, null or a subscription");
    }
    if (!answer.answer.ok) answer.answer.message = error.is_null() ? "no reason given" : rpc_error_message(error);
    out.events.push_back(std::move(answer));
    return out;
}

std::string request(uint64_t id, const char* method, json params) {
    return rpc_line({{"id", id}, {"method", method}, {"params", std::move(params)}});
}

}  // namespace

ParsedLine parse_stratum_line(std::string_view line) {
    std::string why;
    const std::optional<json> read = read_rpc_object(line, &why);
    if (!read) return refused(why);
    const json& message = *read;
    // The method is tested first because a request from the pool carries an id as well and would
    // otherwise be taken for an answer.
    if (message.contains("method")) return parse_method(message);
    if (message.contains("id")) return parse_answer(message);
    return refused("neither a method nor an answer");
}

std::string stratum_subscribe(uint64_t id, const std::string& agent) {
    // Two strings in braces become a JSON array. json makes an object only when every element is a
    // pair that starts with a string, as in request().
    return request(id, "mining.subscribe", {agent, STRATUM_PROTOCOL});
}

std::string stratum_authorize(uint64_t id, const std::string& user, const std::string& password) {
    return request(id, "mining.authorize", {user, password});
}

std::string stratum_extranonce_subscribe(uint64_t id) {
    // Written out because empty braces would give null instead of an empty array.
    return request(id, "mining.extranonce.subscribe", json::array());
}

std::string stratum_submit(uint64_t id, const std::string& user, const std::string& job_id,
                           const std::string& miner_part_hex) {
    return request(id, "mining.submit", {user, job_id, miner_part_hex});
}

}  // namespace orvtool::mine
