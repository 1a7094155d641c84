// The library's side of mining: one search context driven from one thread
// of its own, since the context's control calls must come from one thread
// at a time and its results arrive inside them. Jobs come in from any
// thread; an epoch's storage loads on a further thread so that neither the
// network nor the search waits for it. At an epoch change the order is:
// load the new storage, stop the workers, release the old storage, publish
// the job on the new one, start the workers again. A job that clears the
// earlier ones stops the workers before the load instead: every hit of the
// old work would be stale. A storage preloaded for the next epoch makes
// the change only stop, release, publish, restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library_loader.h"
#include "nonce_space.h"
#include "session.h"

namespace orvtool::mine {

struct DriverJob {
    uint64_t library_id = 0;
    uint64_t epoch = 0;
    Hash256 header{};
    Hash256 target{};
    NonceRange range;
    uint64_t start = 0;
    bool clean = false;  // the pool no longer takes the jobs before it
};

// A load the driver has under way: for a job, or ahead of the epoch change.
struct LoadUnderWay {
    uint64_t epoch = 0;
    bool preload = false;
};

// Called on the driver's thread: hand the work to another thread quickly.
struct DriverEvents {
    std::function<void(std::vector<SearchResult> hits)> hits;
    // wrote_file: the load built the epoch's file.
    std::function<void(uint64_t epoch, const std::string& summary, bool wrote_file)> epoch_loaded;
    // A preload ended: the storage is kept for the epoch's first job, or
    // (error not empty) the change will load it then. Optional.
    std::function<void(uint64_t epoch, const std::string& summary, const std::string& error)> preloaded;
    std::function<void(const std::string& error)> failed;  // nothing more can be mined
    // The disk cannot take the epoch's file: its jobs cannot be mined here,
    // other epochs' still can.
    std::function<void(uint64_t epoch, const std::string& reason)> load_refused;
    std::function<void(uint64_t library_id)> republished;  // the job starts over from its range's first nonce
    std::function<void()> finished;                        // after finish(): every hit delivered, context gone
    // On the loading thread, before an epoch's load: may block (for a
    // background build of that epoch); false abandons the load. preload:
    // the load is ahead of the change to that epoch. Optional.
    std::function<bool(uint64_t epoch, bool preload)> before_load;
    // The first batch counted on a newly loaded epoch's storage, and the
    // job it was of. Optional.
    std::function<void(uint64_t epoch, uint64_t library_id)> first_hashes;
};

class SearchDriver {
public:
    // Creates the context (ToolError without memory) and the driver thread.
    // A load that would write a file keeps disk_margin bytes free beside it.
    SearchDriver(const Library& library, uint64_t threads, uint64_t batch, uint64_t disk_margin, DriverEvents events);
    // Joins, if join() was not called.
    ~SearchDriver();
    SearchDriver(const SearchDriver&) = delete;
    SearchDriver& operator=(const SearchDriver&) = delete;

    // Searches job from now on (after its epoch's storage has loaded), with
    // the workers running.
    void publish(const DriverJob& job);
    // Stops the workers until the next publish: no hashing on work the pool
    // may not take.
    void pause();
    // Loads the epoch's storage beside the current one while the workers go
    // on, kept for its first job; a job's own load goes first.
    void preload(uint64_t epoch);
    // Stops the workers for good, delivering what they hold, and releases
    // the context and the storage; events.finished follows.
    void finish();
    // Finishes if not done yet and waits for the driver thread. A build of
    // a missing file is told to stop and given a moment to end; a load
    // still inside the library then is left running on its thread (its
    // copy, or a stand-in's own generation, cannot be stopped); its epoch
    // is returned, with the file it makes when there was none before.
    struct LeftRunning {
        uint64_t epoch = 0;
        std::optional<UnfinishedDagFile> file;
    };
    std::optional<LeftRunning> join();
    // After join: what became of a load the stop ended (a build of its file
    // stopped, with nothing left of it), for the user; empty otherwise.
    const std::string& stopped_load() const { return stopped_load_; }

    // Nonces evaluated so far (whole batches); any thread.
    uint64_t hashes() const { return hashes_.load(std::memory_order_relaxed); }
    // The load running now, if any; any thread.
    std::optional<LoadUnderWay> load_under_way() const;
    // The epoch whose storage is kept aside beside the current one (a
    // preload, or the epoch left by a switch to a preloaded one), if any;
    // any thread. A preload of another epoch releases it first.
    std::optional<uint64_t> epoch_kept_aside() const;

private:
    struct Command {
        enum Kind { publish, pause, preload, finish } kind = publish;
        DriverJob job;
    };
    struct LoadResult;

    void run();
    void apply(const Command& command);
    void start_load(uint64_t epoch, bool preload);
    void take_load();
    void switch_to(std::unique_ptr<LoadedEpoch> storage, const std::string& summary, bool keep_previous);
    void keep_aside(std::unique_ptr<LoadedEpoch> storage);
    void publish_wanted();
    void start_preload();
    void check_republish();
    void set_workers(bool running);
    void deliver_hits();
    void send(Command command);

    const Library& library_;
    const uint64_t threads_;
    const uint64_t batch_;
    const uint64_t disk_margin_;
    DriverEvents events_;
    SearchContext* ctx_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Command> commands_;
    bool finishing_ = false;  // finish() was called

    // Driver thread only.
    std::unique_ptr<LoadedEpoch> storage_;
    // Kept aside for its epoch's first job: the next epoch, preloaded, or
    // the one left when the workers moved to a preloaded one (a pool going
    // back to it then costs no load either). Changed through keep_aside.
    std::unique_ptr<LoadedEpoch> preloaded_;
    std::optional<uint64_t> preload_wanted_;
    std::optional<DriverJob> wanted_;    // to publish once its storage is there
    std::optional<DriverJob> current_;   // what the workers search
    uint64_t current_published_at_ = 0;  // hashes() when current_ was (re)published
    uint64_t last_hashes_ = 0;
    bool running_ = false;
    bool awaiting_first_hashes_ = false;  // on storage_ since its load
    std::shared_ptr<LoadResult> load_;  // the load in flight
    std::thread loader_;
    std::optional<LeftRunning> load_left_running_;
    std::string stopped_load_;

    std::atomic<uint64_t> hashes_{0};
    std::atomic<uint64_t> load_under_way_{0};  // 0, or (epoch + 1) * 2 + preload
    std::atomic<uint64_t> kept_aside_{0};      // 0, or preloaded_'s epoch + 1
    std::thread thread_;
};

}  // namespace orvtool::mine
