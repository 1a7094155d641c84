// Which pool notices are said, and the count of the rest. A pool can write
// notices as fast as the connection carries them, each one new or rotating
// through any number of texts, so what reaches the output is bounded by
// time, not by how much is remembered: at most kLinesPerMinute notices are
// said in any 60 s, and a text said is not said again for kRepeatWindow.
// The rest are counted; a minute after the first of them, one line says how
// many came and how many distinct texts they were, and a new count starts.
//
// Memory is bounded whatever the pool sends: the hashes of the texts said
// within kRepeatWindow (at most 10 × kLinesPerMinute of them) and at most
// kMostDistinctCounted hashes for the count of distinct texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

namespace orvtool::mine {

class NoticeLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kLinesPerMinute = 5;
    static constexpr std::chrono::minutes kRepeatWindow{10};
    static constexpr std::chrono::seconds kCountPeriod{60};
    static constexpr size_t kMostDistinctCounted = 1024;

    // The notices not said over a count period.
    struct Unsaid {
        uint64_t notices = 0;
        uint64_t distinct = 0;       // distinct texts among them, counted up to kMostDistinctCounted
        bool more_distinct = false;  // the count stopped there: at least that many
        int64_t seconds = 0;         // since the first of them, rounded up
    };

    // True: say this notice now. False: it is counted instead.
    bool say(const std::string& text, Clock::time_point now);
    // Once kCountPeriod has passed since the first notice not said: their
    // count, and a new count starts. Meant to be asked every second or so.
    std::optional<Unsaid> count_due(Clock::time_point now);
    // Whatever is counted and not told yet (for the end of the run).
    std::optional<Unsaid> count_so_far(Clock::time_point now);

    // Every notice not said since the start (repeats and those beyond the budget).
    uint64_t unsaid_total() const { return unsaid_total_; }
    size_t remembered() const { return said_.size() + distinct_.size(); }

private:
    struct Said {
        size_t hash = 0;
        Clock::time_point at;
    };
    std::deque<Said> said_;  // within kRepeatWindow, oldest first
    std::unordered_set<size_t> distinct_;
    Unsaid counting_;
    Clock::time_point first_unsaid_;
    uint64_t unsaid_total_ = 0;
};

// "12 more pool notices in the last 60 s, 3 distinct".
std::string unsaid_notices_text(const NoticeLog::Unsaid& unsaid);

}  // namespace orvtool::mine
