// The session's bookkeeping: which hits become submits, which are stale or
// dropped, and answers matched to their submits in any order.
#include "mine/mining_session.h"

#include <gtest/gtest.h>

namespace orvtool::mine {
namespace {

// A fixed point in time, not a reading of the clock, so an answer's delay is exactly the offset a
// test adds to it.
const Clock::time_point kNow{};

// The header's first byte is only the length of the id, so "aa" and "bb" get equal headers: these
// tests tell jobs apart by id, not by header.
PoolJob pool_job(const std::string& id, bool clean) {
    PoolJob job;
    job.id = id;
    job.header.bytes[0] = static_cast<uint8_t>(id.size());
    job.clean = clean;
    return job;
}

// Returns the number that session_take_hit looks a job up by. It is a copy, so a test can go on
// naming a job the session has since cleared.
uint64_t add(MiningSession& s, const std::string& id, bool clean) {
    return session_add_job(s, pool_job(id, clean), 0, Hash256{}).library_id;
}

PoolAnswer answer(uint64_t id, bool ok, const std::string& message = "") { return {id, ok, message}; }

TEST(MiningSession, CleanJobsMakeEarlierHitsStale) {
    MiningSession s;
    const uint64_t a = add(s, "aa", true);
    const uint64_t b = add(s, "bb", false);
    EXPECT_NE(a, b);
    // Both still accepted: the second job did not clear the first.
    EXPECT_EQ(session_take_hit(s, a, 1, kNow).verdict, HitVerdict::submit);
    // Nonce 1 again, yet no duplicate: sent nonces are remembered per job.
    EXPECT_EQ(session_take_hit(s, b, 1, kNow).verdict, HitVerdict::submit);

    const uint64_t c = add(s, "cc", true);
    for (const uint64_t cleared : {a, b}) {
        const HitDecision d = session_take_hit(s, cleared, 2, kNow);
        EXPECT_EQ(d.verdict, HitVerdict::stale);
        // Request id 0 marks a hit for which no submit was made.
        EXPECT_EQ(d.request_id, 0u);
    }
    const HitDecision d = session_take_hit(s, c, 2, kNow);
    EXPECT_EQ(d.verdict, HitVerdict::submit);
    EXPECT_EQ(d.pool_job_id, "cc");
    // Submitted are nonce 1 for a and b and nonce 2 for c; stale are the two hits on a and b after
    // "cc". No answer came, so all three submits are pending.
    EXPECT_EQ(s.counts.submitted, 3u);
    EXPECT_EQ(s.counts.stale, 2u);
    EXPECT_EQ(session_pending_submits(s), 3u);

    // A job we cannot mine still clears the earlier ones when clean.
    EXPECT_TRUE(session_skip_job(s, pool_job("dd", false)));
    EXPECT_EQ(session_take_hit(s, c, 3, kNow).verdict, HitVerdict::submit);
    // In these two calls the result tells whether the earlier jobs stay open: true for "dd", which
    // is not clean, false for "ee", which is.
    EXPECT_FALSE(session_skip_job(s, pool_job("ee", true)));
    EXPECT_EQ(session_take_hit(s, c, 4, kNow).verdict, HitVerdict::stale);
}

TEST(MiningSession, OldJobsOfAPoolThatNeverClearsGoStale) {
    MiningSession s;
    const uint64_t first = add(s, "00", true);
    uint64_t last = first;
    // Starts at 1 because "00" is open already: after the loop exactly MAX_OPEN_JOBS jobs are
    // open, and the oldest still takes hits.
    for (size_t i = 1; i < MAX_OPEN_JOBS; ++i) {
        std::string id = "j";
        id += std::to_string(i);
        last = add(s, id, false);
    }
    EXPECT_EQ(session_take_hit(s, first, 1, kNow).verdict, HitVerdict::submit);
    // One job past the bound pushes out the oldest, though no job since the first was clean. The
    // hits below use a new nonce, so a stale verdict can only come from the job.
    add(s, "one-more", false);
    EXPECT_EQ(session_take_hit(s, first, 2, kNow).verdict, HitVerdict::stale);
    EXPECT_EQ(session_take_hit(s, last, 2, kNow).verdict, HitVerdict::submit);
}

TEST(MiningSession, NeverSubmitsANonceTwiceOrOutsideItsRange) {
    MiningSession s;
    // Two bytes of extranonce fix the top 16 bits of the nonce, which leaves the miner 48 bits, or
    // 12 hex digits.
    s.extranonce = *parse_extranonce("a1b2");
    const uint64_t job = add(s, "aa", true);
    const uint64_t inside = 0xa1b2000000000005;
    const HitDecision first = session_take_hit(s, job, inside, kNow);
    EXPECT_EQ(first.verdict, HitVerdict::submit);
    // 0xa1b2000000000005 without its leading a1b2; the zeros in front are kept.
    EXPECT_EQ(first.miner_part, "000000000005");
    EXPECT_EQ(session_take_hit(s, job, inside, kNow).verdict, HitVerdict::duplicate);
    // The range runs from 0xa1b2000000000000 to 0xa1b2ffffffffffff; these two nonces are its
    // nearest neighbours above and below.
    EXPECT_EQ(session_take_hit(s, job, 0xa1b3000000000000, kNow).verdict, HitVerdict::outside_range);
    EXPECT_EQ(session_take_hit(s, job, 0xa1b1ffffffffffff, kNow).verdict, HitVerdict::outside_range);
    EXPECT_EQ(s.counts.submitted, 1u);
    // One duplicate and two outside the range.
    EXPECT_EQ(s.counts.dropped, 3u);
}

TEST(MiningSession, DifficultyAndExtranonceHoldFromTheNextJob) {
    MiningSession s;
    const SessionJob& a = session_add_job(s, pool_job("aa", true), 0, Hash256{});
    EXPECT_EQ(a.difficulty, 1);
    EXPECT_EQ(a.extranonce.length, 0u);
    s.difficulty = 0.25;
    s.extranonce = *parse_extranonce("ff");
    const SessionJob& b = session_add_job(s, pool_job("bb", false), 0, Hash256{});
    EXPECT_EQ(b.difficulty, 0.25);
    // The single byte ff fixes the top 8 bits, so the range starts with the other 56 bits at zero.
    EXPECT_EQ(b.range.first, 0xff00000000000000u);
    // The first job keeps what it was given.
    EXPECT_EQ(s.jobs.front().difficulty, 1);
    // This nonce starts with 01, not ff, and is still taken: the first job was made without an
    // extranonce, so its miner part is all 16 digits.
    EXPECT_EQ(session_take_hit(s, s.jobs.front().library_id, 0x0100000000000000, kNow).miner_part, "0100000000000000");
}

TEST(MiningSession, AnswersInAnyOrder) {
    MiningSession s;
    const uint64_t job = add(s, "aa", true);
    std::vector<HitDecision> submits;
    for (uint64_t nonce = 10; nonce < 13; ++nonce) submits.push_back(session_take_hit(s, job, nonce, kNow));
    ASSERT_LT(submits[0].request_id, submits[1].request_id);
    ASSERT_LT(submits[1].request_id, submits[2].request_id);

    const AnswerOutcome third =
        session_take_answer(s, answer(submits[2].request_id, true), kNow + std::chrono::milliseconds(40));
    ASSERT_TRUE(third.known);
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(third.request.nonce, 12u);
    // The time from the submit at kNow to the answer 40 ms later, compared with a tolerance
    // because it is a floating-point number.
    EXPECT_NEAR(third.seconds, 0.040, 1e-9);
    const AnswerOutcome first =
        session_take_answer(s, answer(submits[0].request_id, false, "Low difficulty share"), kNow);
    ASSERT_TRUE(first.known);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.request.nonce, 10u);
    EXPECT_EQ(first.request.pool_job_id, "aa");
    EXPECT_EQ(first.message, "Low difficulty share");
    // The first answer took the request out of the pending ones, so a second answer with the same
    // id matches nothing, as an id never given out does. Neither changes the counts below.
    EXPECT_FALSE(session_take_answer(s, answer(submits[0].request_id, true), kNow).known);  // answered already
    EXPECT_FALSE(session_take_answer(s, answer(999, true), kNow).known);
    EXPECT_EQ(session_take_answer(s, answer(submits[1].request_id, true), kNow).request.nonce, 11u);

    EXPECT_EQ(s.counts.accepted, 2u);
    EXPECT_EQ(s.counts.rejected, 1u);
    EXPECT_EQ(session_pending_submits(s), 0u);

    // The login's answers are not shares.
    const uint64_t login = session_request(s, RequestKind::authorize, kNow);
    // Login requests and submits draw their ids from one rising sequence, so an id alone finds its
    // request and its kind.
    EXPECT_GT(login, submits[2].request_id);
    EXPECT_EQ(session_take_answer(s, answer(login, true), kNow).request.kind, RequestKind::authorize);
    EXPECT_EQ(s.counts.accepted, 2u);
}

TEST(MiningSession, ALostConnectionTakesItsJobsAndAnswersAlong) {
    MiningSession s;
    s.difficulty = 4;
    s.extranonce = *parse_extranonce("01");
    const uint64_t job = add(s, "aa", true);
    const HitDecision pending = session_take_hit(s, job, 0x0100000000000001, kNow);
    // Left unanswered as well, but the count below is 1: only submits count as unanswered shares.
    session_request(s, RequestKind::authorize, kNow);
    session_connection_lost(s);
    EXPECT_EQ(s.counts.unanswered, 1u);
    EXPECT_EQ(session_pending_submits(s), 0u);
    // The nonce is new and within the job's old range, so the verdict comes from the job being
    // gone.
    EXPECT_EQ(session_take_hit(s, job, 0x0100000000000002, kNow).verdict, HitVerdict::stale);
    // An answer arriving late on a new connection matches nothing.
    EXPECT_FALSE(session_take_answer(s, answer(pending.request_id, true), kNow).known);
    // Back to the values of a new session, so the next connection's jobs do not take over what the
    // lost one had set.
    EXPECT_EQ(s.difficulty, 1);
    EXPECT_EQ(s.extranonce.length, 0u);
    // Ids go on rising across connections; starting again would let a late answer match a new
    // request.
    EXPECT_GT(session_request(s, RequestKind::subscribe, kNow), pending.request_id);
}

// A pool whose difficulty makes every hash a share: what is kept stays
// bounded, and every hit past a bound is counted as not submitted.
TEST(MiningSession, SharesPerJobAndUnansweredSubmitsAreBounded) {
    MiningSession s;
    const uint64_t a = add(s, "aa", true);
    for (uint64_t nonce = 0; nonce < MAX_JOB_SHARES; ++nonce)
        ASSERT_EQ(session_take_hit(s, a, nonce, kNow).verdict, HitVerdict::submit);
    // The job is full: a sent nonce stays a duplicate, a new one is counted.
    EXPECT_EQ(session_take_hit(s, a, 0, kNow).verdict, HitVerdict::duplicate);
    // The unanswered submits are at their bound here too, so this verdict shows that the job's own
    // limit is checked first.
    EXPECT_EQ(session_take_hit(s, a, MAX_JOB_SHARES, kNow).verdict, HitVerdict::job_share_limit);
    EXPECT_EQ(s.jobs.back().submitted.size(), MAX_JOB_SHARES);
    EXPECT_EQ(s.counts.job_share_limit, 1u);

    // No answer came: the next job's hits meet the bound on unanswered submits.
    ASSERT_EQ(MAX_UNANSWERED_SUBMITS, MAX_JOB_SHARES);
    // This job has no shares yet, so only the bound on unanswered submits can refuse its hits.
    const uint64_t b = add(s, "bb", false);
    for (uint64_t nonce = 0; nonce < 3; ++nonce)
        EXPECT_EQ(session_take_hit(s, b, nonce, kNow).verdict, HitVerdict::answer_limit);
    EXPECT_EQ(s.counts.answer_limit, 3u);
    EXPECT_EQ(session_pending_submits(s), MAX_UNANSWERED_SUBMITS);
    EXPECT_EQ(s.counts.submitted, MAX_JOB_SHARES);

    // An answer makes room for one more.
    const uint64_t oldest = s.pending.begin()->first;
    EXPECT_TRUE(session_take_answer(s, answer(oldest, true), kNow).known);
    // Nonce 3 takes the one place the answer freed, and nonce 4 finds the bound reached again, the
    // fourth hit refused for it.
    EXPECT_EQ(session_take_hit(s, b, 3, kNow).verdict, HitVerdict::submit);
    EXPECT_EQ(session_take_hit(s, b, 4, kNow).verdict, HitVerdict::answer_limit);
    EXPECT_EQ(s.counts.answer_limit, 4u);
    EXPECT_EQ(s.pending.size(), MAX_UNANSWERED_SUBMITS);

    session_connection_lost(s);
    EXPECT_EQ(session_pending_submits(s), 0u);
    // The answered submit is not among these: nonce 3 had taken its place, so the pending ones
    // were at the bound when the connection went.
    EXPECT_EQ(s.counts.unanswered, MAX_UNANSWERED_SUBMITS);
}

}  // namespace
}  // namespace orvtool::mine
