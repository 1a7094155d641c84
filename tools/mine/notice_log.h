// Which pool notices were said already: each distinct text once, among the
// most recent ones. A pool can send any number of distinct texts, so only
// the last MAX_RECENT_NOTICES are remembered, by hash; repeats are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace orvtool::mine {

inline constexpr size_t MAX_RECENT_NOTICES = 256;

class NoticeLog {
public:
    // True when text is not among the recent ones (say it); false, and
    // counted as a repeat, when it is.
    bool first_time(const std::string& text);
    uint64_t repeats() const { return repeats_; }
    size_t remembered() const { return order_.size(); }

private:
    std::deque<size_t> order_;  // oldest first
    std::unordered_set<size_t> recent_;
    uint64_t repeats_ = 0;
};

}  // namespace orvtool::mine
