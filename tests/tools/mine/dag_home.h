// A home whose DAG directory a test over the recording stand-in fills with
// planted files (the stand-in's loads write none), and the jobs of an epoch
// as that stand-in names its seeds.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/epoch_params.h"
#include "mine_run.h"
#include "storage/dag_file.h"

namespace orvtool::testing {

inline Hash256 seed_of(uint64_t epoch) {
    Hash256 seed;
    orv::seed_hash_of_block(epoch * orv::EPOCH_LENGTH, &seed);
    return seed;
}

// A job of the epoch as the recording stand-in names it: its seeds hold the
// epoch's number, little-endian.
inline PoolJob recorded_job(const std::string& id, uint64_t epoch, bool clean = true) {
    PoolJob job = job_of(id, clean, static_cast<uint8_t>(epoch));
    job.seed[1] = static_cast<uint8_t>(epoch >> 8);
    return job;
}

// Each planted file is sparse: no disk goes to the zeros.
class DagHome {
public:
    explicit DagHome(std::string path) : path_(std::move(path)), dir_(path_ + "/.tindleharrow") {
        std::filesystem::create_directories(dir_);
    }
    const std::string& path() const { return path_; }
    std::string file(uint64_t epoch) const { return dir_ + "/" + orv::dag_file_name(epoch, seed_of(epoch)); }
    bool has(uint64_t epoch) const { return std::filesystem::exists(file(epoch)); }
    // The epoch's lock file, beside its DAG file.
    bool has_lock(uint64_t epoch) const {
        const std::string dat = file(epoch);
        return std::filesystem::exists(std::filesystem::symlink_status(dat.substr(0, dat.size() - 4) + ".lock"));
    }
    std::vector<std::string> dat_files() const {
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".dat") names.push_back(e.path().filename().string());
        return names;
    }

    // A file the next load replaces.
    void plant_wrong_size(uint64_t epoch) const {
        std::ofstream(file(epoch), std::ios::binary) << "short";
    }
    // Of the right length, its header not written yet: left by a build cut short.
    void plant_incomplete(uint64_t epoch) const {
        std::ofstream(file(epoch), std::ios::binary);
        std::filesystem::resize_file(file(epoch), orv::dag_file_size_of_epoch(epoch));
    }
    // With the epoch's valid header: a load reuses it as it is.
    void plant_valid(uint64_t epoch) const {
        const orv::DagFileHeader header =
            orv::dag_header_make(epoch, seed_of(epoch), orv::cache_size_of_block(epoch * orv::EPOCH_LENGTH),
                                 orv::dataset_size_of_block(epoch * orv::EPOCH_LENGTH));
        std::ofstream(file(epoch), std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
        std::filesystem::resize_file(file(epoch), orv::dag_file_size_of_epoch(epoch));
    }

private:
    std::string path_, dir_;
};

}  // namespace orvtool::testing
