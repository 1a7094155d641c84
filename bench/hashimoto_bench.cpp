// Nonce evaluations per second on one thread over the in-memory epoch 0
// dataset (1 GiB, built with all cores before the first measurement). Nonces
// advance every iteration so each one reads fresh pages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/hashimoto.h"
#include "epoch0_dataset.h"

namespace {

constexpr Hash256 HEADER = {{0x3b, 0x91, 0x0e, 0xc4, 0x57, 0xa2, 0x6d, 0xf8, 0x12, 0xe9, 0x84, 0x2f, 0xb0, 0x7c, 0x4a, 0xd5,
                             0x68, 0x03, 0xce, 0x99, 0x21, 0x5e, 0xf7, 0xb6, 0x8d, 0x40, 0x1a, 0xe3, 0x75, 0xcc, 0x09, 0x6f}};

const orv::FullDataset* epoch0(benchmark::State& state) {
    const orv::FullDataset& dataset = orv::bench::epoch0_dataset();
    if (dataset.data == nullptr) {
        state.SkipWithError("epoch 0 dataset could not be built");
        return nullptr;
    }
    return &dataset;
}

void report(benchmark::State& state, uint64_t hashes) {
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}

// Batch size from the argument.
void BM_HashimotoBatch(benchmark::State& state) {
    const orv::FullDataset* dataset = epoch0(state);
    if (dataset == nullptr) return;
    const auto count = static_cast<uint64_t>(state.range(0));
    std::vector<Hash256> results(count);
    const auto work = std::make_unique<orv::HashimotoWork>();
    uint64_t nonce = 0;
    for (auto _ : state) {
        orv::hashimoto_batch(dataset, HEADER, nonce, count, results.data(), work.get());
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
        nonce += count;
    }
    report(state, state.iterations() * count);
}
BENCHMARK(BM_HashimotoBatch)->Name("hashimoto_batch")->Arg(1)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);

// One nonce per call, through the single entry point and its scalar twin.
Hash256 hashimoto_scalar(const orv::FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return orv::hashimoto_scalar(dataset, header, nonce);
}

template <Hash256 (*Hash)(const orv::FullDataset*, const Hash256&, uint64_t)>
void BM_HashimotoSingle(benchmark::State& state) {
    const orv::FullDataset* dataset = epoch0(state);
    if (dataset == nullptr) return;
    uint64_t nonce = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Hash(dataset, HEADER, nonce++));
    report(state, state.iterations());
}
BENCHMARK(BM_HashimotoSingle<orv::hashimoto>)->Name("hashimoto");
BENCHMARK(BM_HashimotoSingle<hashimoto_scalar>)->Name("hashimoto_scalar");

}  // namespace
