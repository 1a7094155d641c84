#include "mine_report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "progress_bar.h"

namespace orvtool::mine {
namespace {

using Json = nlohmann::ordered_json;

Json event(const char* name) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json line;
    line["timestamp"] = std::round(now * 1000) / 1000;
    line["event"] = name;
    return line;
}

void emit(const Json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

void emit(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::string nonce_hex(uint64_t nonce) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(nonce));
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

Json counts_json(const ShareCounts& counts) {
    Json out;
    out["accepted"] = counts.accepted;
    out["rejected"] = counts.rejected;
    out["stale"] = counts.stale;
    out["submitted"] = counts.submitted;
    out["unanswered"] = counts.unanswered;
    return out;
}

std::string counts_text(const ShareCounts& counts) {
    std::string text = std::to_string(counts.accepted) + " accepted, " + std::to_string(counts.rejected) +
                       " rejected, " + std::to_string(counts.stale) + " stale";
    if (counts.unanswered != 0) text += ", " + std::to_string(counts.unanswered) + " unanswered";
    return text;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= 200) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

std::string format_hashrate(double rate) {
    static constexpr const char* kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s"};
    int unit = 0;
    while (rate >= 1000 && unit < 3) {
        rate /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", rate, kUnits[unit]);
    return text;
}

void report_connected(const Report& report, const std::string& pool, const char* dialect) {
    if (!report.json) return emit("connected to " + pool + " (" + dialect + ")");
    Json line = event("connected");
    line["pool"] = pool;
    line["protocol"] = dialect;
    emit(line);
}

void report_login(const Report& report, const std::string& pool, const std::string& user,
                  const std::string& extranonce_hex) {
    if (!report.json)
        return emit("logged in to " + pool + " as " + printable(user) +
                    (extranonce_hex.empty() ? "" : ", extranonce " + extranonce_hex));
    Json line = event("login");
    line["pool"] = pool;
    line["user"] = user;
    line["extranonce"] = extranonce_hex;
    emit(line);
}

void report_job(const Report& report, const SessionJob& job, bool clean) {
    if (!report.json)
        return emit("job " + printable(job.pool_id) + ": epoch " + std::to_string(job.epoch) + ", difficulty " +
                    number(job.difficulty) + (clean ? ", clean" : ""));
    Json line = event("job");
    line["job"] = job.pool_id;
    line["epoch"] = job.epoch;
    line["difficulty"] = job.difficulty;
    line["clean"] = clean;
    emit(line);
}

void report_epoch(const Report& report, uint64_t epoch, const std::string& summary) {
    if (!report.json) return emit(summary);
    Json line = event("epoch");
    line["epoch"] = epoch;
    line["summary"] = summary;
    emit(line);
}

void report_share(const Report& report, const AnswerOutcome& outcome) {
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
    line["job"] = outcome.request.pool_job_id;
    line["nonce"] = nonce_hex(outcome.request.nonce);
    line["ms"] = ms;
    if (!outcome.ok) line["message"] = outcome.message.substr(0, 200);
    emit(line);
}

void report_status(const Report& report, const StatusFigures& figures) {
    if (!report.json)
        return emit("status: " + format_hashrate(figures.hashrate) + " over the last minute; shares " +
                    counts_text(figures.counts) + "; pool " + (figures.pool.empty() ? "(none)" : figures.pool) +
                    "; epoch " + (figures.epoch ? std::to_string(*figures.epoch) : "(none)") + "; uptime " +
                    format_duration(figures.uptime));
    Json line = event("status");
    line["hashrate"] = std::round(figures.hashrate);
    line["shares"] = counts_json(figures.counts);
    line["pool"] = figures.pool;
    line["epoch"] = figures.epoch ? Json(*figures.epoch) : Json();
    line["uptime"] = std::round(figures.uptime * 10) / 10;
    emit(line);
}

void report_disconnected(const Report& report, const std::string& pool, const std::string& reason, double retry_in) {
    std::string text = "connection to " + pool + " lost: " + printable(reason);
    if (retry_in > 0) text += "; reconnecting in " + number(retry_in) + " s";
    report_warning(text);
    if (!report.json) return;
    Json line = event("disconnected");
    line["pool"] = pool;
    line["reason"] = reason.substr(0, 200);
    emit(line);
}

void report_summary(const Report& report, const SummaryFigures& figures) {
    const double rate = figures.uptime > 0 ? static_cast<double>(figures.hashes) / figures.uptime : 0;
    if (!report.json)
        return emit("summary: shares " + counts_text(figures.counts) + " (" + std::to_string(figures.counts.submitted) +
                    " submitted); " + format_hashrate(rate) + " on average; uptime " + format_duration(figures.uptime));
    Json line = event("summary");
    line["shares"] = counts_json(figures.counts);
    line["hashes"] = figures.hashes;
    line["hashrate"] = std::round(rate);
    line["uptime"] = std::round(figures.uptime * 10) / 10;
    emit(line);
}

void report_warning(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "orvandelix: warning: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace orvtool::mine
