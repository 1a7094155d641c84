// The whole search through the exports, as a host drives it: jobs published
// and worker counts changed at random while the host polls slowly and another
// thread watches the hash count. Afterwards every delivered record is checked
// against its own job and an exact evaluation over the same storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvandelix.h"
#include "support/hex.h"
#include "support/synthetic_storage.h"

namespace {

using orv::testing::SyntheticStorage;
using orv::testing::to_hex;
using Clock = std::chrono::steady_clock;

// A record as delivered, and the exact evaluation of its (header, nonce).
struct Delivered {
    SearchResult record;
    Hash256 exact;
};

// The callback has no user argument. It must run on the host thread only;
// the mutex keeps a stray call from another thread a counted fault rather
// than a crash. It evaluates each nonce itself, as a host checking its
// shares would: a slower callback gives the workers time to hand over again
// while the host is still serving the others.
std::mutex g_records_lock;
std::vector<Delivered> g_records;
const DagStorage* g_storage = nullptr;
std::thread::id g_host_thread;
std::atomic<uint64_t> g_foreign_calls{0};

void collect(const SearchResult* record) {
    if (std::this_thread::get_id() != g_host_thread) g_foreign_calls.fetch_add(1);
    Delivered d{*record, {}};
    orvandelix_hash_one(g_storage, record->header, record->nonce, &d.exact);
    std::lock_guard<std::mutex> hold(g_records_lock);
    g_records.push_back(d);
}

size_t records_so_far() {
    std::lock_guard<std::mutex> hold(g_records_lock);
    return g_records.size();
}

bool at_or_below(const Hash256& hash, const Hash256& boundary) {
    // memcmp compares unsigned bytes from byte 0: big-endian order.
    return std::memcmp(hash.bytes, boundary.bytes, sizeof hash.bytes) <= 0;
}

Hash256 random_hash(std::mt19937_64& rng) {
    Hash256 h;
    for (auto& b : h.bytes) b = static_cast<uint8_t>(rng());
    return h;
}

// Reads the hash count back to back from its own thread, as a host's
// statistics thread would, and keeps the first bad reading.
class CountWatcher {
public:
    CountWatcher(SearchContext* ctx, uint64_t batch) {
        thread_ = std::thread([this, ctx, batch] { watch(ctx, batch); });
    }
    ~CountWatcher() { finish(); }

    // Joins the thread; fault() and reads() are valid afterwards.
    void finish() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }
    const std::string& fault() const { return fault_; }
    uint64_t reads() const { return reads_; }

private:
    void watch(SearchContext* ctx, uint64_t batch) {
        uint64_t last = 0;
        while (!stop_.load()) {
            const uint64_t now = orvandelix_thread_get_hashes(ctx);
            ++reads_;
            if (fault_.empty() && now < last)
                fault_ = "count went down from " + std::to_string(last) + " to " + std::to_string(now);
            if (fault_.empty() && now % batch != 0)
                fault_ = "count " + std::to_string(now) + " is not whole batches of " + std::to_string(batch);
            last = now;
            std::this_thread::yield();
        }
    }

    std::atomic<bool> stop_{false};
    std::string fault_;
    uint64_t reads_ = 0;
    std::thread thread_;
};

struct Job {
    uint64_t id;
    Hash256 header;
    Hash256 boundary;
    uint64_t start;
};

struct Scenario {
    const char* name;
    uint64_t batch;
    bool every_nonce;       // boundary all 0xff: each evaluated nonce must come back
    bool stop_before_done;  // count 0 first, else done stops running workers
    uint64_t oversize;      // a count above 64 asked once, then a few (0: none)
    uint64_t seed;
};

// A capped list of faults, so that one broken invariant does not flood the log.
class Faults {
public:
    void add(const std::string& what) {
        if (list_.size() < 12) list_.push_back(what);
        ++total_;
    }
    bool empty() const { return total_ == 0; }
    std::string text() const {
        std::ostringstream out;
        out << total_ << " fault(s):";
        for (const auto& f : list_) out << "\n  " << f;
        return out.str();
    }

private:
    std::vector<std::string> list_;
    uint64_t total_ = 0;
};

class SearchUnderChurn : public ::testing::TestWithParam<Scenario> {
protected:
    static constexpr int STEPS = 70;

    void SetUp() override {
        const Scenario& s = GetParam();
        rng_.seed(s.seed);
        {
            std::lock_guard<std::mutex> hold(g_records_lock);
            g_records.clear();
        }
        g_host_thread = std::this_thread::get_id();
        g_storage = storage_.get();
        g_foreign_calls.store(0);
    }

    Hash256 hash_of(const Hash256& header, uint64_t nonce) {
        Hash256 out{};
        orvandelix_hash_one(storage_.get(), header, nonce, &out);
        return out;
    }

    void publish(uint64_t start) {
        Job job;
        do job.id = rng_(); while (!ids_.insert(job.id).second);
        while (!starts_.insert(start).second) start = rng_();
        job.start = start;
        job.header = random_hash(rng_);
        if (GetParam().every_nonce) {
            std::memset(job.boundary.bytes, 0xff, sizeof job.boundary.bytes);
        } else {
            // Leading byte 3..63, the rest random: 1/64 to 1/4 of nonces hit,
            // and the later bytes still decide some of them.
            job.boundary = random_hash(rng_);
            job.boundary.bytes[0] = static_cast<uint8_t>(3 + rng_() % 61);
        }
        job_of_.emplace(job.id, jobs_.size());
        jobs_.push_back(job);
        orvandelix_thread_update(ctx_, storage_.get(), job.id, rng_(), job.header, job.boundary, job.start);
    }

    void set_count(uint64_t count) {
        orvandelix_thread_set_threads(ctx_, count);
        if (count == 0 && GetParam().every_nonce) {
            // Every stopped worker has handed over all it found: with every
            // nonce a hit, the records are exactly the nonces counted.
            EXPECT_EQ(records_so_far(), orvandelix_thread_get_hashes(ctx_)) << "after stopping every worker";
        }
    }

    void poll() {
        const size_t before = records_so_far();
        const int32_t delivered = orvandelix_thread_loop(ctx_);
        ASSERT_GE(delivered, 0);
        EXPECT_EQ(static_cast<size_t>(delivered), records_so_far() - before)
            << "the loop's return is the number of callbacks it made";
    }

    // Every record belongs to a published job, carries its header and the
    // final hash the callback's own evaluation gave, at or below the job's
    // boundary, and comes at most once.
    // Returns the nonce offsets from start delivered per job, sorted.
    std::map<uint64_t, std::vector<uint64_t>> check_records(Faults& faults) {
        std::map<uint64_t, std::vector<uint64_t>> offsets;
        for (const auto& [r, exact] : g_records) {
            const auto found = job_of_.find(r.job_id);
            if (found == job_of_.end()) {
                faults.add("record with unknown job id " + std::to_string(r.job_id) + ", nonce " +
                           std::to_string(r.nonce));
                continue;
            }
            const Job& job = jobs_[found->second];
            const std::string where = "job " + std::to_string(r.job_id) + " nonce " + std::to_string(r.nonce);
            if (std::memcmp(r.header.bytes, job.header.bytes, 32) != 0)
                faults.add(where + ": header " + to_hex(r.header) + " is not the job's " + to_hex(job.header));
            if (std::memcmp(r.final_hash.bytes, exact.bytes, 32) != 0)
                faults.add(where + ": final hash " + to_hex(r.final_hash) + ", evaluation gives " + to_hex(exact));
            if (!at_or_below(r.final_hash, job.boundary))
                faults.add(where + ": final hash " + to_hex(r.final_hash) + " above boundary " + to_hex(job.boundary));
            offsets[r.job_id].push_back(r.nonce - job.start);  // wraps at 2^64 like the nonces
        }
        for (auto& [id, list] : offsets) {
            std::sort(list.begin(), list.end());
            const auto twice = std::adjacent_find(list.begin(), list.end());
            if (twice != list.end())
                faults.add("job " + std::to_string(id) + ": nonce " + std::to_string(jobs_[job_of_[id]].start + *twice) +
                           " delivered twice");
        }
        return offsets;
    }

    SyntheticStorage storage_{4099, GetParam().seed};
    std::mt19937_64 rng_;
    SearchContext* ctx_ = nullptr;
    std::vector<Job> jobs_;
    std::map<uint64_t, size_t> job_of_;
    std::set<uint64_t> ids_, starts_;
};

TEST_P(SearchUnderChurn, DeliversEachHitOnceWithItsOwnJob) {
    const Scenario& s = GetParam();
    SCOPED_TRACE(::testing::Message() << "seed " << s.seed << ", batch " << s.batch);

    ctx_ = orvandelix_thread_init(s.batch, collect);
    ASSERT_NE(ctx_, nullptr);

    // Before the first job a count is only recorded: nothing runs yet.
    set_count(1 + rng_() % 8);
    EXPECT_EQ(orvandelix_thread_loop(ctx_), 0);
    EXPECT_EQ(orvandelix_thread_get_hashes(ctx_), 0u);

    CountWatcher watcher(ctx_, s.batch);

    // The first job's counter runs past 2^64 - 1 within its first few batches.
    publish(0 - (s.batch * 3 / 2 + 5));

    const int oversize_at = 10 + static_cast<int>(rng_() % 60);
    const int zero_at = oversize_at + 5 + static_cast<int>(rng_() % 10);
    for (int step = 0; step < STEPS; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng_() % 4));
        poll();
        const uint64_t roll = rng_() % 6;
        if (step == oversize_at && s.oversize != 0) {
            set_count(s.oversize);
        } else if (step == oversize_at + 1 && s.oversize != 0) {
            set_count(rng_() % 9);  // keep the 64-worker phase short
        } else if (step == zero_at) {
            set_count(0);
        } else if (roll < 2) {
            // Up to six jobs in a row, faster than a batch: a worker still on
            // a job whose slot the burst reuses must not draw from it.
            for (uint64_t n = 1 + rng_() % 6; n > 0; --n) publish(rng_());
        } else if (roll == 2) {
            set_count(rng_() % 9);
        }
    }

    if (s.stop_before_done) set_count(0);
    const uint64_t counted = orvandelix_thread_get_hashes(ctx_);
    watcher.finish();
    orvandelix_thread_done(ctx_);
    std::free(ctx_);
    ctx_ = nullptr;

    EXPECT_TRUE(watcher.fault().empty()) << watcher.fault() << " (after " << watcher.reads() << " reads)";
    EXPECT_EQ(g_foreign_calls.load(), 0u) << "the callback ran on a thread other than the host's";
    ASSERT_GT(counted, 0u) << "the workers never searched";

    Faults faults;
    const auto offsets = check_records(faults);
    EXPECT_TRUE(faults.empty()) << faults.text();

    if (s.every_nonce) {
        // Every batch a worker reserves is evaluated and handed over, so each
        // job's nonces are whole batches from its start with no gap, and
        // the workers' final results come back from the stop.
        if (s.stop_before_done) EXPECT_EQ(g_records.size(), counted);
        else EXPECT_GE(g_records.size(), counted) << "results counted before done were not delivered";
        Faults shape;
        for (const auto& [id, list] : offsets) {
            const Job& job = jobs_[job_of_.at(id)];
            // Sorted and free of repeats, the offsets are 0, 1, 2, ... exactly
            // when nothing is missing.
            uint64_t want = 0;
            while (want < list.size() && list[want] == want) ++want;
            if (want < list.size()) {
                shape.add("job " + std::to_string(id) + " from " + std::to_string(job.start) + ": nonce " +
                          std::to_string(job.start + want) + " missing, next delivered " +
                          std::to_string(job.start + list[want]));
            } else if (list.size() % s.batch != 0) {
                shape.add("job " + std::to_string(id) + ": " + std::to_string(list.size()) +
                          " nonces, not whole batches of " + std::to_string(s.batch));
            }
        }
        EXPECT_TRUE(shape.empty()) << shape.text();
        const Job& wrapping = jobs_.front();
        EXPECT_GT(offsets.count(wrapping.id) ? offsets.at(wrapping.id).size() : 0, 0u)
            << "the job that wraps past 2^64 was never searched";
    } else {
        // A batch with a hit was evaluated whole: none of its other hits
        // may be missing. A few such batches per job, to bound the hashing.
        Faults missed;
        for (const auto& [id, list] : offsets) {
            const Job& job = jobs_[job_of_.at(id)];
            std::set<uint64_t> batches;
            for (const uint64_t off : list) batches.insert(off / s.batch);
            int checked = 0;
            for (auto b = batches.begin(); b != batches.end() && checked < 3; ++b, ++checked) {
                for (uint64_t off = *b * s.batch; off < (*b + 1) * s.batch; ++off) {
                    const uint64_t nonce = job.start + off;
                    if (at_or_below(hash_of(job.header, nonce), job.boundary) &&
                        !std::binary_search(list.begin(), list.end(), off))
                        missed.add("job " + std::to_string(id) + ": hit at nonce " + std::to_string(nonce) +
                                   " in a searched batch was not delivered");
                }
            }
        }
        EXPECT_TRUE(missed.empty()) << missed.text();
    }
}

// Batch sizes: one nonce, an odd count below a result buffer (64 records),
// exactly one buffer, and more than four buffers per batch.
const Scenario SCENARIOS[] = {
    {"EveryNonce_Batch1", 1, true, true, 0, 11},
    {"EveryNonce_Batch7", 7, true, false, UINT64_MAX, 12},
    {"EveryNonce_Batch64", 64, true, true, 0, 13},
    {"EveryNonce_Batch257", 257, true, false, 65, 14},
    {"SomeNonces_Batch1", 1, false, false, 0, 21},
    {"SomeNonces_Batch7", 7, false, true, 0, 22},
    {"SomeNonces_Batch64", 64, false, false, 1000, 23},
    {"SomeNonces_Batch257", 257, false, true, 0, 24},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchUnderChurn, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A callback that calls the control functions of its own context back: each
// must return at once without acting. Acting would nest a stop in the stop
// that is delivering (a worker joined twice), take the buffer being read,
// release the buffers under the delivery, or switch the job.
SearchContext* g_reentered_ctx = nullptr;
DagStorage* g_reentered_storage = nullptr;
constexpr uint64_t FOREIGN_JOB = 99;
uint64_t g_reentries = 0;
uint64_t g_nested_deliveries = 0;
int64_t g_nested_loop_results = 0;
bool g_in_callback = false;

void call_back_into_the_context(const SearchResult* record) {
    collect(record);
    if (g_in_callback) {
        g_nested_deliveries += 1;
        return;
    }
    g_in_callback = true;
    SearchContext* ctx = g_reentered_ctx;
    Hash256 boundary;
    std::memset(boundary.bytes, 0xff, sizeof boundary.bytes);
    orvandelix_thread_set_threads(ctx, 0);
    orvandelix_thread_update(ctx, g_reentered_storage, FOREIGN_JOB, 0, Hash256{}, boundary, uint64_t{1} << 40);
    g_nested_loop_results += orvandelix_thread_loop(ctx);
    orvandelix_thread_done(ctx);
    g_reentries += 1;
    g_in_callback = false;
}

TEST(CallbackReentry, ControlCallsFromTheCallbackDoNothing) {
    enum class Delivery { Stop, Shrink, Poll, Done };
    struct Case {
        const char* what;
        Delivery delivery;
    };
    for (const Case c : {Case{"poll", Delivery::Poll}, Case{"stop of one of three", Delivery::Shrink},
                         Case{"stop of every worker", Delivery::Stop}, Case{"done", Delivery::Done}}) {
        SCOPED_TRACE(c.what);
        SyntheticStorage storage;
        {
            std::lock_guard<std::mutex> hold(g_records_lock);
            g_records.clear();
        }
        g_host_thread = std::this_thread::get_id();
        g_storage = storage.get();
        g_foreign_calls.store(0);
        g_reentries = 0;
        g_nested_deliveries = 0;
        g_nested_loop_results = 0;
        g_reentered_storage = storage.get();

        constexpr uint64_t BATCH = 64;
        SearchContext* ctx = orvandelix_thread_init(BATCH, call_back_into_the_context);
        ASSERT_NE(ctx, nullptr);
        g_reentered_ctx = ctx;
        Hash256 boundary;
        std::memset(boundary.bytes, 0xff, sizeof boundary.bytes);
        orvandelix_thread_set_threads(ctx, 3);
        orvandelix_thread_update(ctx, storage.get(), 1, 0, Hash256{}, boundary, 0);
        // Nobody polls: the workers fill their buffers, and the call below
        // has plenty to deliver.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));

        switch (c.delivery) {
        case Delivery::Stop:
            orvandelix_thread_set_threads(ctx, 0);
            break;
        case Delivery::Shrink:
            orvandelix_thread_set_threads(ctx, 2);
            break;
        case Delivery::Poll:
            EXPECT_GT(orvandelix_thread_loop(ctx), 0);
            break;
        case Delivery::Done:
            orvandelix_thread_done(ctx);
            break;
        }
        EXPECT_GT(g_reentries, 0u) << "the callback never ran inside the call";
        EXPECT_EQ(g_nested_deliveries, 0u) << "a call from the callback delivered results";
        EXPECT_EQ(g_nested_loop_results, 0) << "a loop from the callback delivered";

        if (c.delivery != Delivery::Done) {
            // The context still works, on its own job, with the workers the
            // host asked for: the callback's calls changed nothing.
            const uint64_t before = orvandelix_thread_get_hashes(ctx);
            const auto limit = Clock::now() + std::chrono::seconds(20);
            const uint64_t expect_growth = c.delivery == Delivery::Stop ? 0 : 4 * BATCH;
            if (c.delivery == Delivery::Stop) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            while (orvandelix_thread_get_hashes(ctx) < before + expect_growth && Clock::now() < limit)
                orvandelix_thread_loop(ctx);
            if (c.delivery == Delivery::Stop)
                EXPECT_EQ(orvandelix_thread_get_hashes(ctx), before) << "a worker runs after the stop";
            else
                EXPECT_GE(orvandelix_thread_get_hashes(ctx), before + expect_growth) << "the workers were stopped";
            orvandelix_thread_done(ctx);
        }
        std::free(ctx);
        g_reentered_ctx = nullptr;

        EXPECT_EQ(g_foreign_calls.load(), 0u);
        // Every nonce is a hit and every worker has stopped: each evaluated
        // nonce came back once, under job 1, as one run from 0.
        std::vector<uint64_t> nonces;
        for (const auto& [r, exact] : g_records) {
            EXPECT_EQ(r.job_id, 1u) << "nonce " << r.nonce;
            nonces.push_back(r.nonce);
        }
        std::sort(nonces.begin(), nonces.end());
        for (uint64_t i = 0; i < nonces.size(); ++i) ASSERT_EQ(nonces[i], i);
        EXPECT_GT(nonces.size(), 0u);
    }
}

}  // namespace
