// Pool lines parsed on a thread with a small stack, and lines nested as
// deep as a pool cares to: whatever recurses once per level over a pool's
// value overflows such a stack (MinGW's threads have 2 MB by default, and
// the deep lines need far more than that), so a parser that survives here
// recurses over no pool value.
#pragma once

#include <gtest/gtest.h>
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

// A line near the nesting limit and what parsing it must give: a refusal
// for its depth, or events of which the last is of kind (with message, for
// an answer).
struct DepthCase {
    std::string line;
    bool refused;
    PoolEventKind kind;   // of the last event, when taken
    std::string message;  // the answer's
};

// Parses each case on a small stack and checks it.
template <size_t N>
void expect_depth_cases(ParsedLine (*parse)(std::string_view), const DepthCase (&cases)[N]) {
    for (const DepthCase& c : cases) {
        const std::optional<ParsedLine> parsed = parse_on_small_stack(parse, c.line);
        ASSERT_TRUE(parsed) << "no thread with a small stack";
        if (c.refused) {
            EXPECT_NE(parsed->error.find("nested deeper than 32 levels"), std::string::npos)
                << c.line << ": " << parsed->error;
            EXPECT_TRUE(parsed->events.empty()) << c.line;
            continue;
        }
        EXPECT_EQ(parsed->error, "") << c.line;
        if (parsed->events.empty()) {
            ADD_FAILURE() << "no events from " << c.line;
            continue;
        }
        const PoolEvent& last = parsed->events.back();
        EXPECT_EQ(last.kind, c.kind) << c.line;
        EXPECT_EQ(last.answer.message, c.message) << c.line;
    }
}

}  // namespace orvtool::mine
