#include "dag_generate.h"

#include <algorithm>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "dag_file.h"
#include "platform/platform.h"

namespace orv {
namespace {

bool write_exactly(int fd, const void* bytes, uint64_t length) { return platform::file_write(fd, bytes, length) == 0; }

bool seek_exactly(int fd, uint64_t offset) { return platform::file_seek(fd, offset) == 0; }

int32_t fail(int fd, LightCache* cache, int32_t status) {
    platform::file_close(fd);
    if (cache != nullptr) light_cache_release(cache);
    return status;
}

// The header's fields one write each, in file order from offset 0, the
// reserved bytes left alone; dataset_pages, the last, is what makes the file
// valid.
bool write_header(int fd, const DagFileHeader& header) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    for (const DagHeaderField& f : DAG_HEADER_FIELDS)
        if (!write_exactly(fd, bytes + f.offset, f.size)) return false;
    return true;
}

// The loading thread's own: one batch at a time.
bool produce_in_batches(const LightCache& cache, ItemSink* sink, void*) {
    alignas(64) Hash512 batch[ITEM_BATCH];
    for (uint64_t done = 0; done < sink->total;) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(ITEM_BATCH, sink->total - done));
        dataset_item_batch(&cache, static_cast<uint32_t>(done), count, batch);
        if (!item_sink_write(sink, batch, count)) return false;
        done += count;
    }
    return true;
}

}  // namespace

bool item_sink_write(ItemSink* sink, const Hash512* items, uint64_t count) {
    if (!write_exactly(sink->fd, items, count * sizeof(Hash512))) return false;
    sink->done += count;
    // Written items go to the disk while later ones are computed, so the
    // flush before the header waits for the last stretch only.
    constexpr uint64_t WRITEBACK_ITEMS = (uint64_t{32} << 20) / sizeof(Hash512);
    if (sink->done - sink->written_back >= WRITEBACK_ITEMS) {
        platform::file_start_writeback(sink->fd, sink->items_offset + sink->written_back * sizeof(Hash512),
                                       (sink->done - sink->written_back) * sizeof(Hash512));
        sink->written_back = sink->done;
    }
    const uint64_t per_mille = sink->done * 1000 / sink->total;
    if (per_mille != sink->last_per_mille) {
        if (sink->progress != nullptr) sink->progress(static_cast<float>(per_mille) / 10.0f);
        sink->last_per_mille = per_mille;
    }
    return true;
}

int32_t dag_file_generate(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t cache_span,
                          uint64_t dataset_size, ProgressCallback progress) {
    return dag_file_generate_with(fd, epoch, seed, cache_size, cache_span, dataset_size, progress, produce_in_batches,
                                  nullptr, nullptr);
}

int32_t dag_file_generate_with(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t cache_span,
                               uint64_t dataset_size, ProgressCallback progress, ItemProducer produce, void* context,
                               const std::atomic<bool>* stop) {
    LightCache cache = light_cache_make(epoch * EPOCH_LENGTH, stop);
    // Out of memory, or stopped: hosts have always seen this as a failed write.
    if (cache.data == nullptr) return fail(fd, nullptr, STORAGE_WRITE_FAILED);

    if (!seek_exactly(fd, DAG_HEADER_BYTES)) return fail(fd, &cache, STORAGE_SEEK_FAILED);
    if (!write_exactly(fd, cache.data, cache_size)) return fail(fd, &cache, STORAGE_WRITE_FAILED);
    if (!seek_exactly(fd, DAG_HEADER_BYTES + cache_span)) return fail(fd, &cache, STORAGE_SEEK_FAILED);
    if (progress != nullptr) progress(-1.0f);

    ItemSink sink{fd, DAG_HEADER_BYTES + cache_span, dataset_size / sizeof(Hash512), progress, 0, 0, 0};
    if (!produce(cache, &sink, context)) return fail(fd, &cache, STORAGE_WRITE_FAILED);
    if (progress != nullptr) progress(101.0f);
    const uint64_t written_cache_size = cache.size;
    light_cache_release(&cache);

    // The data must be on disk before the header that vouches for it, and the
    // header itself before the load reports success.
    if (platform::file_flush(fd) != 0) return fail(fd, nullptr, STORAGE_WRITE_FAILED);
    if (!seek_exactly(fd, 0)) return fail(fd, nullptr, STORAGE_SEEK_FAILED);
    if (!write_header(fd, dag_header_make(epoch, seed, written_cache_size, dataset_size)))
        return fail(fd, nullptr, STORAGE_WRITE_FAILED);
    if (platform::file_flush(fd) != 0) return fail(fd, nullptr, STORAGE_WRITE_FAILED);
    return STORAGE_OK;
}

}  // namespace orv
