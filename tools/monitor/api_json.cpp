#include "api_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace orvtool::monitor {
namespace {

using Json = nlohmann::ordered_json;

// Three decimals: milliseconds for times, enough for rates.
double rounded(double value) { return std::isfinite(value) ? std::round(value * 1000) / 1000 : 0; }

std::string dump_for_pages(const Json& document) {
    const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    // These bytes occur only inside strings in a JSON text, where the
    // escapes mean the same characters.
    for (const char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

// A default-made Json is null, so an unknown DAG gives null as a whole, while a known one without
// a percentage keeps its object with a null "percent".
Json dag_json(const std::optional<DagFileStatus>& dag) {
    if (!dag) return Json();
    Json out;
    out["epoch"] = dag->epoch;
    out["state"] = dag->state;
    out["percent"] = dag->percent ? Json(rounded(*dag->percent)) : Json();
    return out;
}

Json shares_json(const mine::ShareCounts& counts) {
    Json out;
    out["accepted"] = counts.accepted;
    out["rejected"] = counts.rejected;
    out["stale"] = counts.stale;
    out["unanswered"] = counts.unanswered;
    out["submitted"] = counts.submitted;
    out["dropped"] = counts.dropped;
    Json not_submitted;
    not_submitted["mix_digest_queue_full"] = counts.digest_queue_full;
    not_submitted["job_share_limit"] = counts.job_share_limit;
    not_submitted["too_many_unanswered"] = counts.answer_limit;
    out["not_submitted"] = not_submitted;
    return out;
}

}  // namespace

std::string summary_json(const MinerSnapshot& snapshot) {
    const RunFacts& facts = snapshot.facts;
    const MinerState& state = snapshot.state;
    Json out;
    out["time"] = rounded(state.unix_time);
    out["tool_version"] = facts.tool_version;
    out["library"] = facts.library;
    out["kernel"] = facts.kernel;
    out["processor_supported"] = facts.processor_supported;
    out["threads"] = facts.threads;
    out["batch"] = facts.batch;
    out["uptime"] = rounded(state.uptime);
    Json pools = Json::array();
    Json current;
    for (size_t i = 0; i < state.pools.size(); ++i) {
        Json pool;
        pool["address"] = state.pools[i].pool;
        pool["state"] = state.pools[i].state;
        pool["current"] = state.current_pool == i;
        if (state.current_pool == i) current = {{"address", state.pools[i].pool}, {"state", state.pools[i].state}};
        pools.push_back(pool);
    }
    out["pool"] = current;
    out["pools"] = pools;
    out["epoch"] = state.epoch ? Json(*state.epoch) : Json();
    out["dag"] = {{"current", dag_json(state.current_dag)},
                  {"next", dag_json(state.next_dag)},
                  {"preloaded", state.preloaded_epoch ? Json(*state.preloaded_epoch) : Json()}};
    out["large_pages"] = state.large_pages ? Json(*state.large_pages) : Json();
    out["hashrate"] = {{"10s", rounded(state.hashrate_10s)},
                       {"60s", rounded(state.hashrate_60s)},
                       {"15m", rounded(state.hashrate_15m)}};
    out["hashes"] = state.hashes;
    out["shares"] = shares_json(state.shares);
    if (state.last_share) {
        Json last;
        last["time"] = rounded(state.last_share->unix_time);
        last["result"] = state.last_share->accepted ? "accepted" : "rejected";
        last["message"] = state.last_share->message;
        out["last_share"] = last;
    } else {
        out["last_share"] = Json();
    }
    Json warnings = Json::array();
    for (const RecentWarning& warning : state.warnings)
        warnings.push_back({{"time", rounded(warning.unix_time)}, {"text", warning.text}});
    out["warnings"] = warnings;
    Json pool_notices = Json::array();
    for (const RecentWarning& notice : state.pool_notices)
        pool_notices.push_back({{"time", rounded(notice.unix_time)}, {"text", notice.text}});
    out["pool_notices"] = pool_notices;
    out["repeated_notices"] = state.repeated_notices;
    out["output_lines_dropped"] = state.output_lines_dropped;
    const std::optional<double> age = snapshot_age(snapshot);
    out["snapshot_age"] = age ? Json(rounded(*age)) : Json();
    out["stale"] = snapshot_stale(snapshot);
    return dump_for_pages(out);
}

std::string history_json(const HistoryRing& history) {
    // As with the pools, an empty history must still come out as a list that a page can loop over.
    Json intervals = Json::array();
    for (const HistoryInterval& interval : history_in_order(history)) {
        Json entry;
        entry["time"] = rounded(interval.end_unix_time);
        entry["hashrate"] = rounded(interval.hashrate);
        entry["accepted"] = interval.accepted;
        entry["rejected"] = interval.rejected;
        entry["stale"] = interval.stale;
        intervals.push_back(entry);
    }
    Json out;
    out["interval"] = HISTORY_INTERVAL_SECONDS;
    out["intervals"] = intervals;
    return dump_for_pages(out);
}

}  // namespace orvtool::monitor
