#include "dag_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "host_support/host_support.h"
#include "hex.h"
#include "tool_os.h"

namespace orvtool {
namespace {

namespace fs = std::filesystem;

// The path to show and use for a path the library gives: the bare names of
// the current-directory fallback get the directory's path in front.
std::string shown_path(const std::string& library_path) {
    if (orv::dag_directory()) return library_path;
    return (fs::current_path() / library_path).string();
}

// The entry's length when it is a regular file; a link is not followed.
uint64_t entry_bytes(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
    const uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

DagState state_of(orv::DagFileState state) {
    switch (state) {
        case orv::DagFileState::valid: return DagState::valid;
        case orv::DagFileState::incomplete: return DagState::incomplete;
        case orv::DagFileState::wrong_size: return DagState::wrong_size;
        case orv::DagFileState::unsafe: return DagState::unsafe;
        case orv::DagFileState::absent:
        case orv::DagFileState::unreadable: break;
    }
    return DagState::unreadable;
}

// Can a new file be made in dir? Tried for real, since permission bits tell
// nothing to root and nothing about read-only mounts; the probe is removed
// at once.
bool probe_writable(const fs::path& dir, std::string* reason) {
    const fs::path probe = dir / (".orvandelix-write-test-" + std::to_string(std::random_device{}()));
    errno = 0;
    std::FILE* f = std::fopen(probe.string().c_str(), "wb");
    if (f == nullptr) {
        *reason = errno != 0 ? std::strerror(errno) : "cannot create a file there";
        return false;
    }
    std::fclose(f);
    std::remove(probe.string().c_str());
    return true;
}

// How far the directory checks go: the library's verdict alone (what the
// dags commands need to read the files), the load's first checks looking
// only (info), or those checks with the directory made where it is missing
// (the load itself).
enum class DirectoryCheck { library_accepts, load_would_work, prepare_for_load };

// The DAG directory as the library names it, and how messages name it.
struct DirectoryPlace {
    orv::DagFileLocation location;
    fs::path dir;
    std::string what;  // "the DAG directory /x/.tindleharrow"
};

DirectoryPlace directory_place() {
    DirectoryPlace place{orv::dag_file_location(0, Hash256{}), {}, {}};
    const bool here = place.location.in_current_directory;
    place.dir = here ? fs::current_path() : fs::path(place.location.directory);
    place.what = (here ? "the current directory " : "the DAG directory ") + place.dir.string();
    return place;
}

// Why the library refuses to work in the directory, which is there.
std::string library_refusal(const DirectoryPlace& place) {
    orv::platform::DirectoryHandle handle;
    orv::DagDirectoryRefusal refusal;
    if (orv::dag_directory_open(place.location, false, &handle, &refusal) == STORAGE_OK) {
        orv::platform::directory_close(&handle);
        return {};
    }
    return place.what + " " + refusal.reason;
}

// The one place every directory message comes from, so that info, dags and
// the load name a fault alike. Only prepare_for_load changes anything: it
// makes a missing directory, writable by its owner only whatever the umask
// (the library refuses a directory others can write to).
std::string check_directory(DirectoryCheck check) {
    const DirectoryPlace place = directory_place();
    std::error_code ec;
    const fs::file_status entry = fs::symlink_status(place.dir, ec);
    if (fs::is_symlink(entry)) return place.what + " is a symlink, which the library does not follow";
    if (fs::exists(entry) && !fs::is_directory(entry)) return place.what + " is not a directory";
    if (!fs::exists(entry) && !place.location.in_current_directory) {
        const fs::path parent = place.dir.parent_path();
        std::error_code parent_ec;
        const fs::file_status above = fs::status(parent, parent_ec);
        if (above.type() == fs::file_type::not_found)
            return place.what + " cannot be made: " + parent.string() + " does not exist";
        if (parent_ec) return place.what + " cannot be made: " + parent.string() + ": " + parent_ec.message();
        if (!fs::is_directory(above)) return place.what + " cannot be made: " + parent.string() + " is not a directory";
        // A directory the user makes is the user's own: the library takes it.
        if (check == DirectoryCheck::library_accepts) return {};
        std::string reason;
        if (!probe_writable(parent, &reason))
            return place.what + " cannot be made in " + parent.string() + ": " + reason;
        if (check == DirectoryCheck::load_would_work) return {};
        if (!fs::create_directory(place.dir, ec) && ec)
            return place.what + " cannot be made in " + parent.string() + ": " + ec.message();
        fs::permissions(place.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    }
    if (std::string refusal = library_refusal(place); !refusal.empty()) return refusal;
    if (check == DirectoryCheck::library_accepts) return {};
    std::string reason;
    if (!probe_writable(place.dir, &reason)) return place.what + " does not take new files: " + reason;
    return {};
}

// The load's first step: the directory made where missing, and one the
// library works in and a file can be made in.
bool prepare_directory(std::string* error) {
    *error = check_directory(DirectoryCheck::prepare_for_load);
    return error->empty();
}

}  // namespace

std::string dag_directory() {
    const std::optional<std::string> dir = orv::dag_directory();
    return dir ? *dir : fs::current_path().string();
}

std::string dag_directory_origin() {
    const std::optional<std::string> dir = orv::dag_directory();
    if (!dir) return "the current directory, as USERPROFILE and HOME are unset or empty";
    // Which variable the library took the base from: the one the path is
    // made of, with a separator and the directory's own name after it.
    const std::string leaf = fs::path(*dir).filename().string();
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && dir->size() == std::strlen(value) + 1 + leaf.size() && dir->rfind(value, 0) == 0)
            return std::string("$") + name + "/" + leaf;
    }
    return "the user's base directory";
}

std::string dag_directory_problem() { return check_directory(DirectoryCheck::library_accepts); }

std::string dag_directory_load_problem() { return check_directory(DirectoryCheck::load_would_work); }

uint64_t dataset_bytes(uint64_t epoch) { return orv::dataset_size_of_block(epoch * orv::EPOCH_LENGTH); }

uint64_t dag_file_bytes(uint64_t epoch) { return orv::dag_file_size_of_epoch(epoch); }

const char* dag_state_name(DagState state) {
    switch (state) {
        case DagState::valid: return "valid";
        case DagState::incomplete: return "incomplete";
        case DagState::wrong_size: return "wrong size";
        case DagState::unsafe: return "unsafe (will be replaced)";
        case DagState::unreadable: return "unreadable";
    }
    return "?";
}

size_t dag_state_width(const std::vector<DagFile>& files) {
    size_t width = 0;
    for (const DagFile& f : files) width = std::max(width, std::strlen(dag_state_name(f.state)));
    return width;
}

namespace {

// The epoch's file as a load would find it now, its path also when absent.
DagFile inspect_dag_file(uint64_t epoch, orv::DagFileState* state) {
    std::string path;
    *state = orv::dag_file_state(epoch, &path);
    DagFile file;
    file.path = shown_path(path);
    file.name = fs::path(file.path).filename().string();
    file.epoch = epoch;
    file.size = entry_bytes(file.path);
    file.state = state_of(*state);
    return file;
}

}  // namespace

std::optional<DagFile> find_dag_file(uint64_t epoch) {
    orv::DagFileState state;
    DagFile file = inspect_dag_file(epoch, &state);
    if (state == orv::DagFileState::absent) return std::nullopt;
    return file;
}

std::vector<DagFile> list_dag_files() {
    std::vector<DagFile> files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dag_directory(), ec)) {
        const std::optional<uint64_t> epoch = orv::dag_file_epoch_of_name(entry.path().filename().string());
        if (!epoch || fs::is_directory(entry.symlink_status(ec))) continue;
        // Gone since the directory was read: not there to list.
        if (const std::optional<DagFile> file = find_dag_file(*epoch)) files.push_back(*file);
    }
    std::sort(files.begin(), files.end(), [](const DagFile& a, const DagFile& b) { return a.epoch < b.epoch; });
    return files;
}

namespace {

bool plan_file(uint64_t epoch, LoadPlan* plan, std::string* error, uint64_t disk_margin) {
    const std::string dir = dag_directory();
    plan->file_bytes = dag_file_bytes(epoch);
    if (!prepare_directory(error)) return false;

    orv::DagFileState state;
    const DagFile existing = inspect_dag_file(epoch, &state);
    plan->path = existing.path;
    plan->reuse = state == orv::DagFileState::valid;
    plan->creates = state == orv::DagFileState::absent;
    // A valid file is used as it is, and one that cannot be opened fails the
    // load before it takes space. An incomplete one is rewritten in place,
    // in the blocks it holds. Anything else is created anew; only a replaced
    // file of the user's own gives its space back first (a hard link's
    // blocks stay with the other name).
    if (state == orv::DagFileState::valid || state == orv::DagFileState::unreadable) return true;
    const bool own_blocks = state == orv::DagFileState::wrong_size || state == orv::DagFileState::incomplete;
    const std::optional<uint64_t> free = free_disk_bytes(dir);
    if (!free) return true;
    *error = disk_shortage(epoch, dir, {plan->file_bytes, *free, own_blocks ? existing.size : 0, disk_margin});
    plan->short_of_disk = !error->empty();
    return error->empty();
}

}  // namespace

std::string disk_shortage(uint64_t epoch, const std::string& dir, const DiskRoom& room) {
    const uint64_t available = room.free + room.freed;
    if (available >= room.file_bytes && available - room.file_bytes >= room.margin) return {};
    const std::string margin = room.margin == 0 ? "" : " plus " + human_bytes(room.margin) + " kept free";
    return "not enough disk space for epoch " + std::to_string(epoch) + " in " + dir + ": its DAG file needs " +
           human_bytes(room.file_bytes) + margin + ", " + human_bytes(available) + " free";
}

bool plan_build(uint64_t epoch, LoadPlan* plan, std::string* error, uint64_t disk_margin) {
    return plan_file(epoch, plan, error, disk_margin);
}

bool plan_load(uint64_t epoch, LoadPlan* plan, std::string* error, uint64_t disk_margin) {
    if (!plan_file(epoch, plan, error, disk_margin)) return false;
    const std::optional<MemoryHeadroom> memory = memory_headroom();
    if (memory && memory->bytes < plan->file_bytes) {
        *error = "not enough memory for epoch " + std::to_string(epoch) + ": loading its DAG takes " +
                 human_bytes(plan->file_bytes) + ", " + memory->source + " allows " + human_bytes(memory->bytes);
        return false;
    }
    return true;
}

double expected_build_seconds(uint64_t epoch, unsigned threads) {
    // Items per second on one processor against the light cache's size, as
    // measured through `orvandelix load`; straight lines in between.
    struct Point {
        double cache_mib;
        double items_per_s;
    };
    static constexpr Point RATES[] = {{16, 630'000}, {41, 490'000}, {66, 415'000}, {141, 360'000}, {272, 330'000}};
    const double mib = static_cast<double>(orv::cache_size_of_block(epoch * orv::EPOCH_LENGTH)) / (1 << 20);
    double rate = RATES[std::size(RATES) - 1].items_per_s;
    if (mib <= RATES[0].cache_mib) rate = RATES[0].items_per_s;
    for (size_t i = 1; i < std::size(RATES); ++i) {
        const Point& a = RATES[i - 1];
        const Point& b = RATES[i];
        if (mib > a.cache_mib && mib <= b.cache_mib)
            rate = a.items_per_s + (b.items_per_s - a.items_per_s) * (mib - a.cache_mib) / (b.cache_mib - a.cache_mib);
    }
    const double items = static_cast<double>(dataset_bytes(epoch)) / 64;
    return items / (rate * std::max(1u, threads));
}

}  // namespace orvtool
