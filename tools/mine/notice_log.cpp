#include "notice_log.h"

#include <functional>

namespace orvtool::mine {

bool NoticeLog::first_time(const std::string& text) {
    // A hash collision only silences one notice: nothing depends on it.
    const size_t hash = std::hash<std::string>{}(text);
    if (recent_.count(hash) != 0) {
        ++repeats_;
        return false;
    }
    if (order_.size() >= MAX_RECENT_NOTICES) {
        recent_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(hash);
    recent_.insert(hash);
    return true;
}

}  // namespace orvtool::mine
