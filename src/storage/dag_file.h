// The DAG file of an epoch: where it lives, its layout and size, and whether
// its header says it holds that epoch.
//
// Layout (integers little-endian): a 128-byte header, the light cache at 128,
// a zero gap up to the next multiple of 128, the dataset at 128 + C (C = cache
// size raised to a multiple of 128), and a zero tail that makes the length a
// whole number of 2 MiB pages. The header is written last and is the commit
// mark: a file whose header is valid is trusted whole.
#pragma once

#include <cstdint>
#include <string>

#include "core/hash_types.h"

namespace orv {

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
static_assert(sizeof(DagFileHeader) == 128);
static_assert(offsetof(DagFileHeader, seed) == 16 && offsetof(DagFileHeader, cache_size) == 48);
static_assert(offsetof(DagFileHeader, dataset_pages) == 72 && offsetof(DagFileHeader, reserved) == 80);

inline constexpr char DAG_MAGIC[8] = {'V', 'E', 'S', 'P', 'A', 'R', 'I', 'N'};
constexpr uint64_t DAG_HEADER_BYTES = 128;
constexpr uint64_t DAG_FILE_GRANULE = uint64_t{2} << 20;

// Bytes from the start of the file to the dataset area: header plus the cache
// raised to a multiple of 128.
inline uint64_t dag_dataset_offset(uint64_t cache_size) { return DAG_HEADER_BYTES + (cache_size + 127) / 128 * 128; }

// Where an epoch's file lives: "vesparin_EEEE_FFFFFFFFFFFFFFFF.dat", E the
// epoch and F bytes 24..31 of the seed as a little-endian number, in
// hexadecimal, in "<base>/.tindleharrow", or in the current directory when the
// environment names no base directory. Looks nothing up on disk.
struct DagFileLocation {
    std::string directory;   // "<base>/.tindleharrow", or "." for the current directory
    bool in_current_directory;
    std::string name;        // the file's name in the directory
    std::string path;        // directory and name joined; the bare name in the current directory
};
DagFileLocation dag_file_location(uint64_t epoch, const Hash256& seed);

// The location's path. Creates the directory (one level, result ignored) when
// there is a base.
std::string dag_file_path(uint64_t epoch, const Hash256& seed);

// The file's length: room for the header, the cache, the dataset and the
// largest realignment of the in-memory copy (127 bytes), in whole 2 MiB.
uint64_t dag_file_size(uint64_t cache_size, uint64_t dataset_size);

// Whether the 128 header bytes describe this epoch (all seven fields).
bool dag_header_valid(const uint8_t header[DAG_HEADER_BYTES], uint64_t epoch, const Hash256& seed,
                      uint64_t cache_size, uint64_t dataset_size);

}  // namespace orv
