// The batched hashimoto as a pipeline of generations, shared by the vector
// kernels: each includes this header with its own Backend (its Keccak width,
// its FNV and compression), so the walk and the overlap of the Keccak work
// with it are written once. Included only by the *_avx2.cpp and
// *_avx512.cpp kernels; everything here has internal linkage, so each
// kernel object keeps its own copy built with its own instructions.
//
// Every generation, each of `lanes` lanes walks the 64 pages of one nonce,
// all lanes at the same access. The Keccak work is software-pipelined around
// the walk: while generation g walks, the final hashes of generation g - 1
// and the seeds of generation g + 1 are computed a slice of rounds at a time
// between page steps. A lane that finishes its last access takes its next
// nonce at once, so page reads stay in flight from the first access of the
// batch to its last; only the seeds of the first generation and the finals
// of the last one stand alone.
//
// A Backend provides:
//   WAYS, LANES               states per Keccak job; lanes per generation
//                             (hashimoto_batch_with may walk another count)
//   Keccak                    the permutation in steps: State (lanes in .a),
//                             STEPS, step(State*, i) for i = 0 .. STEPS - 1
//                             (RoundSteps below, over the set's rounds)
//   start_seed(a, header, nonce[WAYS])         keccak512(header || nonce)
//   start_final(a, seed[WAYS], compressed[WAYS])  keccak256(seed || cmix)
//   finish_seed(a, out[WAYS])   64 bytes per lane
//   finish_final(a, out[WAYS])  32 bytes per lane
//   fnv_page(mix, page)       mix = fnv(mix, page), 32 words
//   compress(mix, out)        the 8-word compressed mix
//   begin_mix(mix, seed)      mix = seed || seed
#pragma once

#include <immintrin.h>

#include <cstring>

#include "fnv.h"
#include "hashimoto.h"
#include "keccak.h"
#include "keccak_constants.h"

namespace orv {
namespace {

inline const uint8_t* pipeline_page_address(const FullDataset* dataset, uint32_t page) {
    return dataset->data[0].bytes + uint64_t{page} * PAGE_BYTES;
}

// Both lines of a page at once, with the evaluation's non-temporal hint:
// a page is read once.
inline void prefetch_page(const uint8_t* page) {
    _mm_prefetch(reinterpret_cast<const char*>(page), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(page + 64), _MM_HINT_NTA);
}

// The permutation as STEPS steps of ROUNDS_PER_STEP rounds each, on a
// State of the set's lanes (in .a) through ROUNDS(state, first, pairs), the
// set's rounds first .. first + 2 * pairs - 1.
//
// How finely the permutation is cut hardly matters: measured on a Zen 5 core
// over a 1 GiB dataset at one thread, steps of 2, 4, 6, 12 and 24 rounds
// paid after every group of lanes came within a few per cent of each other,
// and cutting rounds into sixths (theta, then each output plane) paid after
// every lane lost a third (its bookkeeping costs more than it hides).
template <class LaneState, void (*ROUNDS)(LaneState*, int, int), int ROUNDS_PER_STEP>
struct RoundSteps {
    static_assert(ROUNDS_PER_STEP % 2 == 0 && keccak_detail::ROUNDS % ROUNDS_PER_STEP == 0);
    using State = LaneState;
    static constexpr int STEPS = keccak_detail::ROUNDS / ROUNDS_PER_STEP;
    static void step(State* s, int i) { ROUNDS(s, ROUNDS_PER_STEP * i, ROUNDS_PER_STEP / 2); }
};

template <class Backend, uint32_t LANES, class Work>
struct Pipeline {
    static constexpr uint32_t WAYS = Backend::WAYS;
    static constexpr uint32_t MAX_LANES = LANES;
    using Keccak = typename Backend::Keccak;
    static_assert(MAX_LANES % WAYS == 0 && MAX_LANES <= sizeof Work::page / sizeof Work::page[0]);

    const FullDataset* dataset;
    FastMod mod_pages;
    const Hash256* header;
    uint64_t start;
    uint64_t count;
    Hash256* results;
    Work* work;
    uint32_t lanes;  // per generation; the last one may have fewer
    uint64_t gens;

    // Seeds of three generations (in work->seeds): the one walking, the
    // next one (being hashed) and the previous one (its finals being hashed).
    int cur = 0, next = 1, prev = 2;

    // Keccak jobs of the current generation: final-hash groups of final_gen,
    // then seed groups of seed_gen into work->seeds[seed_buffer].
    uint64_t final_gen = 0, seed_gen = 0;
    uint32_t final_groups = 0, seed_groups = 0, seed_buffer = 0;
    uint32_t jobs_started = 0;
    bool job_active = false;
    bool job_is_final = false;
    uint32_t job_group = 0;
    int job_step = 0;
    typename Keccak::State job;

    // Spreads the job slices evenly over the generation's page steps.
    uint64_t slices_total = 0, steps_total = 1, credit = 0;

    // Where a group's missing lanes (past the generation's last) put the
    // final hashes thrown away.
    Hash256 discarded;

    uint32_t active(uint64_t g) const {
        const uint64_t left = count - g * lanes;
        return left < lanes ? static_cast<uint32_t>(left) : lanes;
    }
    static uint32_t groups_of(uint32_t n) { return (n + WAYS - 1) / WAYS; }
    // Lane of a group's slot l; a missing lane repeats the group's first.
    static uint32_t group_lane(uint32_t group, uint32_t l, uint32_t n) {
        const uint32_t k = group * WAYS + l;
        return k < n ? k : group * WAYS;
    }

    void start_job() {
        const uint32_t j = jobs_started++;
        job_is_final = j < final_groups;
        job_group = job_is_final ? j : j - final_groups;
        job_step = 0;
        job_active = true;
        const uint32_t q = job_group;
        if (job_is_final) {
            const uint32_t n = active(final_gen);
            const uint8_t* seed[WAYS];
            const uint8_t* compressed[WAYS];
            for (uint32_t l = 0; l < WAYS; ++l) {
                const uint32_t k = group_lane(q, l, n);
                seed[l] = work->seeds[prev][k].bytes;
                compressed[l] = reinterpret_cast<const uint8_t*>(work->compressed[k]);
            }
            Backend::start_final(job.a, seed, compressed);
        } else {
            const uint32_t n = active(seed_gen);
            const uint64_t first = start + seed_gen * lanes;
            uint64_t nonce[WAYS];
            for (uint32_t l = 0; l < WAYS; ++l) nonce[l] = first + group_lane(q, l, n);
            Backend::start_seed(job.a, *header, nonce);
        }
    }

    void finish_job() {
        job_active = false;
        const uint32_t q = job_group;
        uint8_t* out[WAYS];
        if (job_is_final) {
            const uint32_t n = active(final_gen);
            for (uint32_t l = 0; l < WAYS; ++l) {
                const uint32_t k = q * WAYS + l;
                out[l] = k < n ? results[final_gen * lanes + k].bytes : discarded.bytes;
            }
            Backend::finish_final(job.a, out);
        } else {
            for (uint32_t l = 0; l < WAYS; ++l) out[l] = work->seeds[seed_buffer][q * WAYS + l].bytes;
            Backend::finish_seed(job.a, out);
        }
    }

    // One step of the current job's permutation, starting the next job
    // when none is running. False when there is no work left.
    bool run_slice() {
        if (!job_active) {
            if (jobs_started == final_groups + seed_groups) return false;
            start_job();
        }
        Keccak::step(&job, job_step);
        if (++job_step == Keccak::STEPS) finish_job();
        return true;
    }

    void drain_jobs() {
        while (run_slice()) {
        }
    }

    // Jobs to run while generation g walks (or, for g == gens, after the last).
    void queue_jobs(uint64_t g, bool finals, bool seeds, int buffer) {
        final_gen = g - 1;
        final_groups = finals ? groups_of(active(g - 1)) : 0;
        seed_gen = g + 1;
        seed_groups = seeds ? groups_of(active(g + 1)) : 0;
        seed_buffer = static_cast<uint32_t>(buffer);
        jobs_started = 0;
        job_active = false;
    }

    // Lane k begins a nonce whose seed is in work->seeds[buffer][k]: mix =
    // s || s and its first page requested.
    void begin_nonce(uint32_t k, int buffer) {
        const Hash512& seed = work->seeds[buffer][k];
        Backend::begin_mix(work->mix[k], seed);
        const uint32_t page = fast_mod(mod_pages, fnv(seed.words[0], seed.words[0]));
        work->page[k] = page;
        prefetch_page(pipeline_page_address(dataset, page));
    }

    // Keccak steps owed after one more group's page steps: slices_total
    // spread evenly over steps_total of them.
    void pay_slices() {
        credit += slices_total;
        while (credit >= steps_total) {
            credit -= steps_total;
            run_slice();
        }
    }

    void walk_generation(uint64_t g) {
        Work* w = work;
        const uint32_t n = active(g);
        const uint32_t groups = groups_of(n);
        const bool more = g + 1 < gens;
        const uint32_t n_next = more ? active(g + 1) : 0;
        const Hash512* seeds = w->seeds[cur];

        queue_jobs(g, g > 0, more, next);
        slices_total = uint64_t{final_groups + seed_groups} * Keccak::STEPS;
        steps_total = uint64_t{ACCESSES - 1} * groups;
        credit = 0;

        // Locals, so that the mix stores (which may alias anything) do not
        // force them to be read again for every lane.
        const uint8_t* const base = dataset->data[0].bytes;
        const FastMod mod = mod_pages;
        uint32_t* const pages = w->page;
        uint32_t s0[MAX_LANES];
        for (uint32_t k = 0; k < n; ++k) s0[k] = seeds[k].words[0];

        for (uint32_t i = 0; i + 1 < ACCESSES; ++i) {
            const uint32_t following = i + 1;
            for (uint32_t q = 0; q < groups; ++q) {
                const uint32_t last = q * WAYS + WAYS < n ? q * WAYS + WAYS : n;
                for (uint32_t k = q * WAYS; k < last; ++k) {
                    uint32_t* mix = w->mix[k];
                    Backend::fnv_page(mix, base + uint64_t{pages[k]} * PAGE_BYTES);
                    const uint32_t next_page = fast_mod(mod, fnv(s0[k] ^ following, mix[following % 32]));
                    pages[k] = next_page;
                    prefetch_page(base + uint64_t{next_page} * PAGE_BYTES);
                }
                pay_slices();
            }
        }
        // The last access needs the next generation's seeds and overwrites
        // the compressed mixes the finals read. The slices paid above end
        // every job by now; draining keeps that true whatever the spreading.
        drain_jobs();
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t* mix = w->mix[k];
            Backend::fnv_page(mix, pipeline_page_address(dataset, w->page[k]));
            Backend::compress(mix, w->compressed[k]);
            if (k < n_next) begin_nonce(k, next);
        }
        const int old_prev = prev;
        prev = cur;
        cur = next;
        next = old_prev;
    }
};

template <class Backend, uint32_t LANES = Backend::LANES, class Work = HashimotoWork>
void hashimoto_batch_with(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, Work* work) {
    if (count == 0) return;
    using P = Pipeline<Backend, LANES, Work>;
    P p;
    p.dataset = dataset;
    p.mod_pages = fast_mod_make(dataset->page_count);
    p.header = &header;
    p.start = start;
    p.count = count;
    p.results = results;
    p.work = work;
    // Generations of nearly equal size, so a batch just above a multiple of
    // the lane count does not end with a few lanes whose reads nothing overlaps.
    p.gens = (count + P::MAX_LANES - 1) / P::MAX_LANES;
    p.lanes = static_cast<uint32_t>((count + p.gens - 1) / p.gens);

    // Seeds of the first generation, into the walking buffer.
    p.queue_jobs(0, false, false, p.cur);
    p.seed_gen = 0;
    p.seed_groups = P::groups_of(p.active(0));
    p.drain_jobs();
    for (uint32_t k = 0; k < p.active(0); ++k) p.begin_nonce(k, p.cur);

    for (uint64_t g = 0; g < p.gens; ++g) p.walk_generation(g);

    // Finals of the last generation; its seeds are now in prev.
    p.queue_jobs(p.gens, true, false, p.next);
    p.drain_jobs();
}

// One nonce, with the backend's FNV and compression and the scalar Keccak.
template <class Backend>
Hash256 hashimoto_one_with(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    alignas(64) uint8_t message[40];
    std::memcpy(message, header.bytes, 32);
    std::memcpy(message + 32, &nonce, 8);
    const Hash512 seed = keccak512(message, sizeof message);

    alignas(64) uint32_t mix[32];
    Backend::begin_mix(mix, seed);
    const FastMod mod = fast_mod_make(dataset->page_count);
    for (uint32_t i = 0; i < ACCESSES; ++i)
        Backend::fnv_page(mix, pipeline_page_address(dataset, fast_mod(mod, fnv(seed.words[0] ^ i, mix[i % 32]))));
    alignas(64) uint32_t compressed[8];
    Backend::compress(mix, compressed);
    return keccak256_2(seed.bytes, sizeof seed.bytes, compressed, sizeof compressed);
}

}  // namespace
}  // namespace orv
