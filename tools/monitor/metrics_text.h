// The Prometheus text exposition format (version 0.0.4) of a snapshot.
// The names below are kept stable: dashboards and alerts depend on them.
//
//   orvandelix_build_info{version,kernel,library}   gauge, always 1
//   orvandelix_shares_total{result}                 counter; result: accepted, rejected, stale,
//                                                   unanswered, dropped, mix_digest_queue_full,
//                                                   job_share_limit, too_many_unanswered
//   orvandelix_shares_submitted_total               counter
//   orvandelix_hashes_total                         counter
//   orvandelix_hashrate_hashes_per_second{window}   gauge; window: 10s, 60s, 15m
//   orvandelix_epoch                                gauge (no sample before the first job)
//   orvandelix_preloaded_epoch                      gauge (no sample while no epoch is held
//                                                   in memory beside the mined one)
//   orvandelix_threads, orvandelix_batch            gauges
//   orvandelix_pool_connected{pool}                 gauge, 1 while logged in to that pool (0 for all
//                                                   while the figures are stale)
//   orvandelix_pool_current{pool}                   gauge, 1 for the pool in use or being tried
//   orvandelix_large_pages                          gauge (no sample before the first load)
//   orvandelix_uptime_seconds                       gauge
//   orvandelix_repeated_notices_total               counter; pool notices not said on a line of their own
//   orvandelix_output_lines_dropped_total           counter
//   orvandelix_snapshot_age_seconds                 gauge: serving time minus the figures' time (no
//                                                   sample before the first); over 3: stale
#pragma once

#include <string>

#include "miner_snapshot.h"

namespace orvtool::monitor {

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4";

std::string metrics_text(const MinerSnapshot& snapshot);

// A label value as the format writes it: backslash, double quote and line
// feed escaped; any other byte outside printable ASCII as '?', so that a
// scrape is always valid UTF-8.
std::string metric_label_value(const std::string& value);

}  // namespace orvtool::monitor
