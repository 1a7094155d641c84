#include "dag_directory.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "core/epoch_params.h"
#include "hex.h"
#include "storage/dag_file.h"
#include "system_info.h"

namespace orvtool {
namespace {

namespace fs = std::filesystem;

const char* base_variable() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return name;
    }
    return nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The epoch of "vesparin_EEEE_FFFFFFFFFFFFFFFF.dat" (lower-case hex, as the
// library writes it), or nothing for any other name.
std::optional<uint64_t> epoch_of_name(const std::string& name) {
    constexpr size_t kLength = 9 + 4 + 1 + 16 + 4;
    if (name.size() != kLength || name.rfind("vesparin_", 0) != 0 || name[13] != '_' ||
        name.compare(30, 4, ".dat") != 0)
        return std::nullopt;
    uint64_t epoch = 0;
    for (size_t i = 9; i < 30; ++i) {
        if (i == 13) continue;
        const int d = hex_digit(name[i]);
        if (d < 0) return std::nullopt;
        if (i < 13) epoch = epoch * 16 + static_cast<uint64_t>(d);
    }
    return epoch;
}

// Can a new file be made in dir? Tried for real, since permission bits tell
// nothing to root and nothing about read-only mounts.
bool probe_writable(const std::string& dir, std::string* reason) {
    const std::string probe = dir + "/.orvandelix-write-test-" + std::to_string(std::random_device{}());
    errno = 0;
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (f == nullptr) {
        *reason = errno != 0 ? std::strerror(errno) : "cannot create a file there";
        return false;
    }
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

}  // namespace

std::string dag_directory() {
    const char* name = base_variable();
    if (name == nullptr) return fs::current_path().string();
    return std::string(std::getenv(name)) + "/.tindleharrow";
}

std::string dag_directory_origin() {
    const char* name = base_variable();
    if (name == nullptr) return "the current directory (USERPROFILE and HOME are unset)";
    return std::string("$") + name + "/.tindleharrow";
}

Hash256 seed_of_epoch(uint64_t epoch) {
    Hash256 seed;
    orv::seed_hash_of_block(epoch * orv::EPOCH_LENGTH, &seed);
    return seed;
}

std::string dag_file_name(uint64_t epoch) {
    const Hash256 seed = seed_of_epoch(epoch);
    uint64_t fingerprint;
    std::memcpy(&fingerprint, seed.bytes + 24, sizeof fingerprint);
    char name[64];
    std::snprintf(name, sizeof name, "vesparin_%04" PRIx64 "_%016" PRIx64 ".dat", epoch, fingerprint);
    return name;
}

std::string dag_file_path(uint64_t epoch) { return dag_directory() + "/" + dag_file_name(epoch); }

uint64_t dataset_bytes(uint64_t epoch) { return orv::dataset_size_of_block(epoch * orv::EPOCH_LENGTH); }

uint64_t dag_file_bytes(uint64_t epoch) {
    const uint64_t block = epoch * orv::EPOCH_LENGTH;
    return orv::dag_file_size(orv::cache_size_of_block(block), orv::dataset_size_of_block(block));
}

const char* dag_state_name(DagState state) {
    switch (state) {
        case DagState::valid: return "valid";
        case DagState::incomplete: return "incomplete";
        case DagState::wrong_size: return "wrong size";
        case DagState::no_epoch: return "no such epoch";
        case DagState::unreadable: return "unreadable";
    }
    return "?";
}

DagFile inspect_dag_file(const std::string& path, uint64_t epoch) {
    DagFile file;
    file.path = path;
    file.name = fs::path(path).filename().string();
    file.epoch = epoch;
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return file;
    file.size = size;
    if (epoch >= orv::EPOCH_COUNT) {
        file.state = DagState::no_epoch;
        return file;
    }
    if (size != dag_file_bytes(epoch)) {
        file.state = DagState::wrong_size;
        return file;
    }
    uint8_t header[orv::DAG_HEADER_BYTES];
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return file;
    const uint64_t block = epoch * orv::EPOCH_LENGTH;
    const bool valid = orv::dag_header_valid(header, epoch, seed_of_epoch(epoch), orv::cache_size_of_block(block),
                                             orv::dataset_size_of_block(block));
    file.state = valid ? DagState::valid : DagState::incomplete;
    return file;
}

std::vector<DagFile> list_dag_files(const std::string& dir) {
    std::vector<DagFile> files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::optional<uint64_t> epoch = epoch_of_name(name);
        if (epoch && entry.is_regular_file(ec)) files.push_back(inspect_dag_file(entry.path().string(), *epoch));
    }
    std::sort(files.begin(), files.end(),
              [](const DagFile& a, const DagFile& b) { return a.epoch != b.epoch ? a.epoch < b.epoch : a.name < b.name; });
    return files;
}

bool plan_load(uint64_t epoch, LoadPlan* plan, std::string* error) {
    const std::string dir = dag_directory();
    plan->path = dag_file_path(epoch);
    plan->file_bytes = dag_file_bytes(epoch);

    // The library makes one directory level below the base; so do we, to
    // find out whether it can be had. Writable by its owner only, whatever
    // the umask: the library refuses a directory others can write to.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (!fs::create_directory(dir, ec) && ec) {
            *error = "cannot create the DAG directory " + dir + ": " + ec.message();
            return false;
        }
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, ec);
    }
    std::string reason;
    if (!probe_writable(dir, &reason)) {
        *error = "cannot write to the DAG directory " + dir + ": " + reason;
        return false;
    }

    const DagFile existing = inspect_dag_file(plan->path, epoch);
    plan->reuse = existing.state == DagState::valid;
    // A file of the right length is rewritten in place; any other is
    // replaced, so its space comes back before the new one is sized.
    const bool in_place = existing.state == DagState::valid || existing.state == DagState::incomplete;
    if (!in_place) {
        const uint64_t freed = existing.state == DagState::wrong_size ? existing.size : 0;
        const std::optional<uint64_t> free = free_disk_bytes(dir);
        if (free && *free + freed < plan->file_bytes) {
            *error = "not enough disk space for epoch " + std::to_string(epoch) + " in " + dir + ": its DAG file needs " +
                     human_bytes(plan->file_bytes) + ", " + human_bytes(*free + freed) + " free";
            return false;
        }
    }

    const std::optional<MemoryHeadroom> memory = memory_headroom();
    if (memory && memory->bytes < plan->file_bytes) {
        *error = "not enough memory for epoch " + std::to_string(epoch) + ": loading its DAG takes " +
                 human_bytes(plan->file_bytes) + ", " + memory->source + " allows " + human_bytes(memory->bytes);
        return false;
    }
    return true;
}

}  // namespace orvtool
