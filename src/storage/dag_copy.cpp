#include "dag_copy.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace orv {
namespace {

// More threads than this only wait on one another in the kernel's page
// allocator.
constexpr unsigned MOST_COPY_THREADS = 8;

struct Piece {
    uint8_t* destination;
    const uint8_t* source;
    uint64_t length;
};

void* copy_piece(void* argument) {
    const Piece& piece = *static_cast<const Piece*>(argument);
    std::memcpy(piece.destination, piece.source, piece.length);
    return nullptr;
}

// Where piece k of threads begins: its even share of length, moved up to
// the next 2 MiB boundary of destination (or the end).
uint64_t piece_start(uintptr_t destination, uint64_t length, unsigned threads, unsigned k) {
    if (k == 0) return 0;
    const uint64_t even = length / threads * k + length % threads * k / threads;
    const uint64_t aligned = round_up_to_large_pages(destination + even) - destination;
    return std::min(aligned, length);
}

}  // namespace

unsigned dag_copy_threads() { return std::min(MOST_COPY_THREADS, platform::usable_processors()); }

void dag_copy_in_pieces(uint8_t* destination, const uint8_t* source, uint64_t length, unsigned threads) {
    threads = std::clamp(threads, 1u, MOST_COPY_THREADS);
    const auto at = reinterpret_cast<uintptr_t>(destination);
    Piece pieces[MOST_COPY_THREADS];
    unsigned count = 0;
    for (unsigned k = 0; k < threads; ++k) {
        const uint64_t begin = piece_start(at, length, threads, k);
        const uint64_t end = k + 1 == threads ? length : piece_start(at, length, threads, k + 1);
        if (end > begin) pieces[count++] = Piece{destination + begin, source + begin, end - begin};
    }
    platform::ThreadHandle handles[MOST_COPY_THREADS];
    unsigned started = 1;  // piece 0 is the caller's
    while (started < count && platform::thread_start(&handles[started], copy_piece, &pieces[started]) == 0) ++started;
    for (unsigned k = 0; k < count; ++k)
        if (k == 0 || k >= started) copy_piece(&pieces[k]);
    for (unsigned k = 1; k < started; ++k) platform::thread_join(handles[k]);
}

}  // namespace orv
