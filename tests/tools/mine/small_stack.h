// Pool lines parsed on a thread with a small stack, and lines nested as
// deep as a pool cares to: whatever recurses once per level over a pool's
// value overflows such a stack (MinGW's threads have 2 MB by default, and
// the deep lines need far more than that), so a parser that survives here
// recurses over no pool value.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mine/pool_event.h"

namespace orvtool::mine {

inline constexpr size_t kSmallStack = 256 * 1024;

// A pool value nested that many arrays deep: "[[...]]".
inline std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// parse(line) on a thread of kSmallStack bytes; nullopt if no such thread
// could be made. The result is read back on the caller's thread.
inline std::optional<ParsedLine> parse_on_small_stack(ParsedLine (*parse)(std::string_view), std::string_view line) {
    struct Call {
        ParsedLine (*parse)(std::string_view);
        std::string_view line;
        ParsedLine out;
    } call{parse, line, {}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attr, kSmallStack) == 0 &&
                      pthread_create(
                          &thread, &attr,
                          [](void* arg) -> void* {
                              Call& c = *static_cast<Call*>(arg);
                              c.out = c.parse(c.line);
                              return nullptr;
                          },
                          &call) == 0;
    pthread_attr_destroy(&attr);
    if (!made || pthread_join(thread, nullptr) != 0) return std::nullopt;
    return std::move(call.out);
}

}  // namespace orvtool::mine
