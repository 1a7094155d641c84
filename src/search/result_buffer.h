// Hand-over of result records from one producer thread (a worker) to one
// consumer thread (the host) through three buffers: the producer fills one,
// the consumer reads one, the third sits between them. The producer waits
// only when its buffer is full and the previous hand-over is still pending,
// and then until the consumer's next take wakes it; the consumer never waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace orv {

struct ResultBufferArea {
    uint64_t count;  // records stored in data
    uint8_t* data;   // buffer_bytes bytes
};

struct ResultTripleBuffer {
    std::atomic<uint8_t> lock;   // guards fresh and the three indices
    uint64_t record_size;
    uint64_t capacity;           // records per area
    uint64_t buffer_bytes;       // record_size * capacity
    std::atomic<uint32_t> fresh; // 1: the middle area holds an untaken hand-over
    int32_t write_index;         // the producer's area
    int32_t middle_index;
    int32_t read_index;          // the consumer's area
    ResultBufferArea buffers[3];
    // Signalled by the consumer after each take; a producer held up by a
    // full buffer waits on it. Live while the areas are had.
    platform::WakeEvent taken;
    // Signalled by the producer after each hand-over, for a consumer that
    // waits for one (the controller during a stop); null: none. The owner
    // sets it after result_buffer_init.
    platform::WakeEvent* handed_over;
};

// What a take hands the consumer: count records at data, record_size apart.
struct TakenRecords {
    uint64_t count;
    const uint8_t* data;
};

// Sets up an empty buffer, its three areas and its wake-up, with no
// hand-over event; false (nothing kept) if they cannot be had.
bool result_buffer_init(ResultTripleBuffer* buffer, uint64_t record_size, uint64_t capacity);
// Releases what init set up; nothing for a buffer released already or whose
// init failed. pre: neither side uses the buffer any more.
void result_buffer_release(ResultTripleBuffer* buffer);

// Producer side. push appends one record (null is ignored), waiting only when
// the area is full and the previous hand-over untaken. publish hands the
// area over (and signals handed_over): returns 1 if it did; with wait = 0 it
// never waits, with wait = 1 it returns only once it has, sleeping on taken
// while the previous hand-over is pending.
void result_buffer_push(ResultTripleBuffer* buffer, const void* record);
int result_buffer_publish(ResultTripleBuffer* buffer, int wait);
// Records the producer holds, not handed over yet.
uint64_t result_buffer_held(const ResultTripleBuffer* buffer);

// Consumer side, never waiting. take returns false when nothing is handed
// over (or the producer holds the lock right now); a take signals taken.
bool result_buffer_take(ResultTripleBuffer* buffer, TakenRecords* taken);
// Tries buffers start, start + 1, ... (mod n) once each; the index of the
// first one taken, or -1.
int64_t result_take_any(ResultTripleBuffer* buffers, int64_t n, uint64_t start, TakenRecords* taken);

}  // namespace orv
