// What the platform layer's tests look at beyond its calls: the privilege
// bookkeeping and the large-page rounding inside region_alloc, and a limit
// on thread starts for callers that must cope with a refused one. Only the
// layer's implementation and the tests include this header.
#pragma once

#include <cstdint>

namespace orv::platform {

// From now on thread_start succeeds count more times in this process, then
// refuses (EAGAIN) until the limit is lifted; a negative count lifts it.
// Threads of this process's other work count too: set it only around the
// call under test.
void thread_start_limit(int count);
// For each system's thread_start: takes one start from the limit; false
// when none is left.
bool thread_start_allowed();

#ifdef _WIN32
// How many times the lock-memory privilege sequence has started in this process.
int lock_memory_privilege_runs();
// Whether a sequence has reached its end in this process; later large-page
// requests then skip it.
bool lock_memory_privilege_attempted();
// pre: no region_alloc runs meanwhile. Forgets any attempt, so that a test
// can watch the next one.
void lock_memory_privilege_forget();
// length raised to whole large pages of minimum bytes; 0 when the system has
// no large pages (minimum 0) or the result would not fit.
uint64_t large_page_length(uint64_t length, uint64_t minimum);
#endif

}  // namespace orv::platform
