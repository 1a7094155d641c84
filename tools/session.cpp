#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dag_directory.h"
#include "hex.h"
#include "progress_bar.h"
#include "tool_os.h"

namespace orvtool {
namespace {

std::unique_ptr<Library> g_library;

// A load cannot be stopped from outside: Ctrl-C ends the process at once.
// The file's header is written last, so the next load regenerates it.
extern "C" void on_interrupted_load(int) {
    static const char kMessage[] =
        "\norvandelix: interrupted; the DAG file is incomplete and the next load regenerates it\n";
    write_error_now(kMessage, sizeof kMessage - 1);
    std::_Exit(130);
}

}  // namespace

const Library& open_library(const GlobalOptions& options) {
    if (g_library) return *g_library;
    auto library = std::make_unique<Library>();
    std::string error;
    if (!load_library(options.library_path, library.get(), &error)) throw ToolError(error);
    if (library->fn.compat() == 0)
        throw ToolError("this processor cannot run " + library->path +
                        ": it needs an Intel or AMD processor with AVX2 (orvandelix_compat returned 0)");
    g_library = std::move(library);
    return *g_library;
}

std::string storage_status_text(int32_t status) {
    switch (status) {
        case STORAGE_OK: return "STORAGE_OK (1)";
        case STORAGE_CREATE_FAILED: return "STORAGE_CREATE_FAILED (2): the DAG file could not be created";
        case STORAGE_RESIZE_FAILED:
            return "STORAGE_RESIZE_FAILED (3): the DAG file could not be given its length (is the disk full?)";
        case STORAGE_OPEN_FAILED: return "STORAGE_OPEN_FAILED (4): the DAG file could not be opened for writing";
        case STORAGE_READ_FAILED: return "STORAGE_READ_FAILED (5): the DAG file's header could not be read";
        case STORAGE_SEEK_FAILED: return "STORAGE_SEEK_FAILED (6): positioning in the DAG file failed";
        case STORAGE_WRITE_FAILED: return "STORAGE_WRITE_FAILED (7): writing the DAG file failed";
        case STORAGE_MAP_FAILED: return "STORAGE_MAP_FAILED (8): memory for the dataset could not be mapped";
        case STORAGE_BAD_EPOCH: return "STORAGE_BAD_EPOCH (9): there is no such epoch";
        default: return "unknown status " + std::to_string(status);
    }
}

LoadedEpoch::LoadedEpoch(const Library& library, uint64_t epoch) : library_(library), epoch_(epoch) {
    LoadPlan plan;
    std::string error;
    if (!plan_load(epoch, &plan, &error)) throw ToolError(error);
    path_ = plan.path;

    const std::string label = "epoch " + std::to_string(epoch) + " DAG";
    if (!plan.reuse)
        std::fprintf(stderr, "generating the epoch %llu DAG file (%s) in %s\n", static_cast<unsigned long long>(epoch),
                     human_bytes(plan.file_bytes).c_str(), dag_directory().c_str());
    progress_start(label, dataset_bytes(epoch) / 64);

    {
        const InterruptHandlerScope interrupt(on_interrupted_load);
        const auto start = std::chrono::steady_clock::now();
        storage_ = library.fn.storage_load(epoch, progress_report);
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    if (storage_ == nullptr) throw ToolError("loading epoch " + std::to_string(epoch) + " failed: out of memory");
    if (!library.fn.storage_is_ok(storage_)) {
        const int32_t status = orvandelix_storage_status(storage_);
        library.fn.storage_done(storage_);
        std::free(storage_);
        storage_ = nullptr;
        throw ToolError("loading epoch " + std::to_string(epoch) + " failed: " + storage_status_text(status) + " (" +
                        path_ + ")");
    }
    generated_ = progress_seen();
    hugetlb_ = library.fn.storage_is_hugetlb(storage_) != 0;
}

LoadedEpoch::~LoadedEpoch() {
    if (storage_ == nullptr) return;
    library_.fn.storage_done(storage_);
    std::free(storage_);
}

std::string LoadedEpoch::summary() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", seconds_);
    return "epoch " + std::to_string(epoch_) + ": DAG " + (generated_ ? "generated and loaded" : "loaded") + " in " +
           text + ", on " + (hugetlb_ ? "2 MiB large pages" : "ordinary pages");
}

unsigned default_worker_count() {
    return static_cast<unsigned>(std::min<uint64_t>(usable_processors(), ORVANDELIX_MAX_THREADS));
}

std::string check_epoch(const std::string& text) {
    std::string error;
    const std::optional<uint64_t> epoch = parse_u64(text, &error);
    if (!epoch) return error;
    if (*epoch >= ORVANDELIX_EPOCH_COUNT)
        return "epoch " + text + " does not exist: epochs are 0 to " + std::to_string(ORVANDELIX_EPOCH_COUNT - 1);
    return {};
}

}  // namespace orvtool
