// The edges of the exports as a host meets them: the batch sizes a context
// takes, a worker that cannot have its work area, and a released storage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/child_process.h"
#endif

#include "orvandelix.h"
#include "support/synthetic_storage.h"

namespace {

using orv::testing::SyntheticStorage;

uint64_t g_results = 0;
void count_result(const SearchResult*) { g_results += 1; }

Hash256 filled(uint8_t byte) {
    Hash256 h;
    std::memset(h.bytes, byte, sizeof h.bytes);
    return h;
}
const Hash256 HEADER = filled(0x5c);
const Hash256 EVERY_NONCE = filled(0xff);

// A context as a host holds it: done, then free.
struct Context {
    SearchContext* ctx;
    ~Context() {
        if (ctx == nullptr) return;
        orvandelix_thread_done(ctx);
        std::free(ctx);
    }
};

TEST(BatchSize, AContextTakesOneToMaxBatchNonces) {
    struct Case {
        const char* what;
        uint64_t batch;
        bool taken;
    };
    const Case cases[] = {
        {"0", 0, false},
        {"1", 1, true},
        {"ORVANDELIX_MAX_BATCH", ORVANDELIX_MAX_BATCH, true},
        {"ORVANDELIX_MAX_BATCH + 1", ORVANDELIX_MAX_BATCH + 1, false},
        {"2^32", uint64_t{1} << 32, false},
        {"2^64 - 1", UINT64_MAX, false},
    };
    // A job that is not searched: the worker gets its work area and runs,
    // and the stop waits for no batch.
    DagStorage failed = orv::testing::failed_storage();
    for (const Case& c : cases) {
        Context context{orvandelix_thread_init(c.batch, count_result)};
        if (!c.taken) {
            EXPECT_EQ(context.ctx, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(context.ctx, nullptr) << c.what;
        orvandelix_thread_set_threads(context.ctx, 1);
        orvandelix_thread_update(context.ctx, &failed, 1, 0, HEADER, EVERY_NONCE, 0);
        EXPECT_EQ(orvandelix_thread_running(context.ctx), 1u) << c.what;
    }
}

#ifndef _WIN32
// In a child, under an address-space limit with room for a worker's thread
// but not for the largest batch's 32 MiB work area: no worker of that batch
// starts, nothing waits for one, the count says so, and once the limit is
// lifted the next call starts them.
TEST(WorkArea, AWorkerThatCannotHaveItIsNotStartedAndNotCounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes reserve address space beyond any limit";
#else
    constexpr int SKIP = 77;
    SyntheticStorage storage;
    const auto child = orv::testing::run_in_child([&storage] {
        auto fail = [](const char* what) {
            std::fprintf(stderr, "%s\n", what);
            return 1;
        };
        pthread_attr_t attr;
        size_t stack = 0;
        if (pthread_getattr_default_np(&attr) != 0) return fail("no default thread attributes");
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // A thread's stack and some slack, well short of the 32 MiB.
        const uint64_t room = stack + (uint64_t{8} << 20);
        if (room >= (uint64_t{28} << 20)) return SKIP;

        Context big{orvandelix_thread_init(ORVANDELIX_MAX_BATCH, count_result)};
        Context small{orvandelix_thread_init(64, count_result)};
        if (big.ctx == nullptr || small.ctx == nullptr) return fail("no context");
        rlimit unlimited{};
        if (getrlimit(RLIMIT_AS, &unlimited) != 0) return fail("getrlimit");
        // The address space held now, in pages.
        unsigned long long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr) return fail("no /proc/self/statm");
        const int read = std::fscanf(statm, "%llu", &pages);
        std::fclose(statm);
        if (read != 1) return fail("unreadable /proc/self/statm");
        const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const rlimit tight{used + room, unlimited.rlim_max};
        if (setrlimit(RLIMIT_AS, &tight) != 0) return fail("setrlimit");

        orvandelix_thread_set_threads(big.ctx, 2);
        orvandelix_thread_update(big.ctx, storage.get(), 1, 0, HEADER, EVERY_NONCE, 0);
        if (orvandelix_thread_running(big.ctx) != 0) return fail("a worker without its work area counts as running");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (orvandelix_thread_get_hashes(big.ctx) != 0) return fail("hashes counted without a worker");

        // The same limit leaves room for a worker of a small batch: what
        // was missing above was the work area, not the thread.
        orvandelix_thread_set_threads(small.ctx, 1);
        orvandelix_thread_update(small.ctx, storage.get(), 2, 0, HEADER, EVERY_NONCE, 0);
        if (orvandelix_thread_running(small.ctx) != 1) return fail("the small batch's worker did not start");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (orvandelix_thread_get_hashes(small.ctx) == 0 && std::chrono::steady_clock::now() < limit)
            orvandelix_thread_loop(small.ctx);
        if (orvandelix_thread_get_hashes(small.ctx) == 0) return fail("the small batch's worker never hashed");
        orvandelix_thread_set_threads(small.ctx, 0);

        // Lifted, the next control call starts the workers still missing (on
        // a job that is not searched, so the stop waits for no batch).
        if (setrlimit(RLIMIT_AS, &unlimited) != 0) return fail("lifting the limit");
        DagStorage failed = orv::testing::failed_storage();
        orvandelix_thread_update(big.ctx, &failed, 3, 0, HEADER, EVERY_NONCE, 0);
        if (orvandelix_thread_running(big.ctx) != 2) return fail("the next call did not start the missing workers");
        return 0;
    });
    if (child.exit_code == SKIP) GTEST_SKIP() << "the default thread stack leaves no room below 32 MiB";
    EXPECT_EQ(child.exit_code, 0) << child.errors;
#endif
}
#endif

// A loaded storage reads STORAGE_RELEASED after orvandelix_storage_done; a
// failed one keeps its status. Either way it is not OK, not evaluated and
// not searched, and a second release changes nothing.
TEST(StorageDone, ReleasedStorageIsNotOkNotEvaluatedNotSearched) {
    struct Case {
        const char* what;
        int32_t status_before;
        int32_t status_after;
    };
    const Case cases[] = {
        {"loaded", STORAGE_OK, STORAGE_RELEASED},
        {"open failed", STORAGE_OPEN_FAILED, STORAGE_OPEN_FAILED},
        {"bad epoch", STORAGE_BAD_EPOCH, STORAGE_BAD_EPOCH},
    };
    for (const Case& c : cases) {
        SyntheticStorage loaded;
        DagStorage failed{};
        failed.status = c.status_before;
        DagStorage* storage = c.status_before == STORAGE_OK ? loaded.get() : &failed;
        const Hash256 untouched = filled(0x42);
        if (c.status_before == STORAGE_OK) {
            Hash256 out = untouched;
            orvandelix_hash_one(storage, HEADER, 7, &out);
            ASSERT_NE(std::memcmp(out.bytes, untouched.bytes, sizeof out.bytes), 0) << "loaded, it is evaluated";
        }

        orvandelix_storage_done(storage);
        for (int call = 1; call <= 2; ++call) {
            const std::string what = std::string(c.what) + ", after release " + std::to_string(call);
            EXPECT_EQ(orvandelix_storage_status(storage), c.status_after) << what;
            EXPECT_EQ(orvandelix_storage_is_ok(storage), 0) << what;
            Hash256 out = untouched;
            orvandelix_hash_one(storage, HEADER, 7, &out);
            EXPECT_EQ(std::memcmp(out.bytes, untouched.bytes, sizeof out.bytes), 0) << what << ": out was written";
            orvandelix_storage_done(storage);
        }

        // A job on it: the worker runs and evaluates nothing.
        g_results = 0;
        Context context{orvandelix_thread_init(64, count_result)};
        ASSERT_NE(context.ctx, nullptr);
        orvandelix_thread_set_threads(context.ctx, 1);
        orvandelix_thread_update(context.ctx, storage, 1, 0, HEADER, EVERY_NONCE, 0);
        EXPECT_EQ(orvandelix_thread_running(context.ctx), 1u) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        orvandelix_thread_loop(context.ctx);
        orvandelix_thread_set_threads(context.ctx, 0);
        EXPECT_EQ(orvandelix_thread_get_hashes(context.ctx), 0u) << c.what;
        EXPECT_EQ(g_results, 0u) << c.what;
    }
}

}  // namespace
