#include "notice_log.h"

#include <algorithm>
#include <functional>

namespace orvtool::mine {

bool NoticeLog::say(const std::string& text, Clock::time_point now) {
    // A hash collision only silences one notice: nothing depends on it.
    const size_t hash = std::hash<std::string>{}(text);
    while (!said_.empty() && now - said_.front().at >= kRepeatWindow) said_.pop_front();
    const bool repeat = std::any_of(said_.begin(), said_.end(), [hash](const Said& s) { return s.hash == hash; });
    const auto said_last_minute = std::count_if(
        said_.begin(), said_.end(), [now](const Said& s) { return now - s.at < std::chrono::minutes(1); });
    if (!repeat && static_cast<size_t>(said_last_minute) < kLinesPerMinute) {
        said_.push_back({hash, now});
        return true;
    }
    if (counting_.notices == 0) first_unsaid_ = now;
    ++counting_.notices;
    ++unsaid_total_;
    if (distinct_.count(hash) == 0) {
        if (distinct_.size() < kMostDistinctCounted) {
            distinct_.insert(hash);
        } else {
            counting_.more_distinct = true;
        }
    }
    return false;
}

std::optional<NoticeLog::Unsaid> NoticeLog::count_due(Clock::time_point now) {
    if (counting_.notices == 0 || now - first_unsaid_ < kCountPeriod) return std::nullopt;
    return count_so_far(now);
}

std::optional<NoticeLog::Unsaid> NoticeLog::count_so_far(Clock::time_point now) {
    if (counting_.notices == 0) return std::nullopt;
    Unsaid told = counting_;
    told.distinct = distinct_.size();
    const auto elapsed = std::chrono::ceil<std::chrono::seconds>(now - first_unsaid_).count();
    told.seconds = std::max<int64_t>(1, elapsed);
    counting_ = {};
    distinct_.clear();
    return told;
}

std::string unsaid_notices_text(const NoticeLog::Unsaid& unsaid) {
    std::string text = std::to_string(unsaid.notices) + " more pool notice" + (unsaid.notices == 1 ? "" : "s") +
                       " in the last " + std::to_string(unsaid.seconds) + " s";
    if (unsaid.more_distinct) return text + ", at least " + std::to_string(unsaid.distinct) + " distinct";
    if (unsaid.notices == 1) return text;
    return text + ", " + std::to_string(unsaid.distinct) + " distinct";
}

}  // namespace orvtool::mine
