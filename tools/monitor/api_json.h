// The JSON documents of the monitoring API, each a plain function of a
// snapshot. Pool-written text arrives printable() already; any invalid
// UTF-8 left is replaced, and '<', '>' and '&' are written as \u003c,
// \u003e and \u0026, so that no document can close a <script> element or
// open a tag wherever a page embeds it.
//
// GET /api/summary:
// {
//   "time": 1766688000.123,            unix seconds when the figures were taken
//   "tool_version": "0.4.0", "library": "liborvandelix_avx2_intel.so.0", "kernel": "avx512",
//   "processor_supported": true, "threads": 8, "batch": 256,
//   "uptime": 123.4,                   seconds
//   "pool": {"address": "pool.example:4444", "state": "connected"} | null,
//   "pools": [{"address": "pool.example:4444", "state": "connected", "current": true}, ...],
//                                      state: connected, logging_in, connecting, waiting, standby
//   "epoch": 0 | null,
//   "dag": {"current": D | null, "next": D | null, "preloaded": 1 | null},
//                                      D = {"epoch": 1, "state": "valid", "percent": 41.5 | null};
//                                      state: valid, incomplete, wrong_size, unsafe, unreadable,
//                                      absent, loading, building (the background build);
//                                      percent: how far a load that builds the file, or the
//                                      background build, is (its items written), else null;
//                                      preloaded: the epoch held in memory beside the mined one
//   "large_pages": true | false | null,
//   "hashrate": {"10s": 1.2e6, "60s": 1.2e6, "15m": 1.1e6},   hashes per second
//   "hashes": 123456789,
//   "shares": {"accepted": 5, "rejected": 0, "stale": 0, "unanswered": 0, "submitted": 5, "dropped": 0,
//              "not_submitted": {"mix_digest_queue_full": 0, "job_share_limit": 0, "too_many_unanswered": 0}},
//   "last_share": {"time": 1766687990.5, "result": "accepted" | "rejected", "message": "..."} | null,
//   "warnings": [{"time": 1766687900.0, "text": "..."}, ...],   the tool's own, oldest first, at most 16
//   "pool_notices": [{"time": 1766687900.0, "text": "..."}, ...],
//                                      the pool notices said and the lines counting the rest,
//                                      oldest first, at most 16
//   "repeated_notices": 0,             pool notices not said on a line of their own
//   "output_lines_dropped": 0,         lines the output did not take in time (not written)
//   "snapshot_age": 0.4 | null,        seconds from "time" to this answer; null before the first figures
//   "stale": false                     snapshot_age over 3 s (or null): the figures stopped coming
// }
//
// GET /api/history:
// {
//   "interval": 10,                    seconds
//   "intervals": [{"time": 1766687990.0, "hashrate": 1.2e6, "accepted": 1, "rejected": 0, "stale": 0}, ...]
// }                                    oldest first, at most 360 (an hour); time is the interval's end,
//                                      the counts those answered within it
#pragma once

#include <string>

#include "miner_snapshot.h"

namespace orvtool::monitor {

std::string summary_json(const MinerSnapshot& snapshot);
std::string history_json(const HistoryRing& history);

}  // namespace orvtool::monitor
