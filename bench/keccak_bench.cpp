// Keccak-f[1600] permutations per second: one state at a time, and four
// states per call through the AVX2 kernel and its scalar twin.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/keccak.h"
#include "core/keccak_x4.h"

namespace {

void permute_one(orv::KeccakState* s) { orv::keccak_f1600_scalar(s->lanes); }

template <typename State>
void fill(State* s) {
    auto* words = reinterpret_cast<uint64_t*>(s);
    for (size_t i = 0; i < sizeof(State) / sizeof(uint64_t); ++i) words[i] = 0x9E3779B97F4A7C15ull * (i + 1);
}

// Each call permutes the previous output, so every call depends on the last.
template <typename State, void (*Permute)(State*), int StatesPerCall>
void BM_KeccakF1600(benchmark::State& state) {
    State s;
    fill(&s);
    State* p = &s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        Permute(p);
        benchmark::ClobberMemory();
    }
    state.counters["perms_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * StatesPerCall, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_KeccakF1600<orv::KeccakState, permute_one, 1>)->Name("keccak_f1600/scalar_x1");
BENCHMARK(BM_KeccakF1600<orv::KeccakState4, orv::keccak_f1600_x4_avx2, 4>)->Name("keccak_f1600/avx2_x4");
BENCHMARK(BM_KeccakF1600<orv::KeccakState4, orv::keccak_f1600_x4_scalar, 4>)->Name("keccak_f1600/scalar_x4");

}  // namespace
