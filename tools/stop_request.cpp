#include "stop_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "large_page_reserve.h"

namespace orvtool {

int cut_short_status(StopSignal signal) {
    // The Linux numbers on every system: a script reads the same status.
    switch (signal) {
        case StopSignal::terminate: return 128 + 15;
        case StopSignal::hangup: return 128 + 1;
        default: return 128 + 2;
    }
}

std::string interrupted_text(StopSignal signal) {
    if (signal == StopSignal::interrupt || signal == StopSignal::none) return "interrupted";
    return std::string("interrupted by ") + stop_signal_name(signal);
}

void end_cut_short_now(StopSignal signal, const char* detail) {
    // One write, so that no other thread's output lands inside the line.
    char line[256];
    size_t length = 0;
    const auto add = [&](const char* text) {
        const size_t n = std::min(std::strlen(text), sizeof line - length);
        std::memcpy(line + length, text, n);
        length += n;
    };
    add("\norvandelix: interrupted");
    if (signal != StopSignal::interrupt && signal != StopSignal::none) {
        add(" by ");
        add(stop_signal_name(signal));
    }
    if (detail != nullptr) {
        add("; ");
        add(detail);
    }
    add("\n");
    write_error_now(line, length);
    // No destructor runs past here: the reserve is given back first.
    give_back_lent_pages_now();
    std::_Exit(cut_short_status(signal));
}

}  // namespace orvtool
