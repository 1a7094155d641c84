// What `orvandelix mine` tells its user: one line per event, as text or
// (with --json) as a JSON object with a timestamp, on standard output;
// warnings as text on standard error either way. Nothing here ever sees
// the password. While a ReportOutput lives, saying a line never waits on
// the output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mining_session.h"
#include "pool_text.h"
#include "next_epoch_build.h"

namespace orvtool::mine {

struct Report {
    bool json = false;
};

struct StatusFigures {
    double hashrate = 0;  // over the last minute
    ShareCounts counts;
    std::string pool;  // host:port, or "" while none is connected
    std::optional<uint64_t> epoch;
    std::optional<uint64_t> loading_epoch;  // a load under way
    bool preloading = false;                // that load is ahead of the change
    std::optional<double> loading_percent;  // that load builds its file: how far
    double uptime = 0;  // seconds
    uint64_t repeated_notices = 0;  // pool notices not said on a line of their own
};

struct SummaryFigures {
    ShareCounts counts;
    uint64_t hashes = 0;
    double uptime = 0;
    uint64_t repeated_notices = 0;
};

// tls: the TLS version the connection runs ("TLSv1.3"), "" in the clear.
void report_connected(const Report& report, const std::string& pool, const char* dialect,
                      const std::string& tls = "");
void report_login(const Report& report, const std::string& pool, const std::string& user,
                  const std::string& extranonce_hex);
void report_job(const Report& report, const SessionJob& job, bool clean);
// Instead of a line per job while jobs come fast: how many came in the last seconds.
void report_job_count(const Report& report, uint64_t jobs, int seconds);
void report_epoch(const Report& report, uint64_t epoch, const std::string& summary);
// The next epoch's storage is loaded, kept for its first job.
void report_preloaded(const Report& report, uint64_t epoch, const std::string& summary);
void report_share(const Report& report, const AnswerOutcome& outcome);
void report_status(const Report& report, const StatusFigures& figures);
// JSON only: an attempt to connect starts (its time for backoff figures).
void report_connecting(const Report& report, const std::string& pool);
// The next attempt, when there is one: the pool and the wait before it.
struct RetryPlan {
    std::string pool;
    double delay = 0;  // seconds
};
// A connection that ended (was_connected) or an attempt that failed.
void report_disconnected(const Report& report, const std::string& pool, bool was_connected,
                         const std::string& reason, const std::optional<RetryPlan>& retry);
// A background build of the next epoch's DAG that started, ended, failed
// or was not started, with its line (epoch_build_text's, or start's).
void report_background_build(const Report& report, const EpochBuildOutcome& outcome, const std::string& line);
// A DAG file removed by the run: one it built, now two epochs back, or one
// it began and left unfinished at the stop.
enum class DagRemoval { pruned, unfinished };
void report_dag_removed(const Report& report, uint64_t epoch, const std::string& path, uint64_t bytes,
                        DagRemoval why);
// The first batch counted on a newly loaded epoch, on the pool's job (""
// when gone already), seconds after the epoch's first job when known.
void report_first_hashes(const Report& report, uint64_t epoch, const std::string& job,
                         std::optional<double> seconds_after_job);
void report_summary(const Report& report, const SummaryFigures& figures);
// "orvandelix: warning: ..." on standard error.
void report_warning(const std::string& text);
// "orvandelix: ..." on standard error, never dropped: the few lines of the
// stop.
void report_message(const std::string& text);

class OutputQueue;

// While one lives, every line above goes through a bounded queue to a
// writer thread of its own (output_queue.h): when the output is not read,
// lines are dropped and counted, one line says how many where they went
// missing, and the summary is written all the same. Without one, lines are
// written at once. Made on the thread that says the lines, before the
// first, and gone after the last.
class ReportOutput {
public:
    ReportOutput();
    ~ReportOutput();  // close()
    ReportOutput(const ReportOutput&) = delete;
    ReportOutput& operator=(const ReportOutput&) = delete;
    // Writes what is still queued, waiting on the output as long as it
    // takes; later lines are written at once.
    void close();

private:
    std::unique_ptr<OutputQueue> queue_;
};

// Lines the queue dropped so far.
uint64_t output_lines_dropped();

// The last warnings said, oldest first, for the monitoring API (any thread).
inline constexpr size_t RECENT_WARNINGS = 16;
struct SaidWarning {
    double unix_time = 0;
    std::string text;
};
std::vector<SaidWarning> recent_warnings();

// A pool notice NoticeLog let through, or its count of the rest: on
// standard error like a warning, but kept apart from the tool's own
// warnings, so that no pool can push those out of the API's list.
inline constexpr size_t RECENT_POOL_NOTICES = 16;
void report_pool_notice(const std::string& text);
std::vector<SaidWarning> recent_pool_notices();

// The monitoring API serves at this address ("127.0.0.1:4068").
void report_api(const Report& report, const std::string& address);

// "1.23 MH/s".
std::string format_hashrate(double hashes_per_second);

}  // namespace orvtool::mine
