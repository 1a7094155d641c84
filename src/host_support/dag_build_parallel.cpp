#include "host_support.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "storage/dag_build_lock.h"
#include "storage/dag_file.h"
#include "storage/dag_file_place.h"
#include "storage/dag_generate.h"
#include "platform/platform.h"

namespace orv {
namespace {

// Items a worker computes before handing them to the writer: large enough
// that the hand-over costs nothing, small enough that the writer is never
// far behind.
constexpr uint64_t CHUNK_ITEMS = 2048;
// Chunks that may wait for the writer per worker.
constexpr unsigned SLOTS_PER_WORKER = 2;

struct Slot {
    alignas(64) std::atomic<uint64_t> ready{0};  // chunk index + 1 once its items are there
    Hash512* items = nullptr;
};

struct Shared {
    const LightCache* cache = nullptr;
    uint64_t total = 0;
    uint64_t chunks = 0;
    std::vector<Slot> slots;
    alignas(64) std::atomic<uint64_t> next_chunk{0};
    alignas(64) std::atomic<uint64_t> written_chunks{0};
    std::atomic<bool> stop{false};
    const std::atomic<bool>* stopped_from_outside = nullptr;  // null: nobody stops it
    DagBuildControl* control = nullptr;                        // null: all compute, priority unchanged
};

bool stopped(const Shared& s) {
    return s.stopped_from_outside != nullptr && s.stopped_from_outside->load(std::memory_order_relaxed);
}

uint64_t chunk_items(const Shared& s, uint64_t chunk) {
    return std::min(CHUNK_ITEMS, s.total - chunk * CHUNK_ITEMS);
}

void compute_chunk(const Shared& s, uint64_t chunk, Hash512* items) {
    const uint64_t first = chunk * CHUNK_ITEMS;
    const uint64_t count = chunk_items(s, chunk);
    for (uint64_t done = 0; done < count;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(ITEM_BATCH, count - done));
        dataset_item_batch(s.cache, static_cast<uint32_t>(first + done), n, items + done);
        done += n;
    }
}

unsigned computing(const Shared& s) {
    if (s.control == nullptr) return UINT_MAX;
    return std::max(1u, s.control->computing.load(std::memory_order_relaxed));
}

// Once per thread, when asked for: a build that was in the background is
// now waited for. A refusal is kept for the caller, and the build goes on.
void take_priority(const Shared& s, bool* raised) {
    if (*raised || s.control == nullptr || !s.control->normal_priority.load(std::memory_order_relaxed)) return;
    *raised = true;
    if (const int refused = platform::thread_priority_normal(); refused != 0) {
        int none = 0;
        s.control->priority_refused.compare_exchange_strong(none, refused, std::memory_order_relaxed);
    }
}

// A worker's place among the build's threads: those past the control's
// computing count wait.
struct Seat {
    Shared* shared = nullptr;
    unsigned index = 0;
};

// Claims chunks in order; a chunk's slot is free once the writer has
// written the chunk that used it before.
void* work(void* argument) {
    const Seat& seat = *static_cast<const Seat*>(argument);
    Shared& s = *seat.shared;
    const uint64_t slot_count = s.slots.size();
    bool raised = false;
    while (!s.stop.load(std::memory_order_relaxed) && !stopped(s)) {
        take_priority(s, &raised);
        // Not among those computing: look again now and then (a build in
        // the background may run for minutes; a raise need not be instant).
        if (seat.index >= computing(s)) {
            platform::sleep_ms(20);
            continue;
        }
        const uint64_t chunk = s.next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= s.chunks) break;
        while (chunk >= s.written_chunks.load(std::memory_order_acquire) + slot_count) {
            if (s.stop.load(std::memory_order_relaxed)) return nullptr;
            take_priority(s, &raised);
            platform::sleep_ms(1);
        }
        Slot& slot = s.slots[chunk % slot_count];
        compute_chunk(s, chunk, slot.items);
        slot.ready.store(chunk + 1, std::memory_order_release);
    }
    return nullptr;
}

struct Workers {
    unsigned threads;
    const std::atomic<bool>* stop;
    DagBuildControl* control;
};

bool produce_on_workers(const LightCache& cache, ItemSink* sink, void* context) {
    const auto& workers = *static_cast<const Workers*>(context);
    const unsigned threads = workers.threads;
    Shared s;
    s.stopped_from_outside = workers.stop;
    s.control = workers.control;
    s.cache = &cache;
    s.total = sink->total;
    s.chunks = (sink->total + CHUNK_ITEMS - 1) / CHUNK_ITEMS;
    s.slots = std::vector<Slot>(uint64_t{threads} * SLOTS_PER_WORKER);
    const uint64_t area_bytes = s.slots.size() * CHUNK_ITEMS * sizeof(Hash512);
    const std::unique_ptr<void, void (*)(void*)> area(platform::aligned_allocate(64, area_bytes), platform::aligned_release);
    if (area == nullptr) return false;
    for (size_t i = 0; i < s.slots.size(); ++i) s.slots[i].items = static_cast<Hash512*>(area.get()) + i * CHUNK_ITEMS;

    std::vector<Seat> seats(threads);
    std::vector<platform::ThreadHandle> started;
    for (unsigned t = 0; t < threads; ++t) {
        seats[t] = Seat{&s, t};
        platform::ThreadHandle handle;
        if (platform::thread_start(&handle, work, &seats[t]) != 0) break;
        started.push_back(handle);
    }
    if (s.control != nullptr) s.control->items_total.store(s.total, std::memory_order_relaxed);
    bool written = true;
    bool raised = false;
    for (uint64_t chunk = 0; chunk < s.chunks && written; ++chunk) {
        take_priority(s, &raised);
        const Slot& slot = s.slots[chunk % s.slots.size()];
        // With no worker at all the writer computes the items itself.
        if (started.empty()) {
            compute_chunk(s, chunk, slot.items);
        } else {
            while (slot.ready.load(std::memory_order_acquire) != chunk + 1 && !stopped(s)) platform::sleep_ms(1);
        }
        // A stop ends the build like a failed write; the caller tells them apart.
        written = !stopped(s) && item_sink_write(sink, slot.items, chunk_items(s, chunk));
        s.written_chunks.store(chunk + 1, std::memory_order_release);
        if (written && s.control != nullptr) s.control->items_written.store(sink->done, std::memory_order_relaxed);
    }
    s.stop.store(true, std::memory_order_relaxed);
    for (const platform::ThreadHandle handle : started) platform::thread_join(handle);
    return written;
}

}  // namespace

int32_t dag_file_build(uint64_t epoch, unsigned threads, ProgressCallback progress, bool* was_valid,
                       DagBuildControl* control) {
    if (epoch >= EPOCH_COUNT) return STORAGE_BAD_EPOCH;
    const uint64_t block = epoch * EPOCH_LENGTH;
    return dag_file_build_sized(epoch, cache_size_of_block(block), dataset_size_of_block(block), threads, progress,
                                was_valid, control);
}

int32_t dag_file_build_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, unsigned threads,
                             ProgressCallback progress, bool* was_valid, DagBuildControl* control) {
    if (was_valid != nullptr) *was_valid = false;
    if (control != nullptr) {  // a control may serve one build after another
        control->items_total.store(0, std::memory_order_relaxed);
        control->items_written.store(0, std::memory_order_relaxed);
    }
    if (!processor_problem().empty()) return STORAGE_PROCESSOR_REFUSED;
    if (epoch >= EPOCH_COUNT) return STORAGE_BAD_EPOCH;
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);

    DagLockWait how;
    if (control != nullptr) how = DagLockWait{true, control->waiting, control->waiting_arg, &control->stop};
    DagFileOpened opened;
    const int32_t status = dag_file_open_checked(epoch, seed, cache_size, dataset_size, how, &opened);
    if (status != STORAGE_OK) return status;
    if (opened.valid) {
        platform::file_close(opened.fd);
        if (was_valid != nullptr) *was_valid = true;
        return STORAGE_OK;
    }
    const std::atomic<bool>* stop = control != nullptr ? &control->stop : nullptr;
    int32_t written = STORAGE_STOPPED;
    if (stop == nullptr || !stop->load()) {
        Workers workers{std::max(1u, threads), stop, control};
        written = dag_file_generate_with(opened.fd, epoch, seed, cache_size, dag_cache_span(cache_size),
                                         dataset_size, progress, produce_on_workers, &workers, stop);
        if (written == STORAGE_OK) platform::file_close(opened.fd);
        // Otherwise the file is closed.
    } else {
        platform::file_close(opened.fd);
    }
    if (written != STORAGE_OK && stop != nullptr && stop->load()) {
        // Under the lock still: no one else has started on it. Its lock
        // file goes with it, removed while held, as a prune removes it.
        if (dag_file_opened_remove(&opened) == STORAGE_OK) dag_lock_remove(epoch, std::exchange(opened.lock_fd, -1));
        dag_file_opened_done(&opened);
        return STORAGE_STOPPED;
    }
    dag_file_opened_done(&opened);
    return written;
}

}  // namespace orv
