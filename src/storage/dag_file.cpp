/*
 * Derives an epoch's header bytes, file length, name and path from the epoch number, its seed and
 * its sizes, without opening a file. Names work both ways: dag_file_epoch_of_name reads the epoch
 * out of a name, then builds that epoch's name again with dag_file_name and accepts only an exact
 * match. The functions keep no state between calls.
 */
#include "dag_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/epoch_params.h"
#include "core/hashimoto.h"

namespace orv {

DagFileHeader dag_header_make(uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size) {
    DagFileHeader h{};
    std::memcpy(h.magic, DAG_MAGIC, sizeof h.magic);
    h.epoch = epoch;
    h.seed = seed;
    h.cache_size = cache_size;
    h.cache_nodes = cache_size / sizeof(Hash512);
    h.dataset_size = dataset_size;
    h.dataset_pages = dataset_size / PAGE_BYTES;
    return h;
}

bool dag_header_valid(const uint8_t header[DAG_HEADER_BYTES], uint64_t epoch, const Hash256& seed,
                      uint64_t cache_size, uint64_t dataset_size) {
    const DagFileHeader expected = dag_header_make(epoch, seed, cache_size, dataset_size);
    const auto* wanted = reinterpret_cast<const uint8_t*>(&expected);
    // Field by field, so stray values in the reserved bytes can't make a file invalid. The bytes
    // are compared as they lie in memory, which matches the file's layout only on a little-endian
    // machine.
    for (const DagHeaderField& f : DAG_HEADER_FIELDS)
        if (std::memcmp(header + f.offset, wanted + f.offset, f.size) != 0) return false;
    return true;
}

uint64_t dag_file_size_of_epoch(uint64_t epoch) {
    const uint64_t block = epoch * EPOCH_LENGTH;
    return dag_file_size(cache_size_of_block(block), dataset_size_of_block(block));
}

std::optional<std::string> dag_directory() {
    const std::optional<std::string> base = platform::user_base_directory();
    if (!base) return std::nullopt;
    return *base + platform::path_separator() + ".tindleharrow";
}

std::string dag_file_name(uint64_t epoch, const Hash256& seed) {
    uint64_t fingerprint;
    std::memcpy(&fingerprint, seed.bytes + 24, sizeof fingerprint);
    char name[64];
    // %04 sets a minimum width, not a maximum. Even a 16-digit epoch gives 9 + 16 + 1 + 16 + 4 =
    // 46 characters, which fits in name with its terminator.
    std::snprintf(name, sizeof name, "vesparin_%04" PRIx64 "_%016" PRIx64 ".dat", epoch, fingerprint);
    return name;
}

std::optional<uint64_t> dag_file_epoch_of_name(const std::string& name) {
    // "vesparin_" and four hex digits: the epoch; the rest must be exactly
    // what the library writes for that epoch.
    constexpr size_t PREFIX = 9, DIGITS = 4;
    if (name.size() < PREFIX + DIGITS || name.compare(0, PREFIX, "vesparin_") != 0) return std::nullopt;
    uint64_t epoch = 0;
    for (size_t i = PREFIX; i < PREFIX + DIGITS; ++i) {
        const char c = name[i];
        const bool digit = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'f';
        if (!digit && !letter) return std::nullopt;
        // For the digits 001f the value goes 0, 0, 1, then 1 * 16 + 15 = 31.
        epoch = epoch * 16 + static_cast<uint64_t>(digit ? c - '0' : c - 'a' + 10);
    }
    // Checked before the seed is worked out for a block of this epoch, as four digits can spell up
    // to 65535.
    if (epoch >= EPOCH_COUNT) return std::nullopt;
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    if (name != dag_file_name(epoch, seed)) return std::nullopt;
    return epoch;
}

DagFileLocation dag_file_location(uint64_t epoch, const Hash256& seed) {
    const std::string name = dag_file_name(epoch, seed);
    const std::optional<std::string> directory = dag_directory();
    if (!directory) return {".", true, name, name};
    return {*directory, false, name, *directory + platform::path_separator() + name};
}

std::string dag_file_path(uint64_t epoch, const Hash256& seed) { return dag_file_location(epoch, seed).path; }

}  // namespace orv
