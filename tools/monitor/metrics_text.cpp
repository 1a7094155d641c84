/*
 * Turns one copied snapshot into a complete metrics page, built front to back in a single string.
 * metrics_text opens a family, which writes the header lines and remembers the name, then adds
 * that family's samples, so a sample belongs to whichever family was opened last. Numbers and
 * label values are put into the format's spelling on the way in. Nothing is kept between calls, so
 * the page depends on the snapshot alone.
 */
#include "metrics_text.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace orvtool::monitor {
namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// The special values are spelled by hand because printf would give "nan" and "inf". Seventeen
// significant digits let a reader recover the exact double, at the price of 0.1 showing as
// 0.10000000000000001.
std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Keeps counters exact past 2^53, where a double would start to skip integers. A plain int or bool
// argument would be ambiguous between the two overloads, hence the uint64_t{...} at the calls.
std::string number(uint64_t value) { return std::to_string(value); }

class Exposition {
public:
    // The help text goes out unescaped, so it must hold no line feed or backslash.
    void family(const char* name, const char* type, const char* help) {
        name_ = name;
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // With the family "f", the value 3 and the label pool="a", this appends f{pool="a"} 3 and a
    // line feed; without labels the braces are left out.
    template <typename Value>
    void sample(const Value& value, const Labels& labels = {}) {
        text_ += name_;
        if (!labels.empty()) {
            text_ += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i != 0) text_ += ',';
                text_ += std::string(labels[i].first) + "=\"" + metric_label_value(labels[i].second) + '"';
            }
            text_ += '}';
        }
        text_ += ' ' + number(value) + '\n';
    }
    // Callable only on an rvalue, since it empties the builder.
    std::string text() && { return std::move(text_); }

private:
    std::string name_;
    std::string text_;
};

}  // namespace

std::string metric_label_value(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            out += '?';
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const MinerSnapshot& snapshot) {
    const RunFacts& facts = snapshot.facts;
    const MinerState& state = snapshot.state;
    const mine::ShareCounts& shares = state.shares;
    Exposition out;

    out.family("orvandelix_build_info", "gauge", "The tool's version, the search kernel and the library, as labels.");
    out.sample(uint64_t{1}, {{"version", facts.tool_version}, {"kernel", facts.kernel}, {"library", facts.library}});

    out.family("orvandelix_shares_total", "counter", "Shares by what became of them.");
    const std::pair<const char*, uint64_t> by_result[] = {
        {"accepted", shares.accepted},
        {"rejected", shares.rejected},
        {"stale", shares.stale},
        {"unanswered", shares.unanswered},
        {"dropped", shares.dropped},
        {"mix_digest_queue_full", shares.digest_queue_full},
        {"job_share_limit", shares.job_share_limit},
        {"too_many_unanswered", shares.answer_limit}};
    for (const auto& [result, count] : by_result) out.sample(count, {{"result", result}});

    out.family("orvandelix_shares_submitted_total", "counter", "Shares sent to a pool.");
    out.sample(shares.submitted);

    out.family("orvandelix_hashes_total", "counter", "Nonces searched.");
    out.sample(state.hashes);

    out.family("orvandelix_hashrate_hashes_per_second", "gauge", "Search hashrate over the window.");
    out.sample(state.hashrate_10s, {{"window", "10s"}});
    out.sample(state.hashrate_60s, {{"window", "60s"}});
    out.sample(state.hashrate_15m, {{"window", "15m"}});

    out.family("orvandelix_epoch", "gauge", "The epoch being mined.");
    // An unknown epoch leaves the headers without a sample, because 0 would read as a real epoch.
    if (state.epoch) out.sample(*state.epoch);
    out.family("orvandelix_preloaded_epoch", "gauge", "The epoch held in memory beside the one being mined.");
    if (state.preloaded_epoch) out.sample(*state.preloaded_epoch);

    out.family("orvandelix_threads", "gauge", "Search worker threads.");
    out.sample(facts.threads);
    out.family("orvandelix_batch", "gauge", "Nonces per worker batch.");
    out.sample(facts.batch);

    // Figures that stopped coming say nothing of the connection now.
    const bool stale = snapshot_stale(snapshot);
    out.family("orvandelix_pool_connected", "gauge", "1 while logged in to the pool.");
    // Only the exact state "connected" counts: "logging_in" gives 0, as does every pool once the
    // figures are over 3 s old.
    for (const PoolState& pool : state.pools)
        out.sample(uint64_t{!stale && pool.state == "connected"}, {{"pool", pool.pool}});
    out.family("orvandelix_pool_current", "gauge", "1 for the pool in use or being tried.");
    // An empty current_pool equals no index, so every pool then shows 0.
    for (size_t i = 0; i < state.pools.size(); ++i)
        out.sample(uint64_t{state.current_pool == i}, {{"pool", state.pools[i].pool}});

    out.family("orvandelix_large_pages", "gauge", "1 when the loaded epoch sits on 2 MiB large pages.");
    if (state.large_pages) out.sample(uint64_t{*state.large_pages});

    out.family("orvandelix_uptime_seconds", "gauge", "Seconds since the run started.");
    out.sample(state.uptime);

    out.family("orvandelix_repeated_notices_total", "counter", "Pool notices not said on a line of their own: repeats and those beyond the budget.");
    out.sample(state.repeated_notices);

    out.family("orvandelix_output_lines_dropped_total", "counter", "Output lines not written: the output was not read in time.");
    out.sample(state.output_lines_dropped);

    out.family("orvandelix_snapshot_age_seconds", "gauge", "Seconds since the miner's figures were taken.");
    // A copy with no serving time gives an age of 0, not a missing sample.
    if (const std::optional<double> age = snapshot_age(snapshot)) out.sample(*age);
    return std::move(out).text();
}

}  // namespace orvtool::monitor
