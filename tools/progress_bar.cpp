/*
 * Turns one load's progress values into a redrawn bar or plain lines on standard error.
 * progress_start must come first, as it resets the shared record the drawing functions read. A
 * report then restarts the clock, ends the display or advances it, and an advance reaches the pace
 * before anything is drawn from it.
 */
#include "progress_bar.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "hex.h"
#include "progress_pace.h"
#include "tool_os.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;

// The callback carries no user pointer, so the one load in progress lives here.
struct Progress {
    std::string label;
    uint64_t items = 0;
    bool terminal = false;
    bool seen = false;
    // Set again by the negative report, so time spent between progress_start and the first item is
    // left out.
    Clock::time_point start;
    long last_tenths = 0;
    ProgressPace pace{0};
};
Progress g_progress;
// Read by other threads than the loading one, unlike the rest.
std::atomic<long> g_tenths_now{-1};

double seconds_since_start() {
    return std::chrono::duration<double>(Clock::now() - g_progress.start).count();
}

void draw_bar(long tenths) {
    const std::optional<PaceEstimate> pace = g_progress.pace.estimate();
    char figures[96];
    if (pace)
        std::snprintf(figures, sizeof figures, " %5.1f%%  %s items/s  %s left", static_cast<double>(tenths) / 10.0,
                      with_thousands(static_cast<uint64_t>(pace->items_per_s)).c_str(),
                      format_duration(pace->seconds_left).c_str());
    else
        std::snprintf(figures, sizeof figures, " %5.1f%%  estimating", static_cast<double>(tenths) / 10.0);

    // The bar takes what the label and figures leave of the line.
    const int columns = static_cast<int>(terminal_columns(2));
    // With 80 columns, an 11-character label and 19 characters of figures, fixed is 34 and the bar
    // gets 79 - 34 = 45 cells.
    const int fixed = static_cast<int>(g_progress.label.size() + std::string(figures).size()) + 4;
    const int width = std::clamp(columns - 1 - fixed, 10, 50);
    // Rounds down, so the bar is full only from 1000 tenths on: 505 tenths of 45 cells fill 22.
    const int filled = static_cast<int>(tenths * width / 1000);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    // Clear to the end of the line: a shorter redraw leaves no debris.
    std::fprintf(stderr, "\r%s [%s]%s\033[K", g_progress.label.c_str(), bar.c_str(), figures);
    std::fflush(stderr);
}

void print_line(long tenths) {
    const std::optional<PaceEstimate> pace = g_progress.pace.estimate();
    std::string figures = "estimating";
    // At 1000 tenths nothing is left to estimate, so the time since the start is shown instead; it
    // includes the first percent, which the rate leaves out.
    if (pace) {
        const std::string time = tenths == 1000 ? "done in " + format_duration(seconds_since_start())
                                                : format_duration(pace->seconds_left) + " left";
        figures = with_thousands(static_cast<uint64_t>(pace->items_per_s)) + " items/s, " + time;
    } else if (tenths == 1000) {
        figures = "done in " + format_duration(seconds_since_start());
    }
    std::fprintf(stderr, "%s: %ld%% (%s)\n", g_progress.label.c_str(), tenths / 10, figures.c_str());
    std::fflush(stderr);
}

}  // namespace

// Clears seen as well, so progress_seen answers for this load alone; a build and the library's
// load after it can share one start.
void progress_start(const std::string& label, uint64_t items) {
    g_progress = Progress{label, items, is_terminal(2), false, Clock::now(), 0, ProgressPace(items)};
    g_tenths_now.store(-1, std::memory_order_relaxed);
}

void progress_report(float value) {
    g_progress.seen = true;
    if (value < 0) {
        g_progress.start = Clock::now();
        g_progress.last_tenths = 0;
        g_tenths_now.store(0, std::memory_order_relaxed);
        g_progress.pace = ProgressPace(g_progress.items);
        if (g_progress.terminal)
            draw_bar(0);
        else
            std::fprintf(stderr, "%s: computing %s items\n", g_progress.label.c_str(),
                         with_thousands(g_progress.items).c_str());
        return;
    }
    // The margin keeps 100.0 an ordinary report, and only the closing 101 ends the display.
    if (value > 100.5f) {
        g_tenths_now.store(-1, std::memory_order_relaxed);
        if (g_progress.terminal) std::fputc('\n', stderr);
        return;
    }
    const long tenths = std::lround(value * 10.0f);
    // Reports that round to a tenth already shown are dropped: 33.31 and 33.34 both give 333 and
    // draw once.
    if (tenths <= g_progress.last_tenths) return;
    g_progress.last_tenths = tenths;
    g_tenths_now.store(tenths, std::memory_order_relaxed);
    g_progress.pace.record(tenths, seconds_since_start());
    if (g_progress.terminal)
        draw_bar(tenths);
    else if (tenths % 100 == 0)
        print_line(tenths);
}

// Relaxed order is enough, since the number stands alone and announces no other data.
long progress_tenths_now() { return g_tenths_now.load(std::memory_order_relaxed); }

bool progress_seen() { return g_progress.seen; }

std::string format_duration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 gives "1 min 00 s" and not "60 s"; 3725 gives "1
    // h 02 min", and a negative time "0 s".
    const long total = std::max(0L, std::lround(seconds));
    char text[32];
    if (total < 60)
        std::snprintf(text, sizeof text, "%ld s", total);
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%ld min %02ld s", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld h %02ld min", total / 3600, total % 3600 / 60);
    return text;
}

}  // namespace orvtool
