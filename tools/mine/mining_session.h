// The pool's side of the bookkeeping, whatever the dialect: which jobs the
// pool still accepts and under which library job id each one runs, what
// each hit becomes (a submit, or a stale or unfit hit that is never sent),
// the requests awaiting an answer (answers come in any order), and the
// share counts. No input or output: the client feeds it events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "nonce_space.h"
#include "orvandelix.h"
#include "pool_event.h"

namespace orvtool::mine {

using Clock = std::chrono::steady_clock;

// Jobs kept for a pool that never clears them; a hit of an older one is stale.
constexpr size_t MAX_OPEN_JOBS = 16;
// Shares sent per job at most (a pool with a very low difficulty would make
// the job's record of sent nonces grow without end), and shares awaiting an
// answer at most; hits past either are counted, not sent.
constexpr size_t MAX_JOB_SHARES = 4096;
constexpr size_t MAX_UNANSWERED_SUBMITS = 4096;

struct SessionJob {
    uint64_t library_id = 0;
    std::string pool_id;
    uint64_t epoch = 0;
    Hash256 header{};
    Hash256 target{};
    double difficulty = 1;
    Extranonce extranonce;
    NonceRange range;
    std::set<uint64_t> submitted;  // nonces, so that none goes twice
};

enum class RequestKind { subscribe, authorize, extranonce_subscribe, submit, login, get_work, submit_hashrate };

struct PendingRequest {
    RequestKind kind = RequestKind::submit;
    std::string pool_job_id;  // submits
    uint64_t nonce = 0;       // submits
    Clock::time_point sent;
};

struct ShareCounts {
    uint64_t submitted = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t stale = 0;       // hits of jobs the pool no longer accepts, never sent
    uint64_t unanswered = 0;  // submits whose connection closed before their answer
    uint64_t dropped = 0;     // hits outside the job's nonce range, or sent already
    // Not submitted, for a bound:
    uint64_t digest_queue_full = 0;  // "mix digest queue full" (the older dialect)
    uint64_t job_share_limit = 0;    // "job's share limit": MAX_JOB_SHARES sent for its job
    uint64_t answer_limit = 0;       // "too many unanswered": MAX_UNANSWERED_SUBMITS awaiting answers
};

struct MiningSession {
    double difficulty = 1;  // for the next job
    Extranonce extranonce;  // for the next job
    uint64_t next_library_id = 1;
    uint64_t next_request_id = 1;
    std::deque<SessionJob> jobs;  // the jobs the pool accepts, oldest first; back() is current
    std::map<uint64_t, PendingRequest> pending;
    size_t pending_submits = 0;  // of pending, the submits
    ShareCounts counts;
};

// A new pool job under a new library id, with the difficulty and extranonce
// in force now. A clean job drops every earlier one.
const SessionJob& session_add_job(MiningSession& session, const PoolJob& job, uint64_t epoch, const Hash256& target);

// A job we cannot mine (its seed is no epoch's): if clean, the pool no
// longer accepts the earlier ones either. Returns whether any job is left.
bool session_skip_job(MiningSession& session, const PoolJob& job);

uint64_t session_request(MiningSession& session, RequestKind kind, Clock::time_point now);

enum class HitVerdict { submit, stale, outside_range, duplicate, job_share_limit, answer_limit };
struct HitDecision {
    HitVerdict verdict = HitVerdict::stale;
    uint64_t request_id = 0;  // submit: the id to send it under
    std::string pool_job_id;
    uint64_t nonce = 0;
    Hash256 header{};        // submit: the job's
    std::string miner_part;  // submit: as the pool takes it
};
HitDecision session_take_hit(MiningSession& session, uint64_t library_id, uint64_t nonce, Clock::time_point now);

struct AnswerOutcome {
    bool known = false;  // an id we are waiting for
    PendingRequest request;
    bool ok = false;
    std::string message;
    double seconds = 0;  // since the request was sent
};
AnswerOutcome session_take_answer(MiningSession& session, const PoolAnswer& answer, Clock::time_point now);

// Submits still awaiting their answer.
size_t session_pending_submits(const MiningSession& session);

// The connection is gone: its jobs, subscription and outstanding answers
// with it. Request ids keep growing.
void session_connection_lost(MiningSession& session);

}  // namespace orvtool::mine
