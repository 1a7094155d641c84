/*
 * Keeps the books of one pool session in a plain struct. A pool job enters through
 * session_add_job(), a hit on it goes through session_take_hit(), and a hit worth sending becomes
 * a pending request that session_take_answer() later settles. pending_submits must equal the
 * number of submits in pending, so the functions that add, settle or clear them change both
 * together.
 */
#include "mining_session.h"

#include <algorithm>

namespace orvtool::mine {

const SessionJob& session_add_job(MiningSession& session, const PoolJob& job, uint64_t epoch, const Hash256& target) {
    if (job.clean) session.jobs.clear();
    // Makes room before the push, so at most MAX_OPEN_JOBS are held. The returned reference lasts
    // until its job is evicted or cleared.
    if (session.jobs.size() >= MAX_OPEN_JOBS) session.jobs.pop_front();
    SessionJob added;
    added.library_id = session.next_library_id++;
    added.pool_id = job.id;
    added.epoch = epoch;
    added.header = job.header;
    added.target = target;
    added.difficulty = session.difficulty;
    added.extranonce = session.extranonce;
    added.range = nonce_range(session.extranonce);
    session.jobs.push_back(std::move(added));
    return session.jobs.back();
}

bool session_skip_job(MiningSession& session, const PoolJob& job) {
    if (job.clean) session.jobs.clear();
    return !session.jobs.empty();
}

uint64_t session_request(MiningSession& session, RequestKind kind, Clock::time_point now) {
    // Does not raise pending_submits, even for a submit; session_take_hit() does that itself after
    // the call.
    const uint64_t id = session.next_request_id++;
    PendingRequest request;
    request.kind = kind;
    request.sent = now;
    session.pending[id] = request;
    return id;
}

HitDecision session_take_hit(MiningSession& session, uint64_t library_id, uint64_t nonce, Clock::time_point now) {
    HitDecision decision;
    decision.nonce = nonce;
    const auto job = std::find_if(session.jobs.begin(), session.jobs.end(),
                                  [library_id](const SessionJob& j) { return j.library_id == library_id; });
    // The verdict is still the default, stale. Library ids are not reused, so a late hit cannot
    // match a newer job.
    if (job == session.jobs.end()) {
        ++session.counts.stale;
        return decision;
    }
    decision.pool_job_id = job->pool_id;
    if (!in_range(job->range, nonce)) {
        decision.verdict = HitVerdict::outside_range;
        ++session.counts.dropped;
        return decision;
    }
    // Tested before the limits, so a repeated nonce counts as dropped even when the job is full.
    if (job->submitted.count(nonce) != 0) {
        decision.verdict = HitVerdict::duplicate;
        ++session.counts.dropped;
        return decision;
    }
    if (job->submitted.size() >= MAX_JOB_SHARES) {
        decision.verdict = HitVerdict::job_share_limit;
        ++session.counts.job_share_limit;
        return decision;
    }
    if (session.pending_submits >= MAX_UNANSWERED_SUBMITS) {
        decision.verdict = HitVerdict::answer_limit;
        ++session.counts.answer_limit;
        return decision;
    }
    // Recorded only after every test has passed: a nonce turned away by a limit is not taken for a
    // duplicate later.
    job->submitted.insert(nonce);
    decision.verdict = HitVerdict::submit;
    decision.header = job->header;
    decision.miner_part = miner_part_hex(job->extranonce, nonce);
    decision.request_id = session_request(session, RequestKind::submit, now);
    PendingRequest& request = session.pending[decision.request_id];
    ++session.pending_submits;
    request.pool_job_id = job->pool_id;
    request.nonce = nonce;
    ++session.counts.submitted;
    return decision;
}

AnswerOutcome session_take_answer(MiningSession& session, const PoolAnswer& answer, Clock::time_point now) {
    AnswerOutcome outcome;
    const auto pending = session.pending.find(answer.id);
    // Also the way out for a second answer to the same id, because the first one erased the
    // request.
    if (pending == session.pending.end()) return outcome;
    outcome.known = true;
    outcome.request = pending->second;
    outcome.ok = answer.ok;
    outcome.message = answer.message;
    outcome.seconds = std::chrono::duration<double>(now - pending->second.sent).count();
    session.pending.erase(pending);
    if (outcome.request.kind == RequestKind::submit) {
        --session.pending_submits;
        ++(answer.ok ? session.counts.accepted : session.counts.rejected);
    }
    return outcome;
}

size_t session_pending_submits(const MiningSession& session) { return session.pending_submits; }

void session_connection_lost(MiningSession& session) {
    // Must come before the clearing below. With 10 submitted, 7 accepted and 1 rejected, the 2
    // still pending become unanswered, and the counts add up again.
    session.counts.unanswered += session_pending_submits(session);
    session.pending.clear();
    session.pending_submits = 0;
    session.jobs.clear();
    session.difficulty = 1;
    session.extranonce = {};
}

}  // namespace orvtool::mine
