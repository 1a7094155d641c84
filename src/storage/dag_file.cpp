#include "dag_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace orv {

DagFileLocation dag_file_location(uint64_t epoch, const Hash256& seed) {
    uint64_t fingerprint;
    std::memcpy(&fingerprint, seed.bytes + 24, sizeof fingerprint);
    char name[64];
    std::snprintf(name, sizeof name, "vesparin_%04" PRIx64 "_%016" PRIx64 ".dat", epoch, fingerprint);

    const std::optional<std::string> base = platform::user_base_directory();
    if (!base) return {".", true, name, name};
    const std::string directory = *base + platform::path_separator() + ".tindleharrow";
    return {directory, false, name, directory + platform::path_separator() + name};
}

std::string dag_file_path(uint64_t epoch, const Hash256& seed) {
    const DagFileLocation location = dag_file_location(epoch, seed);
    if (!location.in_current_directory) platform::make_directory(location.directory.c_str());
    return location.path;
}

uint64_t dag_file_size(uint64_t cache_size, uint64_t dataset_size) {
    const uint64_t c = (cache_size + 127) / 128 * 128;
    const uint64_t d = (dataset_size + 127) / 128 * 128;
    return (c + d + 0x2000fe) & ~uint64_t{DAG_FILE_GRANULE - 1};
}

bool dag_header_valid(const uint8_t header[DAG_HEADER_BYTES], uint64_t epoch, const Hash256& seed,
                      uint64_t cache_size, uint64_t dataset_size) {
    DagFileHeader h;
    std::memcpy(&h, header, sizeof h);
    return std::memcmp(h.magic, DAG_MAGIC, sizeof h.magic) == 0 && h.epoch == epoch &&
           std::memcmp(h.seed.bytes, seed.bytes, sizeof seed.bytes) == 0 && h.cache_size == cache_size &&
           h.cache_nodes == cache_size / 64 && h.dataset_size == dataset_size && h.dataset_pages == dataset_size / 128;
}

}  // namespace orv
