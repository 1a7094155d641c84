#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/epoch_params.h"
#include "dag_copy.h"
#include "dag_file.h"
#include "dag_file_place.h"
#include "dag_generate.h"
#include "dag_storage.h"
#include "platform/platform.h"

namespace orv {
namespace {

DagStorage failed(int32_t status) {
    DagStorage s{};
    s.status = status;
    return s;
}

int32_t close_with(int fd, int32_t status) {
    platform::file_close(fd);
    return status;
}

template <typename T>
T* header_field(uint8_t* start, size_t offset) {
    return reinterpret_cast<T*>(start + offset);
}

// The descriptor's pointers into the copy starting at start, the header's
// fields at the header record's own offsets.
void fill_views(DagStorage* s, uint8_t* start, uint64_t epoch, uint64_t cache_span) {
    s->data = start;
    s->file = DagFileView{header_field<uint8_t>(start, offsetof(DagFileHeader, magic)),
                          header_field<uint64_t>(start, offsetof(DagFileHeader, epoch)),
                          header_field<uint8_t>(start, offsetof(DagFileHeader, seed)),
                          header_field<uint64_t>(start, offsetof(DagFileHeader, cache_size)),
                          header_field<uint64_t>(start, offsetof(DagFileHeader, cache_nodes)),
                          header_field<uint64_t>(start, offsetof(DagFileHeader, dataset_size)),
                          header_field<uint64_t>(start, offsetof(DagFileHeader, dataset_pages)),
                          start + DAG_HEADER_BYTES,
                          start + DAG_HEADER_BYTES + cache_span};
    DagFileHeader header;
    std::memcpy(&header, start, sizeof header);
    s->cache = LightCache{header.cache_nodes, reinterpret_cast<Hash512*>(s->file.cache_data), header.cache_size,
                          epoch * EPOCH_LENGTH, header.seed};
    s->dataset = FullDataset{header.dataset_pages, reinterpret_cast<Hash512*>(s->file.dataset_data),
                             header.dataset_size};
}

}  // namespace

DagStorage storage_load(uint64_t epoch, ProgressCallback progress) {
    // Past the last epoch there are no sizes to read.
    if (epoch >= EPOCH_COUNT) return failed(STORAGE_BAD_EPOCH);
    const uint64_t block = epoch * EPOCH_LENGTH;
    return storage_load_sized(epoch, cache_size_of_block(block), dataset_size_of_block(block), progress);
}

DagStorage storage_load_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, ProgressCallback progress) {
    if (epoch >= EPOCH_COUNT) return failed(STORAGE_BAD_EPOCH);
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    const DagFileLocation location = dag_file_location(epoch, seed);
    const uint64_t cache_span = dag_cache_span(cache_size);
    const uint64_t n = dag_file_size(cache_size, dataset_size);

    // A host with no way to be told waits for another process's build quietly.
    DagFileOpened opened;
    if (const int32_t status = dag_file_open_checked(epoch, seed, cache_size, dataset_size, DagLockWait{}, &opened);
        status != STORAGE_OK)
        return failed(status);
    const int fd = opened.fd;
    if (!opened.valid) {
        const int32_t status = dag_file_generate(fd, epoch, seed, cache_size, cache_span, dataset_size, progress);
        // Complete, or given up: either way others may look at it now.
        dag_file_opened_done(&opened);
        if (status != STORAGE_OK) return failed(status);  // the file is closed
    }
    if (platform::file_seek(fd, 0) != 0) return failed(close_with(fd, STORAGE_SEEK_FAILED));

    platform::Region region;
    if (platform::region_alloc(n, true, &region) != 0) return failed(close_with(fd, STORAGE_MAP_FAILED));
    auto* const base = static_cast<uint8_t*>(region.base);
    auto* const start = reinterpret_cast<uint8_t*>(round_up_128(reinterpret_cast<uintptr_t>(base)));

    platform::FileView view;
    if (platform::file_view_open(fd, 0, n, &view) != 0) {
        // The two trace lines of this failure go to standard error: the
        // host's standard output is its own.
        std::fputs("c\n", stderr);
        platform::region_free(&region);
        std::fputs("d\n", stderr);
        return failed(close_with(fd, STORAGE_MAP_FAILED));
    }
    // The whole file when the start did not move; otherwise what still fits,
    // which always covers the header, the cache and the dataset.
    dag_copy_in_pieces(start, view.data, n - static_cast<uint64_t>(start - base), dag_copy_threads());
    platform::file_view_close(&view);
    platform::file_close(fd);

    DagStorage s{};
    s.status = STORAGE_OK;
    const std::string& path = location.path;
    s.path = static_cast<char*>(std::malloc(path.size() + 1));
    if (s.path != nullptr) std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.realigned = start != base;
    s.hugetlb = region.hugetlb;
    s.hugetlb_alloc = s.hugetlb;
    // The release names the region's own start, which differs from the
    // copy's start in the (page-aligned in practice) case of a realignment.
    s.map_addr = region.base;
    s.map_size = region.size;
    fill_views(&s, start, epoch, cache_span);
    return s;
}

void storage_release(DagStorage* storage) {
    platform::Region region{storage->map_addr, storage->map_size, storage->hugetlb != 0};
    platform::region_free(&region);
    std::free(storage->path);
    // Left as a failed load's descriptor: a second release finds nothing to
    // give back, and an evaluation or a search of it finds no dataset.
    const int32_t status = storage->status == STORAGE_OK ? STORAGE_RELEASED : storage->status;
    *storage = DagStorage{};
    storage->status = status;
}

}  // namespace orv
