#include "result_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "search/wait.h"

namespace orv {
namespace {

bool try_lock(ResultTripleBuffer* b) { return b->lock.exchange(1, std::memory_order_acquire) == 0; }

// A sequentially consistent store is a full barrier followed by the release
// (an exchange on x86-64), in a form ThreadSanitizer understands.
void unlock(ResultTripleBuffer* b) { b->lock.store(0, std::memory_order_seq_cst); }

}  // namespace

bool result_buffer_init(ResultTripleBuffer* b, uint64_t record_size, uint64_t capacity) {
    for (ResultBufferArea& area : b->buffers) area.data = nullptr;
    b->handed_over = nullptr;
    // The event is live exactly while the areas are had (release goes by them).
    if (platform::wake_event_init(&b->taken) != 0) return false;
    b->lock.store(0, std::memory_order_relaxed);
    b->record_size = record_size;
    b->capacity = capacity;
    b->buffer_bytes = record_size * capacity;
    b->fresh.store(0, std::memory_order_relaxed);
    b->write_index = 0;
    b->middle_index = 1;
    b->read_index = 2;
    for (int i = 0; i < 3; ++i) {
        b->buffers[i].count = 0;
        b->buffers[i].data = static_cast<uint8_t*>(std::malloc(b->buffer_bytes));
        if (b->buffers[i].data == nullptr) {
            while (i-- > 0) std::free(b->buffers[i].data);
            for (ResultBufferArea& area : b->buffers) area.data = nullptr;
            platform::wake_event_destroy(&b->taken);
            return false;
        }
    }
    return true;
}

void result_buffer_release(ResultTripleBuffer* b) {
    if (b->buffers[0].data == nullptr) return;
    platform::wake_event_destroy(&b->taken);
    for (ResultBufferArea& area : b->buffers) {
        std::free(area.data);
        area.data = nullptr;
    }
}

int result_buffer_publish(ResultTripleBuffer* b, int wait) {
    if (!wait && b->fresh.load(std::memory_order_acquire) == 1) return 0;
    for (;;) {
        // Read before the look at fresh: a take after the look moves the
        // count past it, and the wait below returns at once.
        const uint64_t seen = wait ? platform::wake_event_count(&b->taken) : 0;
        if (!try_lock(b)) {
            if (!wait) return 0;
            spin_pause();
            continue;
        }
        if (b->fresh.load(std::memory_order_relaxed) == 0) {
            std::swap(b->write_index, b->middle_index);
            b->fresh.store(1, std::memory_order_relaxed);
            unlock(b);
            b->buffers[b->write_index].count = 0;
            if (b->handed_over != nullptr) platform::wake_event_signal(b->handed_over);
            return 1;
        }
        unlock(b);
        if (!wait) return 0;
        // The consumer takes at its next poll, or at once while it stops
        // this worker: sleep until a take, without spinning.
        platform::wake_event_wait(&b->taken, seen, platform::WAIT_FOREVER);
    }
}

void result_buffer_push(ResultTripleBuffer* b, const void* record) {
    if (record == nullptr) return;
    if (b->buffers[b->write_index].count == b->capacity) result_buffer_publish(b, 1);
    ResultBufferArea& area = b->buffers[b->write_index];
    std::memcpy(area.data + area.count * b->record_size, record, b->record_size);
    area.count += 1;
    result_buffer_publish(b, 0);
}

uint64_t result_buffer_held(const ResultTripleBuffer* b) { return b->buffers[b->write_index].count; }

bool result_buffer_take(ResultTripleBuffer* b, TakenRecords* taken) {
    if (b->fresh.load(std::memory_order_acquire) == 0) return false;
    if (!try_lock(b)) return false;
    if (b->fresh.load(std::memory_order_relaxed) == 0) {
        unlock(b);
        return false;
    }
    std::swap(b->read_index, b->middle_index);
    b->fresh.store(0, std::memory_order_relaxed);
    unlock(b);
    // A producer held up by its full area may hand over now.
    platform::wake_event_signal(&b->taken);
    const ResultBufferArea& area = b->buffers[b->read_index];
    *taken = TakenRecords{area.count, area.data};
    return true;
}

int64_t result_take_any(ResultTripleBuffer* buffers, int64_t n, uint64_t start, TakenRecords* taken) {
    if (n <= 0) return -1;
    const auto count = static_cast<uint64_t>(n);
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t i = (start + k) % count;
        if (result_buffer_take(&buffers[i], taken)) return static_cast<int64_t>(i);
    }
    return -1;
}

}  // namespace orv
