// The 64-bit nonce of a pool job: the pool's extranonce bytes on top, the
// miner's own part below them. Every nonce we submit must carry the
// extranonce the job was given, so a job's search stays inside its range.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvtool::mine {

constexpr unsigned MAX_EXTRANONCE_BYTES = 3;

struct Extranonce {
    std::array<uint8_t, MAX_EXTRANONCE_BYTES> bytes{};
    unsigned length = 0;  // 0 to MAX_EXTRANONCE_BYTES
};

// Hex digits, an even number of them, at most 6 ("" is no extranonce).
std::optional<Extranonce> parse_extranonce(std::string_view hex);
std::string extranonce_hex(const Extranonce& extranonce);

// The nonces whose top bytes are the extranonce, first to last inclusive.
struct NonceRange {
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;
};
NonceRange nonce_range(const Extranonce& extranonce);

inline bool in_range(const NonceRange& range, uint64_t nonce) { return nonce >= range.first && nonce <= range.last; }

// extranonce * 2^(8 * (8 - length)) + miner_part; miner_part must fit below it.
uint64_t compose_nonce(const Extranonce& extranonce, uint64_t miner_part);

// The miner's part of a nonce as the pool takes it: 8 - length bytes,
// big-endian, two hex digits each.
std::string miner_part_hex(const Extranonce& extranonce, uint64_t nonce);

// A job's first nonce, anywhere in the range: random bits folded into it, so
// that two miners on one extranonce do not search the same nonces.
uint64_t start_in_range(const NonceRange& range, uint64_t random_bits);

// How close to the range's end a job is republished from the range's start.
// Nonces handed out are known only from the counter of whole batches: each
// worker may hold a batch not counted yet, and the counter moves by up to
// nonces_per_check between two looks at it.
uint64_t republish_margin(uint64_t threads, uint64_t batch, uint64_t nonces_per_check);

// Whether a job published at start, which has handed out about handed_out
// nonces since, has to start over from range.first before it leaves the range.
bool should_republish(const NonceRange& range, uint64_t start, uint64_t handed_out, uint64_t margin);

}  // namespace orvtool::mine
