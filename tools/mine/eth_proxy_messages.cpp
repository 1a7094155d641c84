/*
 * Turns one line from the pool into events or a refusal, and our requests into lines.
 * parse_eth_proxy_line sorts a message by its method, then its id, then the type of its result;
 * array results go through parse_work, which gives a difficulty and a job. The request builders
 * share request_message and rpc_line. The caller picks the request ids and gets them back in the
 * answer events to match the two.
 */
#include "eth_proxy_messages.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "json_rpc.h"

namespace orvtool::mine {
namespace {

using nlohmann::json;

// Pools write the boundary with or without its leading zeros.
std::optional<Hash256> parse_boundary(std::string_view text) {
    // The prefix goes first, so that the limit of 64 counts digits only; that limit also keeps 64
    // - size from wrapping. "0xfff" becomes 61 zeros and then fff.
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") text.remove_prefix(2);
    if (text.empty() || text.size() > 64) return std::nullopt;
    return parse_hash256(std::string(64 - text.size(), '0') + std::string(text));
}

bool is_zero(const Hash256& hash) {
    for (const uint8_t byte : hash.bytes)
        if (byte != 0) return false;
    return true;
}

// [header, seed, boundary, ...]: a difficulty event, then the job.
ParsedLine parse_work(const json& work) {
    // The size is tested first because indexing a const json array past its end is undefined.
    // Further elements are allowed and ignored.
    if (work.size() < 3 || !work[0].is_string() || !work[1].is_string() || !work[2].is_string())
        return refused("work needs [header hash, seed hash, boundary]");
    const std::optional<Hash256> header = parse_hash256(work[0].get_ref<const std::string&>());
    const std::optional<Hash256> seed = parse_hash256(work[1].get_ref<const std::string&>());
    if (!header || !seed) return refused("work: the header and seed hashes must be 64 hex digits");
    const std::optional<Hash256> boundary = parse_boundary(work[2].get_ref<const std::string&>());
    if (!boundary || is_zero(*boundary)) return refused("work: the boundary must be 1 to 64 hex digits, not zero");

    ParsedLine out;
    PoolEvent difficulty;
    difficulty.kind = PoolEventKind::difficulty;
    difficulty.difficulty = difficulty_of_boundary(*boundary);
    out.events.push_back(difficulty);
    PoolEvent job;
    job.kind = PoolEventKind::job;
    // No job ids in this dialect: the header names the work in our lines.
    job.job.id = "0x" + to_hex(header->bytes, 4);
    job.job.seed = *seed;
    job.job.header = *header;
    // The target is the boundary exactly as sent, not one worked back from the difficulty, which
    // is a rounded double.
    job.job.target = *boundary;
    out.events.push_back(std::move(job));
    return out;
}

json request_message(uint64_t id, const char* method, json params) {
    // Each element is a pair led by a string, so nlohmann::json makes an object of the list. A
    // list such as {user, password} in a caller becomes an array instead.
    return {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

std::string hex_u64(uint64_t value, int digits) {
    char text[24];
    // Pads with zeros to at least digits places: 255 with 16 gives 00000000000000ff. Both callers
    // ask for 16, the most a uint64_t needs, which fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

double difficulty_of_boundary(const Hash256& boundary) {
    double value = 0;
    // The bytes are read most significant first. A boundary of 0xffff * 2^208 gives difficulty 1,
    // and half of that boundary gives 2.
    for (const uint8_t byte : boundary.bytes) value = value * 256 + byte;
    return value > 0 ? 65535.0 * std::ldexp(1.0, 208) / value : 0;
}

ParsedLine parse_eth_proxy_line(std::string_view line) {
    std::string why;
    const std::optional<json> read = read_rpc_object(line, &why);
    if (!read) return refused(why);
    const json& message = *read;
    // Tested before the id, so a message with a method is never taken for an answer, even when it
    // carries an id. read_rpc_object has already refused a method that is not a string.
    if (message.contains("method")) {
        PoolEvent event;
        event.notice = "the pool's message " + message["method"].get<std::string>() +
                       " is not used by this miner; ignored";
        return {{std::move(event)}, {}};
    }
    if (!message.contains("id")) return refused("neither a method nor an answer");
    const bool has_result = message.contains("result");
    const bool has_error = message.contains("error");
    if (!has_result && !has_error) return refused("an answer needs a result or an error");
    const json& id = message["id"];
    const json& result = member_or_null(message, "result");
    const json& error = member_or_null(message, "error");
    // Pushed work comes with id 0 (our requests count from 1), or with none.
    const bool pushed = id.is_null() || (id.is_number_unsigned() && id.get<uint64_t>() == 0);
    // A negative, fractional or text id stops here, so the get<uint64_t> further down meets only
    // unsigned numbers.
    if (!pushed && !id.is_number_unsigned()) return refused("an answer's id must be a number of ours");

    ParsedLine out;
    if (result.is_array()) {
        out = parse_work(result);
        // Pushed work ends here with its two events, as no request waits for it. Work we asked for
        // goes on and gets an answer event behind the job.
        if (!out.error.empty() || pushed) return out;
    } else if (pushed) {
        PoolEvent event;
        event.notice = "the pool says: " + (error.is_null() ? std::string("(nothing)") : rpc_error_message(error));
        return {{std::move(event)}, {}};
    } else if (!result.is_boolean() && !result.is_null()) {
        return refused("an answer's result must be work, true, false or null");
    }
    PoolEvent answer;
    answer.kind = PoolEventKind::answer;
    answer.answer.id = id.get<uint64_t>();
    // Work or true counts as success only without an error. A null result with no error is a
    // failure, told as "no reason given".
    answer.answer.ok = error.is_null() && (result.is_array() || (result.is_boolean() && result.get<bool>()));
    if (!answer.answer.ok) answer.answer.message = error.is_null() ? "no reason given" : rpc_error_message(error);
    out.events.push_back(std::move(answer));
    return out;
}

std::string eth_proxy_login(uint64_t id, const std::string& user, const std::string& password) {
    return rpc_line(request_message(id, "eth_submitLogin", {user, password}));
}

std::string eth_proxy_get_work(uint64_t id) { return rpc_line(request_message(id, "eth_getWork", json::array())); }

std::string eth_proxy_submit_work(uint64_t id, uint64_t nonce, const Hash256& header, const Hash256& mix_digest) {
    return rpc_line(request_message(id, "eth_submitWork",
                                   {"0x" + hex_u64(nonce, 16), "0x" + to_hex(header), "0x" + to_hex(mix_digest)}));
}

std::string eth_proxy_submit_hashrate(uint64_t id, uint64_t hashes_per_second, const Hash256& client_id) {
    // 48 zeros and 16 digits make the 64 hex digits of 32 bytes; a rate of 1000 ends in 3e8.
    return rpc_line(request_message(id, "eth_submitHashrate",
                                   {"0x" + std::string(48, '0') + hex_u64(hashes_per_second, 16),
                                    "0x" + to_hex(client_id)}));
}

}  // namespace orvtool::mine
