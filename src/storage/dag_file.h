// The DAG file of an epoch: where it lives, its layout and size, whether its
// header says it holds that epoch, and what a load would do with it now.
// The one owner of these rules: the load and the orvandelix tool both use it.
//
// Layout (integers little-endian): a 128-byte header, the light cache at 128,
// a zero gap up to the next multiple of 128, the dataset at 128 + C (C = cache
// size raised to a multiple of 128), and a zero tail that makes the length a
// whole number of 2 MiB pages. The header is written last and is the commit
// mark: a file whose header is valid is trusted whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash_types.h"
#include "platform/platform.h"

namespace orv {

// ---- the header --------------------------------------------------------------

// The header's one description: the reader, the writer and the descriptor's
// view of the in-memory copy all take their offsets and sizes from it.
struct DagFileHeader {
    char magic[8];  // "VESPARIN", no terminator
    uint64_t epoch;
    Hash256 seed;
    uint64_t cache_size;
    uint64_t cache_nodes;
    uint64_t dataset_size;
    uint64_t dataset_pages;
    uint8_t reserved[48];  // never written, never examined
};

inline constexpr char DAG_MAGIC[8] = {'V', 'E', 'S', 'P', 'A', 'R', 'I', 'N'};
constexpr uint64_t DAG_HEADER_BYTES = sizeof(DagFileHeader);

// The seven fields in file order, as they are written (each its own write,
// dataset_pages last: it makes the file valid) and compared.
struct DagHeaderField {
    size_t offset;
    size_t size;
};
inline constexpr DagHeaderField DAG_HEADER_FIELDS[] = {
    {offsetof(DagFileHeader, magic), sizeof(DagFileHeader::magic)},
    {offsetof(DagFileHeader, epoch), sizeof(DagFileHeader::epoch)},
    {offsetof(DagFileHeader, seed), sizeof(DagFileHeader::seed)},
    {offsetof(DagFileHeader, cache_size), sizeof(DagFileHeader::cache_size)},
    {offsetof(DagFileHeader, cache_nodes), sizeof(DagFileHeader::cache_nodes)},
    {offsetof(DagFileHeader, dataset_size), sizeof(DagFileHeader::dataset_size)},
    {offsetof(DagFileHeader, dataset_pages), sizeof(DagFileHeader::dataset_pages)},
};

// Written one after another from offset 0, the fields must leave no hole and
// stop where the reserved bytes begin.
constexpr bool dag_header_fields_are_consecutive() {
    size_t end = 0;
    for (const DagHeaderField& f : DAG_HEADER_FIELDS) {
        if (f.offset != end) return false;
        end += f.size;
    }
    return end == offsetof(DagFileHeader, reserved);
}
static_assert(DAG_HEADER_BYTES == 128);
static_assert(dag_header_fields_are_consecutive());
static_assert(offsetof(DagFileHeader, seed) == 16 && offsetof(DagFileHeader, cache_size) == 48);
static_assert(offsetof(DagFileHeader, dataset_pages) == 72 && offsetof(DagFileHeader, reserved) == 80);

// The header of this epoch's file, reserved bytes zero.
DagFileHeader dag_header_make(uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size);

// Whether the 128 header bytes describe this epoch (all seven fields).
bool dag_header_valid(const uint8_t header[DAG_HEADER_BYTES], uint64_t epoch, const Hash256& seed,
                      uint64_t cache_size, uint64_t dataset_size);

// ---- layout and size ------------------------------------------------------------

// The cache and dataset areas start on 128-byte boundaries, in the file and
// in its in-memory copy.
constexpr uint64_t round_up_128(uint64_t bytes) { return (bytes + 127) & ~uint64_t{127}; }

// The largest move of the copy's start up to a 128-byte boundary.
constexpr uint64_t DAG_REALIGNMENT_BYTES = 127;

// C: the cache area, the cache raised to a multiple of 128.
constexpr uint64_t dag_cache_span(uint64_t cache_size) { return round_up_128(cache_size); }

// Bytes from the start of the file to the dataset area.
constexpr uint64_t dag_dataset_offset(uint64_t cache_size) { return DAG_HEADER_BYTES + dag_cache_span(cache_size); }

// The file's length: room for the header, the cache, the dataset and the
// largest realignment of the in-memory copy, in whole 2 MiB pages.
constexpr uint64_t dag_file_size(uint64_t cache_size, uint64_t dataset_size) {
    return round_up_to_large_pages(DAG_HEADER_BYTES + DAG_REALIGNMENT_BYTES + dag_cache_span(cache_size) +
                                   round_up_128(dataset_size));
}

// pre: epoch < EPOCH_COUNT. The length of the epoch's file.
uint64_t dag_file_size_of_epoch(uint64_t epoch);

// ---- where it lives ---------------------------------------------------------------

// The directory the library keeps DAG files in: the user's base directory
// and ".tindleharrow", or nothing when the environment names no base (the
// files then live in the current directory).
std::optional<std::string> dag_directory();

// "vesparin_EEEE_FFFFFFFFFFFFFFFF.dat": E the epoch and F bytes 24..31 of the
// seed as a little-endian number, in lower-case hexadecimal.
std::string dag_file_name(uint64_t epoch, const Hash256& seed);

// The epoch of a name the library writes (its epoch's own seed fingerprint,
// an epoch of the tables), or nothing for any other name.
std::optional<uint64_t> dag_file_epoch_of_name(const std::string& name);

// Where an epoch's file lives. Looks nothing up on disk.
struct DagFileLocation {
    std::string directory;   // dag_directory(), or "." for the current directory
    bool in_current_directory;
    std::string name;        // dag_file_name
    std::string path;        // directory and name joined; the bare name in the current directory
};
DagFileLocation dag_file_location(uint64_t epoch, const Hash256& seed);

// The location's path. No side effect: the load makes the directory itself.
std::string dag_file_path(uint64_t epoch, const Hash256& seed);

}  // namespace orv
