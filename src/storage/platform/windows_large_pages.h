// The large-page side of the Windows platform layer, visible to its tests.
#pragma once

#include <cstdint>

namespace orv::platform {

// Gives the current user the right to lock memory and enables the privilege
// in the process token; the whole attempt runs once per process once it has
// reached its end. Reports nothing: the large-page section shows the outcome.
void enable_lock_memory_privilege();

// Whether an attempt has reached its end in this process.
bool lock_memory_privilege_attempted();
// How many attempts have started in this process.
int lock_memory_privilege_runs();

// length raised to a whole number of large pages of minimum bytes; 0 when the
// system has no large pages (minimum 0) or the result would not fit.
uint64_t large_page_length(uint64_t length, uint64_t minimum);

}  // namespace orv::platform
