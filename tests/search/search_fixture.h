// A search context over a small synthetic dataset, with the results the
// host's callback received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "search/search_context.h"
#include "support/synthetic_storage.h"

namespace orv::testing {

// The callback has no user argument; it always runs on the test's thread.
inline std::vector<SearchResult> g_delivered;
inline void collect(const SearchResult* r) { g_delivered.push_back(*r); }

inline Hash256 filled(uint8_t byte) {
    Hash256 h;
    std::memset(h.bytes, byte, sizeof h.bytes);
    return h;
}
inline const Hash256 EVERY_NONCE = filled(0xff);
inline const Hash256 NO_NONCE = filled(0x00);

class SearchTest : public ::testing::Test {
protected:
    void TearDown() override { release(); }

    SearchContext* make(uint64_t batch_size) {
        release();
        g_delivered.clear();
        ctx_ = search_context_create(batch_size, collect);
        return ctx_;
    }
    void release() {
        if (ctx_ == nullptr) return;
        search_done(ctx_);
        std::free(ctx_);
        ctx_ = nullptr;
    }
    void publish(uint64_t job_id, const Hash256& header, const Hash256& boundary, uint64_t start,
                 DagStorage* storage = nullptr) {
        search_update(ctx_, storage != nullptr ? storage : storage_.get(), job_id, 0, header, boundary, start);
    }
    // Polls as the host does until done() holds; false after 20 s.
    bool poll_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            search_poll(ctx_);
        }
        return true;
    }
    Hash256 hash_of(const Hash256& header, uint64_t nonce) {
        return hashimoto(&storage_.get()->dataset, header, nonce);
    }

    SyntheticStorage storage_;
    SearchContext* ctx_ = nullptr;
};

}  // namespace orv::testing
