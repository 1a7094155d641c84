#include "pool_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "dag_api_status.h"
#include "dag_directory.h"
#include "hashrate_window.h"
#include "epoch_change.h"
#include "eth_proxy_messages.h"
#include "failover_control.h"
#include "hex.h"
#include "large_page_reserve.h"
#include "line_connection.h"
#include "mine_report.h"
#include "progress_bar.h"
#include "mining_session.h"
#include "job_line_rate.h"
#include "mix_digest.h"
#include "monitor/snapshot_box.h"
#include "notice_log.h"
#include "search_driver.h"
#include "share_target.h"
#include "stratum_messages.h"
#include "tool_os.h"

namespace orvtool::mine {
namespace {

using std::chrono::milliseconds;

// Memory a preload leaves free for the rest of the system.
constexpr uint64_t PRELOAD_MEMORY_MARGIN = uint64_t{1} << 30;

// How long the stop waits for a background build told to stop: it stops
// between batches, within a fraction of a second once it has a processor.
constexpr std::chrono::seconds kBackgroundStopWait{3};

// Rounds to the nearest millisecond, since the cast alone would cut: 0.0015 s gives 1.5 + 0.5 = 2
// ms, and 0.0004 s gives 0.9, cut to 0. Meant for values that are not negative.
milliseconds to_ms(double seconds) { return milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5)); }

// Fixed width, so that nonces line up: 255 becomes 0x00000000000000ff. That is 18 characters and
// the terminating zero, which the buffer of 24 holds.
std::string nonce_text(uint64_t nonce) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(nonce));
    return text;
}

// Wall-clock time, for figures shown outside the program. Intervals are measured with Clock
// instead, so setting the system time does not enter into them here.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool same_hash(const Hash256& a, const Hash256& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

// A line quoted in a message: the start of it, printable (escaped whole
// first, so that a password in it is hidden before the cut).
std::string excerpt(std::string_view line) {
    // The limit of 60 counts characters of the escaped text, not bytes received: a line of 20
    // escaped bytes already takes 80 and is cut.
    std::string text = printable(std::string(line));
    if (text.size() > 60) {
        size_t cut = 60;
        // Looks for the last escape that begins before the cut. One at 58 would end at 62, past
        // the cut of 60, so the cut moves back to 58; one at 56 ends exactly at 60 and stays
        // whole.
        const size_t escape = text.rfind("\\x", cut - 1);
        if (escape != std::string::npos && escape + 4 > cut) cut = escape;  // not inside an escape
        text = text.substr(0, cut) + "...";
    }
    return "'" + text + "'";
}

class MiningClient {
public:
    MiningClient(const Library& library, const MineOptions& options, const std::vector<Hash256>& seeds,
                 std::function<int()> stop_requests)
        : options_(options),
          report_{options.json},
          stop_requests_(std::move(stop_requests)),
          work_(boost::asio::make_work_guard(io_)),
          connection_(io_, {[this] { on_connected(); }, [this](std::string_view line) { on_line(line); },
                            [this](const std::string& reason, bool protocol_error) {
                                if (protocol_error) return refuse(reason, "");
                                on_lost(reason);
                            }}),
          failover_(io_, options.pools.size(), failover_options(options), failover_hooks()),
          login_timer_(io_),
          status_timer_(io_),
          sample_timer_(io_),
          stop_timer_(io_),
          final_timer_(io_),
          hashrate_timer_(io_),
          random_(),
          epochs_(
              options.background_builds, options.prune,
              [this](const EpochBuildOutcome& outcome) {
                  boost::asio::post(io_, [this, outcome] {
                      report_background_build(report_, outcome, epoch_build_text(outcome));
                      report_started(epochs_.on_build_finished(outcome));
                      consider_preload();
                  });
              },
              dag_file_ops(options.disk_margin), to_ms(options.next_build_delay)) {
        for (uint64_t epoch = 0; epoch < seeds.size(); ++epoch) epoch_of_seed_.emplace(to_hex(seeds[epoch]), epoch);
        window_.samples.clear();
        driver_.emplace(library, options.threads, options.batch, options.disk_margin, driver_events());
        if (uses_eth_proxy()) {
            for (uint8_t& byte : client_id_.bytes) byte = static_cast<uint8_t>(random_());
            digests_.emplace(
                [this](const SealedShare& sealed) { boost::asio::post(io_, [this, sealed] { on_sealed(sealed); }); });
        }
    }

    MineOutcome run() {
        started_ = Clock::now();
        history_at_ = started_;
        failover_.start();
        schedule_status();
        schedule_sample();
        schedule_stop_check();
        if (uses_eth_proxy()) schedule_hashrate();
        io_.run();
        MineOutcome outcome{fatal_error_, std::nullopt, false};
        const std::optional<SearchDriver::LeftRunning> left = driver_->join();
        if (!driver_->stopped_load().empty()) report_message(driver_->stopped_load());
        driver_.reset();
        // What this run began and will not finish goes; the threads writing
        // it end with the process.
        if (left) {
            outcome.load_left_running = left->epoch;
            if (left->file) outcome.load_file_removed = remove_unfinished(*left->file);
        }
        end_background_build();
        if (const std::optional<NoticeLog::Unsaid> unsaid = notices_.count_so_far(Clock::now()))
            report_pool_notice(unsaid_notices_text(*unsaid));
        report_summary(report_, {session_.counts, final_hashes_, seconds_since(started_), notices_.unsaid_total()});
        return outcome;
    }

private:
    // The pool being tried or used at present. pool_index_ changes only when failover starts an
    // attempt, so after a loss this still names the pool that was lost.
    const PoolAddress& pool() const { return options_.pools[pool_index_]; }
    std::string pool_text() const { return pool_label(pool()); }
    bool eth_proxy() const { return pool().dialect == PoolDialect::eth_proxy; }
    // Asks about the whole list, where eth_proxy() asks about the current pool: the evaluator and
    // the hashrate timer are set up once for the run, whichever pool comes first.
    bool uses_eth_proxy() const {
        return std::any_of(options_.pools.begin(), options_.pools.end(),
                           [](const PoolAddress& p) { return p.dialect == PoolDialect::eth_proxy; });
    }
    static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

    // Driver events arrive on its thread; everything is handled here.
    DriverEvents driver_events() {
        DriverEvents events;
        events.hits = [this](std::vector<SearchResult> hits) {
            boost::asio::post(io_, [this, hits = std::move(hits)] { on_hits(hits); });
        };
        events.epoch_loaded = [this](uint64_t epoch, const std::string& summary, bool wrote_file) {
            boost::asio::post(io_, [this, epoch, summary, wrote_file] {
                epoch_ = epoch;
                // The load's summary is the one place the driver tells the pages it got.
                large_pages_ = summary.find(", on 2 MiB large pages") != std::string::npos;
                report_epoch(report_, epoch, summary);
                const EpochChanges::Loaded loaded = epochs_.on_loaded(epoch, wrote_file);
                report_started(loaded.next);
                prune(loaded.prune);
                consider_preload();
            });
        };
        events.preloaded = [this](uint64_t epoch, const std::string& summary, const std::string& error) {
            boost::asio::post(io_, [this, epoch, summary, error] {
                if (!error.empty())
                    return report_warning("preloading epoch " + std::to_string(epoch) + " failed: " + error +
                                          "; the change to it loads it then");
                report_preloaded(report_, epoch, summary);
            });
        };
        events.failed = [this](const std::string& error) { boost::asio::post(io_, [this, error] { fail(error); }); };
        events.load_refused = [this](uint64_t epoch, const std::string& reason) {
            boost::asio::post(io_, [this, epoch, reason] { on_load_refused(epoch, reason); });
        };
        events.republished = [this](uint64_t library_id) {
            boost::asio::post(io_, [this, library_id] {
                for (const SessionJob& job : session_.jobs)
                    if (job.library_id == library_id)
                        report_warning(
                            "job " + printable(job.pool_id) +
                            " reached the end of its nonce range; it starts over from the range's first nonce");
            });
        };
        events.finished = [this] { boost::asio::post(io_, [this] { on_driver_finished(); }); };
        events.before_load = [this](uint64_t epoch, bool preload) {
            if (!epochs_.wait_before_load(epoch)) return false;
            // A load the disk refuses needs no pages, and its refusal says enough.
            LoadPlan plan;
            std::string refusal;
            if (plan_load(epoch, &plan, &refusal, options_.disk_margin))
                say_large_pages(
                    large_pages_before_load(epoch, large_pages_to_hold(epoch, preload), options_.large_page_loan));
            return true;
        };
        events.first_hashes = [this](uint64_t epoch, uint64_t library_id) {
            boost::asio::post(io_, [this, epoch, library_id, at = Clock::now()] {
                std::string job;
                for (const SessionJob& j : session_.jobs)
                    if (j.library_id == library_id) job = j.pool_id;
                report_first_hashes(report_, epoch, job, epochs_.seconds_since_first_job(epoch, at));
                if (const auto due = epochs_.on_first_hashes(epoch, at)) schedule_next_build(*due);
            });
        };
        return events;
    }

    // Static because it is called while the members are still being initialised. It converts the
    // options' seconds to the milliseconds that failover works in.
    static FailoverOptions failover_options(const MineOptions& o) {
        FailoverOptions f;
        f.first_delay = to_ms(o.reconnect_delay);
        f.longest_delay = to_ms(o.reconnect_delay_max);
        f.attempts_per_pool = o.attempts_per_pool;
        f.return_after = to_ms(o.failback_after);
        f.job_silence_limit = to_ms(o.job_timeout);
        f.submit_answer_limit = to_ms(o.submit_timeout);
        return f;
    }

    FailoverHooks failover_hooks() {
        FailoverHooks hooks;
        hooks.attempt = [this](size_t pool) {
            // Set before connect(), since the address, the dialect and every message about the
            // pool are read through this index.
            pool_index_ = pool;
            connect();
        };
        hooks.declare_down = [this](const std::string& reason) {
            // Closed before on_lost(), which plans the next attempt. The cause passed along lets
            // failover tell a pool judged down from one left by choice.
            connection_.close();
            on_lost("taken for down: " + reason, CloseCause::declared_down);
        };
        hooks.return_to_first = [this] {
            connection_.close();
            on_lost("going back to the first pool", CloseCause::back_to_first);
        };
        // Only shares count here; a hashrate report or an optional request left unanswered does
        // not. With submits sent at seconds 12 and 9 pending the result is 9, and with none it is
        // empty.
        hooks.oldest_unanswered_submit = [this]() -> std::optional<Clock::time_point> {
            std::optional<Clock::time_point> oldest;
            for (const auto& [id, request] : session_.pending)
                if (request.kind == RequestKind::submit && (!oldest || request.sent < *oldest)) oldest = request.sent;
            return oldest;
        };
        return hooks;
    }

    // ---- the connection --------------------------------------------------

    void connect() {
        // An attempt planned earlier may still come due after stopping has begun; it must not open
        // a connection that nothing would use.
        if (stopping_) return;
        report_connecting(report_, pool_text());
        connection_state_ = "connecting";
        // The list of contexts runs parallel to the pools but may be shorter or hold empty
        // entries; in both cases open() gets a null context.
        TlsPoolContext* tls =
            pool_index_ < options_.tls_contexts.size() ? options_.tls_contexts[pool_index_].get() : nullptr;
        connection_.open(pool().host, pool().port, to_ms(options_.response_timeout), tls);
    }

    // The pool is said to be connected once it answers the handshake's
    // first request: a port that takes connections but refuses or ignores
    // every subscription is no pool to mine on.
    void on_connected() {
        // With a pinned certificate the warning is left out even when the pool is marked insecure.
        if (pool_index_ < options_.pool_tls.size() && options_.pool_tls[pool_index_].insecure &&
            !options_.pool_tls[pool_index_].pin)
            report_warning("--insecure-tls: the certificate of " + pool_text() +
                           " is not verified; whoever is on the way can read and change this connection");
        failover_.connected();
        logged_in_ = false;
        connection_state_ = "logging_in";
        if (eth_proxy()) {
            // session_request() records the request as pending and returns its id, so that
            // on_answer() can later tell which request an answer belongs to. It must therefore be
            // called for each request sent.
            connection_.send(eth_proxy_login(session_request(session_, RequestKind::login, Clock::now()), options_.user,
                                             options_.password));
            await_handshake_answer("eth_submitLogin");
        } else {
            connection_.send(
                stratum_subscribe(session_request(session_, RequestKind::subscribe, Clock::now()), options_.agent));
            await_handshake_answer("mining.subscribe");
        }
    }

    // Each request of the handshake gets the response timeout for its answer.
    void await_handshake_answer(const std::string& request) {
        // Setting a new expiry cancels the wait before it, so the timer armed for the subscription
        // is replaced by the one for the authorization, and each gets its full time.
        login_timer_.expires_after(to_ms(options_.response_timeout));
        login_timer_.async_wait([this, request](const boost::system::error_code& ec) {
            // A timer that expired just before it was cancelled still runs this handler without an
            // error; the login and connection checks keep it from dropping a good session.
            if (ec || logged_in_ || !connection_.is_open()) return;
            drop("no answer to " + request + " within " + std::to_string(to_ms(options_.response_timeout).count()) +
                 " ms");
        });
    }

    // Ends the connection from our side, for a reason to tell.
    void drop(const std::string& reason) {
        connection_.close();
        on_lost(reason);
    }

    // The single place where a loss is settled, whoever noticed it; callers that end the
    // connection themselves close it first. Workers pause at once, as the jobs belong to the
    // session that is gone.
    void on_lost(const std::string& reason, CloseCause cause = CloseCause::failed) {
        login_timer_.cancel();
        logged_in_ = false;
        driver_->pause();
        session_connection_lost(session_);
        // Must come before the report, which names the pool and the delay chosen here, and tells
        // whether this connection had ever been counted as connected.
        const NextAttempt next = failover_.closed(cause);
        std::optional<RetryPlan> retry;
        if (!stopping_) retry = RetryPlan{pool_label(options_.pools[next.pool]), next.delay_seconds};
        connection_state_ = retry ? "waiting" : "disconnected";
        report_disconnected(report_, pool_text(), next.was_connected, reason, retry);
        failover_.wait_for_next();  // unless stopping; counted from the line that tells it
        // While stopping there is no next attempt, so the loss may be what ends the run: no answer
        // can arrive any more.
        if (!retry) maybe_finish();
    }

    // What the pool sent is no valid message: we end the connection (a
    // pool may be restarting into a sane state) and reconnect.
    void refuse(const std::string& why, const std::string& quoted) {
        // The quoted text must already be printable, as it goes into the warning unchanged. An
        // empty one leaves out the quotation altogether.
        report_warning("protocol error from " + pool_text() + ": " + why + (quoted.empty() ? "" : " in " + quoted) +
                       "; dropping the connection");
        connection_.close();
        on_lost("protocol error");
    }

    // One line can give several events, handled in the order the parser lists them. The dialect is
    // that of the current pool. A line over the size limit is refused without being quoted.
    void on_line(std::string_view line) {
        const ParsedLine parsed = eth_proxy() ? parse_eth_proxy_line(line) : parse_stratum_line(line);
        if (!parsed.error.empty()) return refuse(parsed.error, line.size() <= MAX_LINE_BYTES ? excerpt(line) : "");
        for (const PoolEvent& event : parsed.events) {
            if (!connection_.is_open()) return;  // an event dropped it
            on_event(event);
        }
    }

    void on_event(const PoolEvent& event) {
        switch (event.kind) {
            case PoolEventKind::job:
                return on_job(event.job);
            case PoolEventKind::difficulty:
                session_.difficulty = event.difficulty;
                return;
            case PoolEventKind::extranonce:
                session_.extranonce = event.extranonce;
                return;
            case PoolEventKind::answer:
                return on_answer(event.answer);
            case PoolEventKind::notice:
                if (notices_.say(event.notice, Clock::now())) report_pool_notice(printable(event.notice));
                return;
        }
    }

    void on_answer(const PoolAnswer& answer) {
        const AnswerOutcome outcome = session_take_answer(session_, answer, Clock::now());
        if (!outcome.known) return;  // ours from an earlier connection, or none of ours
        switch (outcome.request.kind) {
            case RequestKind::subscribe:
                if (!outcome.ok) return drop("the pool refused the subscription: " + printable(outcome.message));
                report_connected(report_, pool_text(), dialect_name(pool().dialect), connection_.tls_version());
                connection_.send(stratum_authorize(session_request(session_, RequestKind::authorize, Clock::now()),
                                                   options_.user, options_.password));
                await_handshake_answer("mining.authorize");
                return;
            case RequestKind::login:
            case RequestKind::authorize:
                if (!outcome.ok) {
                    connection_.close();
                    return fail("the pool " + pool_text() + " refused the login of user " + printable(options_.user) +
                                ": " + printable(outcome.message));
                }
                if (outcome.request.kind == RequestKind::login)
                    report_connected(report_, pool_text(), dialect_name(pool().dialect), connection_.tls_version());
                logged_in_ = true;
                connection_state_ = "connected";
                login_timer_.cancel();
                report_login(report_, pool_text(), options_.user, extranonce_hex(session_.extranonce));
                if (eth_proxy())
                    return connection_.send(
                        eth_proxy_get_work(session_request(session_, RequestKind::get_work, Clock::now())));
                connection_.send(stratum_extranonce_subscribe(
                    session_request(session_, RequestKind::extranonce_subscribe, Clock::now())));
                return;
            case RequestKind::extranonce_subscribe:
            case RequestKind::get_work:  // its work came as a job event; a pool without work yet pushes it later
                return;  // optional: a pool may refuse it
            case RequestKind::submit_hashrate:
                if (!outcome.ok && notices_.say("hashrate refused", Clock::now()))
                    report_pool_notice("the pool " + pool_text() + " refused a hashrate report: " +
                                       printable(outcome.message));
                return;
            case RequestKind::submit:
                last_share_ = monitor::LastShare{unix_now(), outcome.ok, outcome.ok ? "" : printable(outcome.message)};
                report_share(report_, outcome);
                failover_.submits_changed();
                if (stopping_) maybe_finish();
                return;
        }
    }

    void on_job(const PoolJob& job) {
        const auto epoch = epoch_of_seed_.find(to_hex(job.seed));
        if (epoch == epoch_of_seed_.end()) {
            // A pool can send such jobs as fast as notices: they share the budget.
            if (notices_.say("unknown seed " + to_hex(job.seed), Clock::now()))
                report_pool_notice("job " + printable(job.id) + " from " + pool_text() + " has seed hash " +
                                   to_hex(job.seed) + ", which is no epoch's (0 to 2047); job skipped");
            if (!session_skip_job(session_, job)) driver_->pause();
            return;
        }
        failover_.got_job();
        epochs_.on_job(epoch->second, Clock::now());
        if (job.target && !session_.jobs.empty()) {
            // Pools of the older dialect push the same work again at times.
            const SessionJob& current = session_.jobs.back();
            if (same_hash(current.header, job.header) && same_hash(current.target, *job.target) &&
                current.epoch == epoch->second)
                return;
        }
        if (digests_ && prepared_epoch_ != epoch->second) {
            prepared_epoch_ = epoch->second;
            digests_->prepare(epoch->second);
        }
        // Refused when the difficulty came, so there is a target.
        const Hash256 target = job.target ? *job.target : *target_of_pool_difficulty(session_.difficulty);
        const SessionJob& added = session_add_job(session_, job, epoch->second, target);
        const JobLineRate::Decision line = job_lines_.on_job(Clock::now());
        if (line.own_line)
            report_job(report_, added, job.clean);
        else if (line.in_window)
            report_job_count(report_, *line.in_window, JobLineRate::kWindowSeconds);
        if (stopping_) return;
        DriverJob work;
        work.clean = job.clean;
        work.library_id = added.library_id;
        work.epoch = added.epoch;
        work.header = added.header;
        work.target = added.target;
        work.range = added.range;
        work.start = start_in_range(added.range, uint64_t{random_()} << 32 ^ random_());
        driver_->publish(work);
    }

    // Hits for the older dialect take a detour through seal() and are submitted later by
    // on_sealed(); the others are judged by the session and sent at once. Failover is told once
    // for the batch, after the pending submits have changed.
    void on_hits(const std::vector<SearchResult>& hits) {
        for (const SearchResult& hit : hits) {
            if (eth_proxy()) {
                seal(hit);
                continue;
            }
            const HitDecision decision = session_take_hit(session_, hit.job_id, hit.nonce, Clock::now());
            if (decision.verdict != HitVerdict::submit) continue;
            connection_.send(
                stratum_submit(decision.request_id, options_.user, decision.pool_job_id, decision.miner_part));
        }
        failover_.submits_changed();
    }

    // The older dialect's submits carry the mix digest, which the light
    // evaluation gives; a hit of a job already gone is stale at once.
    void seal(const SearchResult& hit) {
        const auto job = std::find_if(session_.jobs.begin(), session_.jobs.end(),
                                      [&hit](const SessionJob& j) { return j.library_id == hit.job_id; });
        if (job == session_.jobs.end()) {
            // Called only for its bookkeeping: the job is gone, so there is nothing to submit and
            // the decision is not used.
            session_take_hit(session_, hit.job_id, hit.nonce, Clock::now());
            return;
        }
        // A full queue is searched for gone jobs' shares only when the jobs
        // changed since it was last searched in vain: at every hash a hit,
        // scanning it for each refused hit would take the whole thread.
        const std::array<uint64_t, 3> jobs_now = {session_.jobs.front().library_id, session_.jobs.back().library_id,
                                                  session_.jobs.size()};
        // First id, last id and count stand for the job list: jobs 7, 8, 9 give {7, 9, 3}, and a
        // new job 10 makes it {7, 10, 4}. The initial zeros match no list here, since a job was
        // just found and the count is at least 1.
        const bool may_evict = jobs_now != jobs_at_full_queue_;
        size_t evicted = 0;
        // The function passed tells whether a job still exists, so queued shares of jobs that do
        // not may make room. A null function means no search.
        const bool queued = digests_->seal(
            {hit.job_id, job->epoch, job->header, hit.nonce, hit.final_hash},
            may_evict ? std::function<bool(uint64_t)>([this](uint64_t library_id) {
                return std::any_of(session_.jobs.begin(), session_.jobs.end(),
                                   [library_id](const SessionJob& j) { return j.library_id == library_id; });
            })
                      : nullptr,
            &evicted);
        // Remembered only when the hit found no place even so; later hits then skip the search
        // until the job list changes.
        if (!queued) jobs_at_full_queue_ = jobs_now;
        // Evicted: hits of jobs gone since, stale as they would be once sealed.
        sealing_ -= evicted;
        // Evicted shares never reach on_sealed(), so they leave sealing_ here. With 5 being
        // sealed, 2 evicted and this one queued, the count becomes 5 - 2 + 1 = 4. If it drifted, a
        // stop would wait for shares that never come.
        session_.counts.stale += evicted;
        if (queued)
            ++sealing_;
        else
            ++session_.counts.digest_queue_full;
    }

    // Takes back a share that seal() queued. It is submitted only if the evaluation succeeded, its
    // hash agrees with the library's, and a connection is open.
    void on_sealed(const SealedShare& sealed) {
        // Done first and on every path, since maybe_finish() below waits for this count to reach
        // zero.
        --sealing_;
        const ShareToSeal& share = sealed.share;
        if (!sealed.error.empty() || !sealed.agrees) {
            ++session_.counts.dropped;
            if (!sealed.error.empty())
                report_warning("share of nonce " + nonce_text(share.nonce) + " not submitted: " + sealed.error);
            else
                report_warning("the library's final hash " + to_hex(share.library_final_hash) + " for nonce " +
                               nonce_text(share.nonce) + " of epoch " + std::to_string(share.epoch) +
                               " differs from the light evaluation's " + to_hex(sealed.light_final_hash) +
                               "; share not submitted (is the DAG file damaged? `orvandelix dags verify` checks it)");
        } else if (connection_.is_open()) {
            // The session judges the hit only now, so a job that went while the share was being
            // evaluated is noticed before anything is sent.
            const HitDecision decision = session_take_hit(session_, share.library_id, share.nonce, Clock::now());
            if (decision.verdict == HitVerdict::submit)
                connection_.send(eth_proxy_submit_work(decision.request_id, share.nonce, decision.header,
                                                       sealed.mix_digest));
        } else {
            ++session_.counts.stale;  // its connection, and the job with it, went while it was sealed
        }
        failover_.submits_changed();
        // The last share sealed may have led to no submit, in which case no answer will come to
        // end the stop.
        if (stopping_) maybe_finish();
    }

    // ---- DAG files ---------------------------------------------------------

    // The large pages of the epochs a load of epoch is for. With
    // --preload-next the first load makes room for the next epoch too; later
    // on two epochs are held at a time, the room of the one released going
    // to the next one's load (which asks for the difference in size).
    uint64_t large_pages_to_hold(uint64_t epoch, bool preload) {
        uint64_t pages = huge_pages_of_epoch(epoch);
        if (options_.preload_next && !preload && epoch + 1 < ORVANDELIX_EPOCH_COUNT &&
            !room_for_next_asked_.exchange(true))
            pages += huge_pages_of_epoch(epoch + 1);
        return pages;
    }

    // From the loading thread: said on the run's own.
    void say_large_pages(LargePagesBeforeLoad said) {
        if (said.refused.empty() && said.hint.empty()) return;
        boost::asio::post(io_, [said = std::move(said)] {
            if (!said.refused.empty()) report_warning(said.refused);
            if (!said.hint.empty()) report_message(said.hint);
        });
    }

    // With --preload-next, the next epoch's storage is loaded beside the
    // current one as soon as its file is valid, when the memory left with
    // the current epoch loaded takes it and still leaves a margin; asked
    // (or refused, saying so) once per epoch.
    void consider_preload() {
        // Needs an epoch already loaded, and one after it: the last epoch, count - 1, has no
        // successor to preload.
        if (!options_.preload_next || !epoch_ || stopping_ || *epoch_ + 1 >= ORVANDELIX_EPOCH_COUNT) return;
        const uint64_t next = *epoch_ + 1;
        if (preload_considered_ == next) return;
        // The memory a load under way takes is not free yet: looked at once it is done.
        if (driver_->load_under_way()) return;
        const std::optional<DagFile> file = find_dag_file(next);
        if (!file || file->state != DagState::valid) return;  // looked at again once its build ends
        // Marked only after the file proved valid. The returns above leave the question open, so
        // the status timer and finished builds can ask again; from here on the answer is final for
        // this epoch.
        preload_considered_ = next;
        // If the next file took 5 GiB, 6 GiB would be needed with the margin of 1 GiB. A headroom
        // of 3 GiB plus 4 GiB of an epoch kept aside gives 7, which is enough.
        const uint64_t needed = dag_file_bytes(next) + PRELOAD_MEMORY_MARGIN;
        std::optional<MemoryHeadroom> memory = memory_headroom();
        // An epoch kept aside is released before the preload starts.
        if (const std::optional<uint64_t> kept = driver_->epoch_kept_aside(); memory && kept)
            memory->bytes += dag_file_bytes(*kept);
        // When the headroom cannot be determined, memory is empty and the preload goes ahead.
        if (memory && memory->bytes < needed)
            return report_warning("not preloading epoch " + std::to_string(next) + ": it takes " +
                                  human_bytes(dag_file_bytes(next)) + " plus " + human_bytes(PRELOAD_MEMORY_MARGIN) +
                                  " kept free beside epoch " + std::to_string(*epoch_) + "'s, " + memory->source +
                                  " allows " + human_bytes(memory->bytes) + "; the change to it loads it then");
        driver_->preload(next);
    }

    // The pool's current work is of an epoch whose file the disk cannot
    // take: that pool is of no use here, another one's work may be.
    void on_load_refused(uint64_t epoch, const std::string& reason) {
        // Only the latest job counts: if the pool has moved on to another epoch, or the connection
        // is gone, the refusal concerns work no longer wanted and is merely reported.
        if (!stopping_ && connection_.is_open() && !session_.jobs.empty() && session_.jobs.back().epoch == epoch) {
            connection_.close();
            return on_lost("taken for down: " + reason, CloseCause::work_refused);
        }
        report_warning(reason);  // work gone already; nothing to leave
    }

    void report_started(const EpochChanges::Started& started) {
        // The state none means that no build was started, so there is nothing to tell.
        if (started.outcome.state != EpochBuildState::none)
            report_background_build(report_, started.outcome, started.line);
    }

    // Goes through the files on disk and picks those of the given epochs, so an epoch without a
    // file is passed over silently. A file that cannot be removed gives a warning and the rest are
    // still tried.
    void prune(const std::vector<uint64_t>& epochs) {
        if (epochs.empty()) return;
        for (const DagFile& f : list_dag_files()) {
            if (std::find(epochs.begin(), epochs.end(), f.epoch) == epochs.end()) continue;
            std::string error;
            switch (prune_dag_file(f, false, &error)) {
                case PruneStep::removed:
                    report_dag_removed(report_, f.epoch, f.path, f.size, DagRemoval::pruned);
                    break;
                case PruneStep::locked:
                    // A lock held by another process is respected: the file stays, and this is not
                    // counted as a failure.
                    report_warning("kept " + f.path + " (epoch " + std::to_string(f.epoch) +
                                   "): another process is building it");
                    break;
                case PruneStep::failed: report_warning("cannot remove " + f.path + ": " + error); break;
            }
        }
    }

    // True only when the file was really removed, which run() passes on in its outcome. A file
    // found whole is kept, and an absent one needs nothing; neither is reported.
    bool remove_unfinished(const UnfinishedDagFile& file) {
        std::string error;
        switch (remove_unfinished_dag_file(file, &error)) {
            case UnfinishedRemoval::removed:
                report_dag_removed(report_, file.epoch, file.path, 0, DagRemoval::unfinished);
                return true;
            case UnfinishedRemoval::failed:
                report_warning("cannot remove the unfinished epoch " + std::to_string(file.epoch) + " DAG file " +
                               file.path + ": " + error);
                return false;
            case UnfinishedRemoval::whole:
            case UnfinishedRemoval::absent: return false;
        }
        return false;
    }

    // At the run's end: a background build that created its file stops and
    // removes it with its lock file; one that does not end in a moment has
    // only the file removed here, its lock file held by its own thread.
    void end_background_build() {
        const std::optional<UnfinishedDagFile> build = epochs_.unfinished_build();
        if (!build) return;
        const EpochBuildOutcome ended = epochs_.stop_unfinished_build(kBackgroundStopWait);
        if (ended.state == EpochBuildState::running) {
            remove_unfinished(*build);
        } else if (ended.state == EpochBuildState::failed && !find_dag_file(build->epoch)) {
            report_dag_removed(report_, build->epoch, build->path, 0, DagRemoval::unfinished);
        }
    }

    // ---- timers ----------------------------------------------------------

    // The next epoch's build once the loaded one has been mined for the delay.
    void schedule_next_build(Clock::time_point due) {
        next_build_timer_.expires_at(due);
        next_build_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping_) return;
            report_started(epochs_.on_build_due(Clock::now()));
            consider_preload();
        });
    }

    void schedule_hashrate() {
        // Armed again after each expiry, also when no report could be sent, so reporting resumes
        // by itself after a reconnect or a return to a pool of this dialect.
        hashrate_timer_.expires_after(to_ms(options_.hashrate_interval));
        hashrate_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || finished_) return;
            if (logged_in_ && eth_proxy() && connection_.is_open()) {
                // Rounded to whole hashes per second: 1234.6 becomes 1235.
                const auto rate = static_cast<uint64_t>(hashrate_of(window_) + 0.5);
                // Some pools never answer these: only the latest one is awaited.
                if (hashrate_request_) session_.pending.erase(*hashrate_request_);
                // The id is kept so that the next round can take an unanswered report out of the
                // pending requests, which would otherwise grow by one each interval.
                hashrate_request_ = session_request(session_, RequestKind::submit_hashrate, Clock::now());
                connection_.send(eth_proxy_submit_hashrate(*hashrate_request_, rate, client_id_));
            }
            schedule_hashrate();
        });
    }

    void schedule_status() {
        status_timer_.expires_after(to_ms(options_.status_interval));
        status_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || finished_) return;
            hashrate_sample(window_, Clock::now(), driver_->hashes());
            StatusFigures figures;
            figures.hashrate = hashrate_of(window_);
            figures.counts = session_.counts;
            figures.pool = connection_.is_open() ? pool_text() : "";
            figures.epoch = epoch_;
            if (const std::optional<LoadUnderWay> load = driver_->load_under_way()) {
                figures.loading_epoch = load->epoch;
                figures.preloading = load->preload;
                if (const long tenths = progress_tenths_now(); tenths >= 0)
                    figures.loading_percent = static_cast<double>(tenths) / 10;
            }
            figures.uptime = seconds_since(started_);
            figures.repeated_notices = notices_.unsaid_total();
            report_status(report_, figures);
            consider_preload();  // a file built meanwhile by another process
            schedule_status();
        });
    }

    void schedule_sample() {
        const Clock::time_point now = Clock::now();
        if (const std::optional<NoticeLog::Unsaid> unsaid = notices_.count_due(now))
            report_pool_notice(unsaid_notices_text(*unsaid));
        const uint64_t hashes = driver_->hashes();
        hashrate_sample(window_, now, hashes);
        if (options_.api != nullptr) {
            hashrate_sample(window_10s_, now, hashes);
            hashrate_sample(window_15m_, now, hashes);
            publish_api(now, hashes);
        }
        sample_timer_.expires_after(std::chrono::seconds(1));
        sample_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec && !finished_) schedule_sample();
        });
    }

    // Polls the count of stop requests every 50 ms. The first begins an orderly stop, the second
    // ends the waiting. If both arrive within one interval, this round begins the stop and the
    // next, 50 ms later, cuts it short.
    void schedule_stop_check() {
        stop_timer_.expires_after(milliseconds(50));
        stop_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || finished_) return;
            const int requests = stop_requests_();
            if (requests >= 2 && stopping_) return finish_up();  // asked again: no more waiting
            if (requests >= 1 && !stopping_) begin_stop();
            schedule_stop_check();
        });
    }

    // ---- the monitoring API ------------------------------------------------

    // Copied here, on the thread that owns every figure, so that the API
    // shows what the status line shows; the box's lock is the only one
    // taken, and nothing is held under it.
    void publish_api(Clock::time_point now, uint64_t hashes) {
        monitor::MinerState state;
        state.unix_time = unix_now();
        state.uptime = seconds_since(started_);
        state.current_pool = pool_index_;
        for (size_t i = 0; i < options_.pools.size(); ++i)
            state.pools.push_back({pool_label(options_.pools[i]), i == pool_index_ ? connection_state_ : "standby"});
        state.epoch = epoch_;
        DagsUnderWay dags;
        dags.mined = epoch_;
        dags.load = driver_->load_under_way();
        if (const long tenths = progress_tenths_now(); dags.load && tenths >= 0)
            dags.load_percent = static_cast<double>(tenths) / 10;
        dags.build = epochs_.running_build();
        dags.kept_aside = driver_->epoch_kept_aside();
        describe_dags(dags, dag_file_state_key, state);
        state.large_pages = large_pages_;
        state.hashrate_10s = hashrate_of(window_10s_);
        state.hashrate_60s = hashrate_of(window_);
        state.hashrate_15m = hashrate_of(window_15m_);
        state.hashes = hashes;
        state.shares = session_.counts;
        state.last_share = last_share_;
        for (const SaidWarning& warning : recent_warnings()) state.warnings.push_back({warning.unix_time, warning.text});
        for (const SaidWarning& notice : recent_pool_notices())
            state.pool_notices.push_back({notice.unix_time, notice.text});
        state.repeated_notices = notices_.unsaid_total();
        state.output_lines_dropped = output_lines_dropped();
        options_.api->publish(state);

        const double seconds = std::chrono::duration<double>(now - history_at_).count();
        if (seconds < monitor::HISTORY_INTERVAL_SECONDS) return;
        monitor::HistoryInterval interval;
        interval.end_unix_time = state.unix_time;
        interval.hashrate = hashes >= history_hashes_ ? static_cast<double>(hashes - history_hashes_) / seconds : 0;
        interval.accepted = session_.counts.accepted - history_counts_.accepted;
        interval.rejected = session_.counts.rejected - history_counts_.rejected;
        interval.stale = session_.counts.stale - history_counts_.stale;
        options_.api->add_interval(interval);
        history_at_ = now;
        history_hashes_ = hashes;
        history_counts_ = session_.counts;
    }

    // ---- stopping ----------------------------------------------------------

    void fail(const std::string& error) {
        // The first error is kept, since later ones may just follow from it. begin_stop() does
        // nothing the second time, so fail() may be called repeatedly.
        if (fatal_error_.empty()) fatal_error_ = error;
        begin_stop();
    }

    // Workers stop and hand over what they hold; those hits are submitted,
    // their answers awaited (at most the response timeout), then we close.
    void begin_stop() {
        if (stopping_) return;
        stopping_ = true;
        if (fatal_error_.empty())
            report_message("stopping: the workers hand over their last hits, then the pool's answers are awaited "
                           "(Ctrl-C again to quit at once)");
        failover_.stop();
        driver_->finish();
        epochs_.stop();  // after finish: an abandoned load is never taken for a failure
        next_build_timer_.cancel();
    }

    // The driver's finished event comes here. From now on only shares being sealed and answers to
    // submits can hold up the end.
    void on_driver_finished() {
        driver_done_ = true;
        // Read now that the workers have finished, so the summary has the complete count.
        final_hashes_ = driver_->hashes();
        // Lets the loop end. Since this is the only release, even a stop cut short by a second
        // request lasts until the driver reports that it has finished.
        work_.reset();
        maybe_finish();
        // Without this check the timer below would be armed after finish_up() had cancelled them
        // all, and would hold run() for the whole response timeout.
        if (finished_) return;
        final_timer_.expires_after(to_ms(options_.response_timeout));
        final_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) finish_up();
        });
    }

    // Called wherever a wait may have ended: a lost connection, an answer, a sealed share or the
    // driver's end. With a connection open, both counts must be zero; without one, shares still
    // being sealed are not waited for, as they could not be sent.
    void maybe_finish() {
        if (!driver_done_) return;
        if (!connection_.is_open() || (sealing_ == 0 && session_pending_submits(session_) == 0)) finish_up();
    }

    // Nothing left to wait for: every timer and the connection go, so the
    // context runs out of work and run() returns. A timer that had already
    // expired is not cancelled (its handler is queued and runs with success),
    // so every handler that re-arms its timer checks finished_ first: one
    // left to re-arm would keep run() from ever returning.
    void finish_up() {
        if (finished_) return;
        // Set before anything is closed or cancelled, so that a handler already queued finds it
        // and does not re-arm.
        finished_ = true;
        if (!driver_done_) driver_->finish();  // a second Ctrl-C before the workers stopped
        if (connection_.is_open()) {
            connection_.close();
            session_connection_lost(session_);  // counts the submits left unanswered
        }
        failover_.stop();
        for (boost::asio::steady_timer* timer :
             {&login_timer_, &status_timer_, &sample_timer_, &stop_timer_, &final_timer_,
              &hashrate_timer_})
            timer->cancel();
    }

    const MineOptions& options_;
    const Report report_;
    std::function<int()> stop_requests_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;  // while the driver runs
    LineConnection connection_;
    FailoverControl failover_;
    boost::asio::steady_timer login_timer_, status_timer_, sample_timer_, stop_timer_, final_timer_,
        hashrate_timer_;
    boost::asio::steady_timer next_build_timer_{io_};
    std::random_device random_;
    std::map<std::string, uint64_t> epoch_of_seed_;
    EpochChanges epochs_;  // before the driver, whose loads wait on it
    std::optional<SearchDriver> driver_;
    std::optional<MixDigests> digests_;  // with a pool of the older dialect
    Hash256 client_id_{};                // eth_submitHashrate's, new each run
    std::optional<uint64_t> prepared_epoch_;
    size_t sealing_ = 0;  // hits being evaluated for their mix digest
    std::array<uint64_t, 3> jobs_at_full_queue_{};  // the jobs (first, last, count) when a hit found it full
    std::optional<uint64_t> hashrate_request_;
    MiningSession session_;
    HashrateWindow window_;
    // The API's other windows, sampled only with --api.
    HashrateWindow window_10s_{std::chrono::seconds(10), {}};
    HashrateWindow window_15m_{std::chrono::minutes(15), {}};
    std::string connection_state_ = "connecting";
    std::optional<monitor::LastShare> last_share_;
    std::optional<bool> large_pages_;
    Clock::time_point history_at_;  // the end of the last history interval
    uint64_t history_hashes_ = 0;
    ShareCounts history_counts_;
    NoticeLog notices_;
    JobLineRate job_lines_;
    size_t pool_index_ = 0;
    std::optional<uint64_t> epoch_;
    std::optional<uint64_t> preload_considered_;
    std::atomic<bool> room_for_next_asked_{false};  // on the loading threads
    Clock::time_point started_;
    uint64_t final_hashes_ = 0;
    bool logged_in_ = false;
    bool stopping_ = false;
    bool driver_done_ = false;
    bool finished_ = false;
    std::string fatal_error_;
};

}  // namespace

// Blocks for the whole run. seeds must hold the seed hash of epoch n at position n. stop_requests
// returns how often a stop has been asked for so far and is polled from the loop.
MineOutcome run_mining(const Library& library, const MineOptions& options, const std::vector<Hash256>& seeds,
                       const std::function<int()>& stop_requests) {
    // Done before the client exists, so that the password is already known for hiding when the
    // first pool text is printed.
    hide_in_pool_text(options.password);
    MiningClient client(library, options, seeds, stop_requests);
    return client.run();
}

}  // namespace orvtool::mine
