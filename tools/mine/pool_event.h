// What a pool says, in no dialect: each dialect's parser turns a line into
// these, and the session acts on them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nonce_space.h"
#include "orvandelix.h"

namespace orvtool::mine {

// The longest line taken from a pool, newline excluded.
constexpr size_t MAX_LINE_BYTES = 64 * 1024;

enum class PoolEventKind {
    job,         // work to search
    difficulty,  // in force from the next job
    extranonce,  // in force from the next job (also the one a subscription gives)
    answer,      // the answer to one of our requests
    notice,      // something valid but of no use to us, said on standard error within a budget (NoticeLog)
};

struct PoolJob {
    std::string id;  // the pool's, echoed in submits
    Hash256 seed{};
    Hash256 header{};
    bool clean = false;  // earlier jobs are no longer accepted
    std::optional<Hash256> target;  // given by the pool (eth_getWork's boundary); else the difficulty's
};

struct PoolAnswer {
    uint64_t id = 0;
    bool ok = false;
    std::string message;  // the pool's reason when not ok
};

struct PoolEvent {
    PoolEventKind kind = PoolEventKind::notice;
    PoolJob job;
    double difficulty = 0;
    Extranonce extranonce;
    PoolAnswer answer;
    std::string notice;
};

// One line's events, in order; or, with error set, a line to refuse (and
// the connection with it).
struct ParsedLine {
    std::vector<PoolEvent> events;
    std::string error;
};

}  // namespace orvtool::mine
