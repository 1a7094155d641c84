// Progress of a DAG generation on standard error, fed by the library's
// ProgressCallback: a redrawn bar with rate and time left on a terminal,
// a plain line every 10 % otherwise (logs, pipes, CI). Rate and time left
// are measured from the first percent on (ProgressPace); before it the
// line says "estimating".
#pragma once

#include <cstdint>
#include <string>

namespace orvtool {

// Prepares the display for one load; items is the dataset's item count.
void progress_start(const std::string& label, uint64_t items);

// The ProgressCallback: -1 at the start, 0.1 .. 100.0, 101 at the end.
void progress_report(float value);

// Tenths of a percent the build or generation under way has done, for a
// status line on another thread; -1 while none computes (before its first
// item, when the file was reused, once it is done).
long progress_tenths_now();

// Whether the library reported any progress since progress_start, i.e.
// whether the load generated the file rather than reusing it.
bool progress_seen();

// "27 s", "4 min 05 s".
std::string format_duration(double seconds);

}  // namespace orvtool
