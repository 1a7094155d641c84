// Worker growth where the system refuses threads: run in a child as another
// user under a thread limit, so it needs fork, setuid and rlimits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "search/search_context.h"
#include "search_fixture.h"
#include "support/child_process.h"

namespace orv {
namespace {

using testing::NO_NONCE;
using testing::SearchTest;

const Hash256 HEADER = testing::filled(0x5c);

// A worker thread the system refuses to create is not waited for.
TEST_F(SearchTest, GrowthStopsAtTheFirstThreadThatCannotBeCreated) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer runtimes start threads of their own";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user with a thread limit";
    const auto child = testing::run_in_child([this] {
        if (!testing::drop_to_nobody()) return 100;
        const rlimit limit{3, 3};  // this process and two more threads of the user
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 101;
        make(16);
        publish(1, HEADER, NO_NONCE, 0);
        search_set_threads(ctx_, 8);
        const auto running = static_cast<int>(ctx_->running_count);
        for (uint64_t i = 0; i < ctx_->running_count; ++i)
            if (ctx_->workers[i].stopped.load() != 0) return 102;
        search_set_threads(ctx_, 0);
        release();
        return running;
    });
    EXPECT_GE(child.exit_code, 0);
    EXPECT_LT(child.exit_code, 8) << "some threads must have been refused";
#endif
}

}  // namespace
}  // namespace orv
