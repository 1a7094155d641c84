/*
 * Turns what happens in the run into output lines, as plain text or as one JSON object a line,
 * depending on report.json. The report functions build the line and pass it to say or say_always,
 * which hand it to the queue while a ReportOutput exists and write it directly otherwise. Warnings
 * and pool notices go to stderr as text in both modes, and the latest of each are also kept in a
 * bounded list under its own lock, for recent_warnings and recent_pool_notices to copy.
 */
#include "mine_report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "output_queue.h"
#include "progress_bar.h"

namespace orvtool::mine {
namespace {

using Json = nlohmann::ordered_json;

// What may wait for the writer: a burst of share lines or some minutes of
// status lines, in a few hundred KiB at most. Counted in lines and in bytes
// of text, newlines included.
constexpr OutputBound OUTPUT_BOUND{1024, 256 * 1024};

// Set by the one ReportOutput, on the thread that says every line, before
// its first line and after its last.
OutputQueue* g_output = nullptr;

// Also the queue's writer, so queued and direct lines come out alike. The flush hands over each
// line at once; stdout into a pipe or file would otherwise hold lines back until its buffer fills.
void write_line(OutputStream stream, const std::string& line) {
    std::FILE* file = stream == OutputStream::out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

// Given to the queue to word the line that stands where others were dropped: 1 gives "1 line", 3
// gives "3 lines".
std::string gap_line(uint64_t dropped) {
    return "orvandelix: warning: " + std::to_string(dropped) + " line" + (dropped == 1 ? "" : "s") +
           " of output dropped here: the output was not read as fast as the run wrote it";
}

// Each line goes out whole, and in the order said across both streams.
void say(OutputStream stream, std::string line) {
    if (g_output != nullptr) {
        g_output->push(stream, std::move(line));
        return;
    }
    write_line(stream, line);
}

// For lines that must not be lost to a full queue: push_always takes the place of push.
void say_always(OutputStream stream, std::string line) {
    if (g_output != nullptr) return g_output->push_always(stream, std::move(line));
    write_line(stream, line);
}

// The start of a JSON line. Json is the ordered kind, so timestamp and event stay in front and the
// other keys follow in the order they are set. The time is in seconds, rounded to the millisecond:
// 12.34567 becomes 12.346.
Json event(const char* name) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json line;
    line["timestamp"] = std::round(now * 1000) / 1000;
    line["event"] = name;
    return line;
}

// With the replace handler, invalid UTF-8 in a string becomes a replacement character; the default
// handler would throw here. The indent of -1 keeps the object on one line.
void emit(const Json& line) { say(OutputStream::out, line.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void emit(const std::string& text) { say(OutputStream::out, text); }

// Padded to 16 digits, so 255 gives 0x00000000000000ff; with the prefix and the terminator that
// takes 19 of the 24 bytes. In JSON it goes out as a string, since a reader that keeps numbers as
// doubles would lose digits of a 64-bit value.
std::string nonce_hex(uint64_t nonce) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(nonce));
    return text;
}

// Six significant digits without trailing zeros: 2.5 stays 2.5 and 4294967296 becomes 4.29497e+09.
// The JSON lines carry the double itself.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Zero counts are written too, so the set of keys is the same in each line, unlike in counts_text,
// which leaves out the rarer counts when they are zero.
Json counts_json(const ShareCounts& counts) {
    Json out;
    out["accepted"] = counts.accepted;
    out["rejected"] = counts.rejected;
    out["stale"] = counts.stale;
    out["submitted"] = counts.submitted;
    out["unanswered"] = counts.unanswered;
    Json not_submitted;
    not_submitted["mix_digest_queue_full"] = counts.digest_queue_full;
    not_submitted["job_share_limit"] = counts.job_share_limit;
    not_submitted["too_many_unanswered"] = counts.answer_limit;
    out["not_submitted"] = not_submitted;
    return out;
}

std::string counts_text(const ShareCounts& counts) {
    std::string text = std::to_string(counts.accepted) + " accepted, " + std::to_string(counts.rejected) +
                       " rejected, " + std::to_string(counts.stale) + " stale";
    if (counts.unanswered != 0) text += ", " + std::to_string(counts.unanswered) + " unanswered";
    // Each reason pairs with a key under not_submitted in counts_json; a new reason has to be
    // added in both places.
    const std::pair<uint64_t, const char*> not_submitted[] = {{counts.digest_queue_full, "mix digest queue full"},
                                                             {counts.job_share_limit, "job's share limit"},
                                                             {counts.answer_limit, "too many unanswered"}};
    for (const auto& [count, why] : not_submitted)
        if (count != 0) text += ", " + std::to_string(count) + " not submitted: " + why;
    return text;
}

}  // namespace

std::string format_hashrate(double rate) {
    static constexpr const char* kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s"};
    int unit = 0;
    // 1234567 is divided twice and gives "1.23 MH/s". The bound on unit keeps the index inside
    // kUnits, so 5e12 stays in the last unit as "5000.00 GH/s".
    while (rate >= 1000 && unit < 3) {
        rate /= 1000;
        ++unit;
    }
    char text[32];
    // Both formats take the same two arguments, a double and a string; a changed format must keep
    // to that.
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", rate, kUnits[unit]);
    return text;
}

void report_connected(const Report& report, const std::string& pool, const char* dialect, const std::string& tls) {
    if (!report.json) return emit("connected to " + pool + " (" + dialect + (tls.empty() ? "" : ", " + tls) + ")");
    Json line = event("connected");
    line["pool"] = pool;
    line["protocol"] = dialect;
    // Null says the connection is in the clear, where the text form just leaves the version out.
    line["tls"] = tls.empty() ? Json(nullptr) : Json(tls);
    emit(line);
}

void report_login(const Report& report, const std::string& pool, const std::string& user,
                  const std::string& extranonce_hex) {
    // An empty extranonce is left out of the text but stays in the JSON line as an empty string.
    if (!report.json)
        return emit("logged in to " + pool + " as " + printable(user) +
                    (extranonce_hex.empty() ? "" : ", extranonce " + extranonce_hex));
    Json line = event("login");
    line["pool"] = pool;
    line["user"] = printable(user);
    line["extranonce"] = extranonce_hex;
    emit(line);
}

void report_job(const Report& report, const SessionJob& job, bool clean) {
    if (!report.json)
        return emit("job " + printable(job.pool_id) + ": epoch " + std::to_string(job.epoch) + ", difficulty " +
                    number(job.difficulty) + (clean ? ", clean" : ""));
    Json line = event("job");
    line["job"] = printable(job.pool_id);
    line["epoch"] = job.epoch;
    line["difficulty"] = job.difficulty;
    line["clean"] = clean;
    emit(line);
}

void report_job_count(const Report& report, uint64_t jobs, int seconds) {
    if (!report.json)
        return emit(std::to_string(jobs) + " jobs in the last " + std::to_string(seconds) + " s");
    Json line = event("jobs");
    line["count"] = jobs;
    line["seconds"] = seconds;
    emit(line);
}

void report_epoch(const Report& report, uint64_t epoch, const std::string& summary) {
    if (!report.json) return emit(summary);
    Json line = event("epoch");
    line["epoch"] = epoch;
    line["summary"] = summary;
    emit(line);
}

void report_preloaded(const Report& report, uint64_t epoch, const std::string& summary) {
    // The addition is part of the summary in both forms, and tells this line from that of
    // report_epoch, which prints its summary as given.
    const std::string text = summary + ", kept for the epoch's first job";
    if (!report.json) return emit(text);
    Json line = event("preloaded");
    line["epoch"] = epoch;
    line["summary"] = text;
    emit(line);
}

void report_share(const Report& report, const AnswerOutcome& outcome) {
    // Adding a half before the cast rounds to the nearest millisecond: 0.0126 s gives 12.6, then
    // 13.1, then 13. This holds for times that are not negative.
    const int ms = static_cast<int>(outcome.seconds * 1000 + 0.5);
    if (!report.json) {
        std::string text = std::string("share ") + (outcome.ok ? "accepted" : "rejected") + ": job " +
                           printable(outcome.request.pool_job_id) + ", nonce " + nonce_hex(outcome.request.nonce) +
                           " (" + std::to_string(ms) + " ms)";
        if (!outcome.ok) text += ": " + printable(outcome.message);
        return emit(text);
    }
    Json line = event("share");
    line["result"] = outcome.ok ? "accepted" : "rejected";
    line["job"] = printable(outcome.request.pool_job_id);
    line["nonce"] = nonce_hex(outcome.request.nonce);
    line["ms"] = ms;
    if (!outcome.ok) line["message"] = printable(outcome.message);
    emit(line);
}

// "epoch 3", "epoch 3, loading epoch 4", "loading epoch 0 (41.5 %)",
// "epoch (none)".
static std::string status_epoch_text(const StatusFigures& figures) {
    std::string text = figures.epoch ? "epoch " + std::to_string(*figures.epoch) : "";
    if (figures.loading_epoch) {
        // The comma is needed only after a mined epoch; before the first load the text starts with
        // the loading part.
        if (!text.empty()) text += ", ";
        text += std::string(figures.preloading ? "preloading" : "loading") + " epoch " +
                std::to_string(*figures.loading_epoch);
        if (figures.loading_percent) {
            char percent[32];
            std::snprintf(percent, sizeof percent, " (%.1f %%)", *figures.loading_percent);
            text += percent;
        }
    }
    return text.empty() ? "epoch (none)" : text;
}

// In text, figures that do not apply are left out or worded as "(none)". The JSON line keeps the
// keys and writes null for a missing epoch, load or percentage, so a reader can tell "not known"
// from zero.
void report_status(const Report& report, const StatusFigures& figures) {
    if (!report.json)
        return emit("status: " + format_hashrate(figures.hashrate) + " over the last minute; shares " +
                    counts_text(figures.counts) + "; pool " + (figures.pool.empty() ? "(none)" : figures.pool) +
                    "; " + status_epoch_text(figures) + "; uptime " +
                    format_duration(figures.uptime) +
                    (figures.repeated_notices == 0
                         ? ""
                         : "; " + std::to_string(figures.repeated_notices) + " pool notices not shown"));
    Json line = event("status");
    line["hashrate"] = std::round(figures.hashrate);
    line["shares"] = counts_json(figures.counts);
    line["pool"] = figures.pool;
    line["epoch"] = figures.epoch ? Json(*figures.epoch) : Json();
    // The percentage can be missing while a load is under way, so it has a null of its own inside
    // the loading object.
    if (figures.loading_epoch) {
        Json loading;
        loading["epoch"] = *figures.loading_epoch;
        loading["preload"] = figures.preloading;
        loading["percent"] = figures.loading_percent ? Json(*figures.loading_percent) : Json();
        line["loading"] = loading;
    } else {
        line["loading"] = Json();
    }
    line["uptime"] = std::round(figures.uptime * 10) / 10;
    line["repeated_notices"] = figures.repeated_notices;
    emit(line);
}

void report_connecting(const Report& report, const std::string& pool) {
    // Text output stays silent here, as the line for the connection or its failure names the pool
    // as well.
    if (!report.json) return;
    Json line = event("connecting");
    line["pool"] = pool;
    emit(line);
}

// Says the loss in two places in JSON mode: the warning on stderr, then the event on stdout. In
// text mode the warning is the only line. Without a retry plan the text names no next attempt and
// the event has no next_pool or retry_in.
void report_disconnected(const Report& report, const std::string& pool, bool was_connected,
                         const std::string& reason, const std::optional<RetryPlan>& retry) {
    std::string text = (was_connected ? "connection to " + pool + " lost: " : "connecting to " + pool + " failed: ") +
                       printable(reason);
    if (retry) {
        // A delay of 2.5 gives " in 2.5 s", zero gives " now". The same pool again reads as
        // reconnecting, another as trying that one.
        const std::string when = retry->delay > 0 ? " in " + number(retry->delay) + " s" : " now";
        text += retry->pool == pool ? "; reconnecting" + when : "; trying " + retry->pool + when;
    }
    report_warning(text);
    if (!report.json) return;
    Json line = event(was_connected ? "disconnected" : "connect_failed");
    line["pool"] = pool;
    if (retry) {
        line["next_pool"] = retry->pool;
        line["retry_in"] = retry->delay;
    }
    line["reason"] = printable(reason);
    emit(line);
}

void report_background_build(const Report& report, const EpochBuildOutcome& outcome, const std::string& line) {
    const bool warning = outcome.state == EpochBuildState::failed || outcome.state == EpochBuildState::not_started;
    // A warning goes to stderr in both modes and into the recent warnings; the text branch below
    // skips it so that it is not said twice.
    if (warning) report_warning(line);
    if (!report.json) {
        if (!warning) emit(line);
        return;
    }
    // Indexed by the value of the state, so the order here must follow the enumerators of
    // EpochBuildState; a state added there needs its name at the same place.
    static constexpr const char* kStates[] = {"none", "started", "built", "was_valid", "failed", "not_started"};
    Json json = event("background_build");
    json["epoch"] = outcome.epoch;
    json["state"] = kStates[static_cast<int>(outcome.state)];
    if (outcome.state == EpochBuildState::built) json["seconds"] = std::round(outcome.seconds * 10) / 10;
    json["message"] = line;
    emit(json);
}

void report_dag_removed(const Report& report, uint64_t epoch, const std::string& path, uint64_t bytes,
                        DagRemoval why) {
    const bool pruned = why == DagRemoval::pruned;
    const std::string what = "the epoch " + std::to_string(epoch) + " DAG file " + printable(path);
    // The size is told for a pruned file only. The JSON line has no field for it, so there it
    // appears just inside the message.
    const std::string text = pruned ? "removed " + what + " (" + human_bytes(bytes) + "), built by this run"
                                    : "removed " + what + ", left unfinished by the stop";
    if (!report.json) return emit(text);
    Json line = event("dag_removed");
    line["epoch"] = epoch;
    line["file"] = printable(path);
    line["reason"] = pruned ? "pruned" : "unfinished";
    line["message"] = text;
    emit(line);
}

void report_first_hashes(const Report& report, uint64_t epoch, const std::string& job,
                         std::optional<double> seconds_after_job) {
    // Starts empty and is read only when a time was given. For 1.2345 s the text shows two
    // decimals, while the JSON line rounds to the millisecond.
    char seconds[32] = "";
    if (seconds_after_job) std::snprintf(seconds, sizeof seconds, "%.2f", *seconds_after_job);
    if (!report.json)
        return emit("epoch " + std::to_string(epoch) + ": hashing" +
                    (seconds_after_job ? std::string(", ") + seconds + " s after its first job" : std::string()));
    Json line = event("first_hashes");
    line["epoch"] = epoch;
    line["job"] = job;
    line["seconds_after_job"] = seconds_after_job ? Json(std::round(*seconds_after_job * 1000) / 1000) : Json();
    emit(line);
}

// Always written, whatever the queue holds: the run's last word.
void report_summary(const Report& report, const SummaryFigures& figures) {
    // A run with no uptime gets a rate of 0 instead of a division by zero. This is the average
    // over the whole run, unlike the last minute's rate in the status lines.
    const double rate = figures.uptime > 0 ? static_cast<double>(figures.hashes) / figures.uptime : 0;
    // Read before the summary is queued, so lines dropped later are not in the figure.
    const uint64_t dropped = output_lines_dropped();
    if (!report.json)
        return say_always(OutputStream::out,
                          "summary: shares " + counts_text(figures.counts) + " (" +
                              std::to_string(figures.counts.submitted) + " submitted); " + format_hashrate(rate) +
                              " on average; uptime " + format_duration(figures.uptime) +
                              (dropped == 0 ? "" : "; " + std::to_string(dropped) + " output lines dropped"));
    Json line = event("summary");
    line["shares"] = counts_json(figures.counts);
    line["hashes"] = figures.hashes;
    line["hashrate"] = std::round(rate);
    line["uptime"] = std::round(figures.uptime * 10) / 10;
    line["repeated_notices"] = figures.repeated_notices;
    line["output_lines_dropped"] = dropped;
    say_always(OutputStream::out, line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace {

// A leaf lock: nothing else is taken while it is held.
std::mutex g_warnings_lock;
// Oldest first; remember_warning adds at the back and drops from the front.
std::deque<SaidWarning> g_warnings;

void remember_warning(const std::string& text) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::lock_guard<std::mutex> hold(g_warnings_lock);
    g_warnings.push_back({now, text});
    // One line comes in at a time, so removing one is enough to keep the list within
    // RECENT_WARNINGS.
    if (g_warnings.size() > RECENT_WARNINGS) g_warnings.pop_front();
}

}  // namespace

std::vector<SaidWarning> recent_warnings() {
    const std::lock_guard<std::mutex> hold(g_warnings_lock);
    // Copied while the lock is held, so the caller can go through the result while new warnings
    // come in.
    return {g_warnings.begin(), g_warnings.end()};
}

void report_api(const Report& report, const std::string& address) {
    const std::string url = "http://" + address + "/";
    if (!report.json) return emit("api: serving " + url + " (read-only: /api/summary, /api/history, /metrics)");
    Json line = event("api");
    line["address"] = address;
    line["url"] = url;
    emit(line);
}

namespace {

std::mutex g_pool_notices_lock;  // a leaf lock, like g_warnings_lock
// Kept apart from g_warnings, so that a pool sending many notices does not push the run's own
// warnings out of their list.
std::deque<SaidWarning> g_pool_notices;

}  // namespace

std::vector<SaidWarning> recent_pool_notices() {
    const std::lock_guard<std::mutex> hold(g_pool_notices_lock);
    return {g_pool_notices.begin(), g_pool_notices.end()};
}

void report_pool_notice(const std::string& text) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
        // The inner block frees the lock before say reaches the queue or the stream, which keeps
        // it a leaf lock and keeps slow output from holding up recent_pool_notices.
        const std::lock_guard<std::mutex> hold(g_pool_notices_lock);
        g_pool_notices.push_back({now, text});
        if (g_pool_notices.size() > RECENT_POOL_NOTICES) g_pool_notices.pop_front();
    }
    say(OutputStream::err, "orvandelix: warning: " + text);
}

void report_warning(const std::string& text) {
    // Remembered before it is said, so the warning is in the recent list even when the queue drops
    // its line.
    remember_warning(text);
    say(OutputStream::err, "orvandelix: warning: " + text);
}

// Not added to the recent warnings, and queued with push_always, unlike report_warning.
void report_message(const std::string& text) { say_always(OutputStream::err, "orvandelix: " + text); }

// Zero without a queue, since direct writes are not counted.
uint64_t output_lines_dropped() { return g_output != nullptr ? g_output->dropped() : 0; }

ReportOutput::ReportOutput() : queue_(std::make_unique<OutputQueue>(OUTPUT_BOUND, write_line, gap_line)) {
    // Set once the queue exists; from here on say and say_always go through it.
    g_output = queue_.get();
}

ReportOutput::~ReportOutput() {
    // The queue is closed while g_output still points to it, and the pointer is cleared before
    // queue_ is destroyed after this body. Lines said later are then written directly instead of
    // reaching a queue that is gone.
    close();
    g_output = nullptr;
}

// Leaves g_output set, so lines said between this and the destructor still go to the closed queue.
// The destructor calls it again, so OutputQueue::close has to bear a second call.
void ReportOutput::close() { queue_->close(); }

}  // namespace orvtool::mine
