#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/epoch_params.h"
#include "dag_file.h"
#include "dag_generate.h"
#include "dag_storage.h"
#include "platform/platform.h"

namespace orv {
namespace {

using namespace platform;

DagStorage failed(int32_t status) {
    DagStorage s{};
    s.status = status;
    return s;
}

int32_t close_with(int fd, int32_t status) {
    file_close(fd);
    return status;
}

// Opens the epoch's file in the trusted directory, ready for its header to
// be read: a file of length n that only this user can change is opened as it
// is; anything else in its place (a symlink, a hard link, another user's or a
// shared file, a FIFO, a file of another length) is removed and a new file of
// length n is created exclusively. 0 with *fd set, or the failure status.
int32_t open_dag_file(const DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    uint64_t size = 0;
    const EntryKind kind = directory_entry(directory, name, &size);
    if (kind == EntryKind::REGULAR && size == n) {
        const int opened = file_open_read_write_at(directory, name);
        if (opened < 0) return STORAGE_OPEN_FAILED;
        // Checked on the descriptor: the entry may have changed since it was looked at.
        if (file_trusted(opened, &size) && size == n) {
            *fd = opened;
            return 0;
        }
        file_close(opened);
    }
    if (kind != EntryKind::ABSENT && !entry_remove(directory, name)) return STORAGE_CREATE_FAILED;
    const int created = file_create_exclusive_at(directory, name);
    if (created < 0) return STORAGE_CREATE_FAILED;
    if (!file_trusted(created, &size)) return close_with(created, STORAGE_CREATE_FAILED);
    if (!file_set_length(created, n)) return close_with(created, STORAGE_RESIZE_FAILED);
    *fd = created;
    return 0;
}

void fill_views(DagStorage* s, uint8_t* start, uint64_t epoch, uint64_t cache_span) {
    s->data = start;
    s->map_addr = start;
    s->file = DagFileView{start,
                          reinterpret_cast<uint64_t*>(start + 8),
                          start + 16,
                          reinterpret_cast<uint64_t*>(start + 48),
                          reinterpret_cast<uint64_t*>(start + 56),
                          reinterpret_cast<uint64_t*>(start + 64),
                          reinterpret_cast<uint64_t*>(start + 72),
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
    const uint64_t cache_span = (cache_size + 127) / 128 * 128;
    const uint64_t n = dag_file_size(cache_size, dataset_size);

    // The directory is resolved once; everything after works inside it and
    // then on the open file, never on the path again.
    DirectoryHandle directory;
    const DirectoryOrigin origin =
        location.in_current_directory ? DirectoryOrigin::CURRENT_DIRECTORY : DirectoryOrigin::DAG_DIRECTORY;
    if (!directory_open(location.directory.c_str(), origin, &directory)) return failed(STORAGE_CREATE_FAILED);
    int fd = -1;
    const int32_t opened = open_dag_file(directory, location.name.c_str(), n, &fd);
    directory_close(&directory);
    if (opened != 0) return failed(opened);

    uint8_t header[DAG_HEADER_BYTES];
    if (file_read(fd, header, sizeof header) != static_cast<int64_t>(sizeof header))
        return failed(close_with(fd, STORAGE_READ_FAILED));
    if (!dag_header_valid(header, epoch, seed, cache_size, dataset_size)) {
        const int32_t status = dag_file_generate(fd, epoch, seed, cache_size, cache_span, dataset_size, progress);
        if (status != 0) return failed(status);  // the file is closed
    }
    if (file_seek(fd, 0) != 0) return failed(close_with(fd, STORAGE_SEEK_FAILED));

    DagStorage s{};
    void* region = mem_map(nullptr, n, MEM_PROT_READ | MEM_PROT_WRITE,
                           MEM_MAP_PRIVATE | MEM_MAP_ANONYMOUS | MAP_LARGE_PAGES, -1, 0);
    s.hugetlb = 1;
    if (region == nullptr || region == MAP_FAILED_VALUE) {
        region = mem_map(nullptr, n, MEM_PROT_READ | MEM_PROT_WRITE, MEM_MAP_PRIVATE | MEM_MAP_ANONYMOUS, -1, 0);
        s.hugetlb = 0;
    }
    if (region == nullptr || region == MAP_FAILED_VALUE) return failed(close_with(fd, STORAGE_MAP_FAILED));
    s.hugetlb_alloc = s.hugetlb;

    auto* start = static_cast<uint8_t*>(region);
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(start) % 128;
    s.realigned = misalignment != 0;
    if (s.realigned) start += 128 - misalignment;

    void* view = mem_map(nullptr, n, MEM_PROT_READ, MEM_MAP_SHARED, fd, 0);
    if (view == nullptr || view == MAP_FAILED_VALUE) {
        std::fputs("c\n", stdout);
        mem_unmap(region, n);
        std::fputs("d\n", stdout);
        return failed(close_with(fd, STORAGE_MAP_FAILED));
    }
    // The whole file when the start did not move; otherwise what still fits,
    // which always covers the header, the cache and the dataset.
    const uint64_t copied = s.realigned ? n - (start - static_cast<uint8_t*>(region)) : n;
    std::memcpy(start, view, copied);
    mem_unmap(view, n);
    file_close(fd);

    s.status = STORAGE_OK;
    const std::string& path = location.path;
    s.path = static_cast<char*>(std::malloc(path.size() + 1));
    if (s.path != nullptr) std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.map_size = n;
    fill_views(&s, start, epoch, cache_span);
    // Unmapping must name the region's own start, which differs from the
    // copy's start in the (page-aligned in practice) case of a realignment.
    s.map_addr = region;
    return s;
}

void storage_release(DagStorage* storage) {
    if (storage->map_addr != nullptr) platform::mem_unmap(storage->map_addr, storage->map_size);
    std::free(storage->path);
    // A second release finds nothing left to give back.
    storage->map_addr = nullptr;
    storage->map_size = 0;
    storage->path = nullptr;
}

}  // namespace orv
