// Copying a DAG file's bytes into fresh memory, on several threads: the
// cost is the faulting-in of the new pages, which one thread alone does
// slowly.
#pragma once

#include <cstdint>

namespace orv {

// The load's thread count: min(8, usable processors).
unsigned dag_copy_threads();

// pre: threads >= 1; the ranges do not overlap.
// Copies length bytes from source to destination in up to threads
// contiguous pieces, cut where destination crosses a 2 MiB boundary so that
// no two threads fault in the same large page; the calling thread copies
// the first piece and any piece whose thread could not be started, so the
// copy is complete whatever the system grants. Every thread started is
// joined before it returns.
void dag_copy_in_pieces(uint8_t* destination, const uint8_t* source, uint64_t length, unsigned threads);

}  // namespace orv
