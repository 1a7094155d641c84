// Hashimoto with AVX2 FNV over 256-bit vectors. The batched form walks many
// lanes at once, each page requested a whole pass over the other lanes
// before it is read, and runs the seed and final hashes in slices between
// page steps so that the memory is never left without requests.
#include <immintrin.h>

#include <cstring>

#include "hashimoto.h"
#include "hashimoto_lanes_avx2.h"
#include "keccak.h"
#include "kernel_helpers_avx2.h"

namespace orv {
namespace {

inline const uint8_t* page_address(const FullDataset* dataset, uint32_t page) {
    return dataset->data[0].bytes + uint64_t{page} * PAGE_BYTES;
}

inline __m256i load_nt(const uint8_t* p) {
    return _mm256_stream_load_si256(reinterpret_cast<__m256i*>(const_cast<uint8_t*>(p)));
}

// mix[0..15] or mix[16..31] = fnv with one 64-byte half of a page.
inline void fnv_half(uint32_t* mix_half, const uint8_t* page_half) {
    auto* m = reinterpret_cast<__m256i*>(mix_half);
    _mm256_store_si256(m, fnv8(_mm256_load_si256(m), load_nt(page_half)));
    _mm256_store_si256(m + 1, fnv8(_mm256_load_si256(m + 1), load_nt(page_half + 32)));
}

// Compressed mix: word k = fnv(fnv(fnv(w[4k], w[4k+1]), w[4k+2]), w[4k+3]).
// Words 0, 4, ..., 28 (and the +1, +2, +3 sets) are gathered into four
// vectors by a 4x4 transpose of word pairs, then folded with three steps.
inline void compress(const uint32_t* mix, uint32_t* out) {
    const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i m[4];
    for (int j = 0; j < 4; ++j)
        m[j] = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(mix) + j), pairs);
    // m[j] as 64-bit pairs: (w8j, w8j+4), (w8j+1, w8j+5), (w8j+2, w8j+6), (w8j+3, w8j+7).
    const __m256i lo01 = _mm256_unpacklo_epi64(m[0], m[1]), hi01 = _mm256_unpackhi_epi64(m[0], m[1]);
    const __m256i lo23 = _mm256_unpacklo_epi64(m[2], m[3]), hi23 = _mm256_unpackhi_epi64(m[2], m[3]);
    const __m256i a = _mm256_permute2x128_si256(lo01, lo23, 0x20);  // words 0, 4, ..., 28
    const __m256i b = _mm256_permute2x128_si256(hi01, hi23, 0x20);  // words 1, 5, ..., 29
    const __m256i c = _mm256_permute2x128_si256(lo01, lo23, 0x31);  // words 2, 6, ..., 30
    const __m256i d = _mm256_permute2x128_si256(hi01, hi23, 0x31);  // words 3, 7, ..., 31
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), fnv8(fnv8(fnv8(a, b), c), d));
}

// Lanes walking together and Keccak rounds per slice (in pairs), chosen by
// measurement on an EPYC (Zen 2) core: fewer lanes leave the memory idle at
// one thread (24 lanes: -3 %, 16: -20 %), more (40, 48, 64) gain nothing and
// lose some at seven threads; slices of 4 or 6 rounds cost 5-8 % per hash in
// the caches and gain nothing over memory.
constexpr uint32_t MAX_LANES = HASHIMOTO_LANES_AVX2;
constexpr int SLICE_PAIRS = 1;
static_assert(keccak_detail::ROUNDS % (2 * SLICE_PAIRS) == 0);
static_assert(MAX_LANES % 4 == 0);

// Both lines of a page at once, with the evaluation's non-temporal hint:
// a page is read once.
inline void prefetch_page(const uint8_t* page) {
    _mm_prefetch(reinterpret_cast<const char*>(page), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(page + 64), _MM_HINT_NTA);
}

// The batch as a pipeline of generations: every generation, each of `lanes`
// lanes walks the 64 pages of one nonce, all lanes at the same access. The
// Keccak work is software-pipelined around the walk: while generation g
// walks, the final hashes of generation g - 1 and the seeds of generation
// g + 1 are computed a slice of rounds at a time between page steps. A lane
// that finishes its last access takes its next nonce at once, so page reads
// stay in flight from the first access of the batch to its last; only the
// seeds of the first generation and the finals of the last one stand alone.
struct Pipeline {
    const FullDataset* dataset;
    FastMod mod_pages;
    const Hash256* header;
    uint64_t start;
    uint64_t count;
    Hash256* results;
    HashimotoWork* work;
    uint32_t lanes;    // per generation; the last one may have fewer
    uint64_t gens;

    // Seeds of three generations (in work->seeds): the one walking, the
    // next one (being hashed) and the previous one (its finals being hashed).
    Hash512 (*seeds)[HASHIMOTO_MAX_LANES];
    int cur = 0, next = 1, prev = 2;

    // Keccak jobs of the current generation: final-hash quads of final_gen,
    // then seed quads of seed_gen into seeds[seed_buffer].
    uint64_t final_gen = 0, seed_gen = 0;
    uint32_t final_quads = 0, seed_quads = 0, seed_buffer = 0;
    uint32_t jobs_started = 0;
    bool job_active = false;
    bool job_is_final = false;
    uint32_t job_quad = 0;
    int job_round = 0;
    SlicedKeccak4 job;

    // Spreads the job slices evenly over the generation's page steps.
    uint64_t slices_total = 0, steps_total = 1, credit = 0;

    uint32_t active(uint64_t g) const {
        const uint64_t left = count - g * lanes;
        return left < lanes ? static_cast<uint32_t>(left) : lanes;
    }
};

inline uint32_t quads_of(uint32_t n) { return (n + 3) / 4; }

// 4x4 transpose of 64-bit words: row l of the input is four words of lane
// l; row w of the output is word w of the four lanes.
inline void transpose4(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
    const __m256i a = _mm256_unpacklo_epi64(r0, r1), b = _mm256_unpackhi_epi64(r0, r1);
    const __m256i c = _mm256_unpacklo_epi64(r2, r3), d = _mm256_unpackhi_epi64(r2, r3);
    r0 = _mm256_permute2x128_si256(a, c, 0x20);
    r1 = _mm256_permute2x128_si256(b, d, 0x20);
    r2 = _mm256_permute2x128_si256(a, c, 0x31);
    r3 = _mm256_permute2x128_si256(b, d, 0x31);
}

inline __m256i load4(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Words w .. w + 3 of four lanes' 32-byte pieces into the state.
inline void absorb4(__m256i* state, const void* l0, const void* l1, const void* l2, const void* l3) {
    __m256i r0 = load4(l0), r1 = load4(l1), r2 = load4(l2), r3 = load4(l3);
    transpose4(r0, r1, r2, r3);
    state[0] = r0;
    state[1] = r1;
    state[2] = r2;
    state[3] = r3;
}

inline void squeeze4(const __m256i* state, void* l0, void* l1, void* l2, void* l3) {
    __m256i r0 = state[0], r1 = state[1], r2 = state[2], r3 = state[3];
    transpose4(r0, r1, r2, r3);
    _mm256_storeu_si256(static_cast<__m256i*>(l0), r0);
    _mm256_storeu_si256(static_cast<__m256i*>(l1), r1);
    _mm256_storeu_si256(static_cast<__m256i*>(l2), r2);
    _mm256_storeu_si256(static_cast<__m256i*>(l3), r3);
}

// Lane of a quad's slot l; a missing lane (past the generation's last)
// repeats the quad's first, whose work is thrown away.
inline uint32_t quad_lane(uint32_t quad, uint32_t l, uint32_t n) {
    const uint32_t k = quad * 4 + l;
    return k < n ? k : quad * 4;
}

void start_job(Pipeline* p) {
    const uint32_t j = p->jobs_started++;
    p->job_is_final = j < p->final_quads;
    p->job_quad = p->job_is_final ? j : j - p->final_quads;
    p->job_round = 0;
    p->job_active = true;
    __m256i* s = p->job.vectors;
    const __m256i zero = _mm256_setzero_si256();
    for (int w = 0; w < 25; ++w) s[w] = zero;
    const uint32_t q = p->job_quad;
    if (p->job_is_final) {
        // keccak256(seed || compressed mix), 96 bytes.
        const uint32_t n = p->active(p->final_gen);
        const uint32_t k0 = quad_lane(q, 0, n), k1 = quad_lane(q, 1, n), k2 = quad_lane(q, 2, n),
                       k3 = quad_lane(q, 3, n);
        const Hash512* seeds = p->seeds[p->prev];
        absorb4(s, seeds[k0].bytes, seeds[k1].bytes, seeds[k2].bytes, seeds[k3].bytes);
        absorb4(s + 4, seeds[k0].bytes + 32, seeds[k1].bytes + 32, seeds[k2].bytes + 32, seeds[k3].bytes + 32);
        const auto& c = p->work->compressed;
        absorb4(s + 8, c[k0], c[k1], c[k2], c[k3]);
        s[12] = _mm256_set1_epi64x(0x01);
        s[16] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    } else {
        // keccak512(header || nonce), 40 bytes.
        const uint32_t n = p->active(p->seed_gen);
        const __m256i header = load4(p->header->bytes);
        s[0] = _mm256_permute4x64_epi64(header, 0x00);
        s[1] = _mm256_permute4x64_epi64(header, 0x55);
        s[2] = _mm256_permute4x64_epi64(header, 0xaa);
        s[3] = _mm256_permute4x64_epi64(header, 0xff);
        const uint64_t first = p->start + p->seed_gen * p->lanes;
        s[4] = _mm256_setr_epi64x(static_cast<long long>(first + quad_lane(q, 0, n)),
                                  static_cast<long long>(first + quad_lane(q, 1, n)),
                                  static_cast<long long>(first + quad_lane(q, 2, n)),
                                  static_cast<long long>(first + quad_lane(q, 3, n)));
        s[5] = _mm256_set1_epi64x(0x01);
        s[8] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    }
}

void finish_job(Pipeline* p) {
    p->job_active = false;
    const __m256i* s = p->job.vectors;
    const uint32_t q = p->job_quad;
    if (p->job_is_final) {
        const uint32_t n = p->active(p->final_gen);
        alignas(32) Hash256 out[4];
        squeeze4(s, out[0].bytes, out[1].bytes, out[2].bytes, out[3].bytes);
        for (uint32_t l = 0; l < 4 && q * 4 + l < n; ++l) p->results[p->final_gen * p->lanes + q * 4 + l] = out[l];
    } else {
        Hash512* seeds = p->seeds[p->seed_buffer] + q * 4;
        squeeze4(s, seeds[0].bytes, seeds[1].bytes, seeds[2].bytes, seeds[3].bytes);
        squeeze4(s + 4, seeds[0].bytes + 32, seeds[1].bytes + 32, seeds[2].bytes + 32, seeds[3].bytes + 32);
    }
}

// One slice of Keccak rounds of the current job, starting the next job when
// none is running. False when there is no work left.
inline bool run_slice(Pipeline* p) {
    if (!p->job_active) {
        if (p->jobs_started == p->final_quads + p->seed_quads) return false;
        start_job(p);
    }
    sliced_keccak_rounds<SLICE_PAIRS>(&p->job, p->job_round);
    p->job_round += 2 * SLICE_PAIRS;
    if (p->job_round == keccak_detail::ROUNDS) finish_job(p);
    return true;
}

void drain_jobs(Pipeline* p) {
    while (run_slice(p)) {
    }
}

// Jobs to run while generation g walks (or, for g == gens, after the last).
void queue_jobs(Pipeline* p, uint64_t g, bool finals, bool seeds, int seed_buffer) {
    p->final_gen = g - 1;
    p->final_quads = finals ? quads_of(p->active(g - 1)) : 0;
    p->seed_gen = g + 1;
    p->seed_quads = seeds ? quads_of(p->active(g + 1)) : 0;
    p->seed_buffer = static_cast<uint32_t>(seed_buffer);
    p->jobs_started = 0;
    p->job_active = false;
}

// Lane k begins a nonce whose seed is in seeds[buffer][k]: mix = s || s and
// its first page requested.
inline void begin_nonce(Pipeline* p, uint32_t k, int buffer) {
    const Hash512& seed = p->seeds[buffer][k];
    uint32_t* mix = p->work->mix[k];
    const __m256i* s = reinterpret_cast<const __m256i*>(seed.words);
    auto* m = reinterpret_cast<__m256i*>(mix);
    const __m256i s0 = _mm256_load_si256(s), s1 = _mm256_load_si256(s + 1);
    _mm256_store_si256(m, s0);
    _mm256_store_si256(m + 1, s1);
    _mm256_store_si256(m + 2, s0);
    _mm256_store_si256(m + 3, s1);
    const uint32_t page = fast_mod(p->mod_pages, fnv(seed.words[0], seed.words[0]));
    p->work->page[k] = page;
    prefetch_page(page_address(p->dataset, page));
}

// Slices owed after one more page step: slices_total spread evenly over
// steps_total steps.
inline void pay_slices(Pipeline* p) {
    p->credit += p->slices_total;
    while (p->credit >= p->steps_total) {
        p->credit -= p->steps_total;
        run_slice(p);
    }
}

void walk_generation(Pipeline* p, uint64_t g) {
    HashimotoWork* w = p->work;
    const uint32_t n = p->active(g);
    const uint32_t quads = quads_of(n);
    const bool more = g + 1 < p->gens;
    const uint32_t n_next = more ? p->active(g + 1) : 0;
    const Hash512* seeds = p->seeds[p->cur];

    queue_jobs(p, g, g > 0, more, p->next);
    p->slices_total = uint64_t{p->final_quads + p->seed_quads} * (keccak_detail::ROUNDS / (2 * SLICE_PAIRS));
    p->steps_total = uint64_t{ACCESSES - 1} * quads;
    p->credit = 0;

    // Locals, so that the mix stores (which may alias anything) do not
    // force them to be read again for every lane.
    const uint8_t* const base = p->dataset->data[0].bytes;
    const FastMod mod_pages = p->mod_pages;
    uint32_t* const pages = w->page;
    uint32_t s0[MAX_LANES];
    for (uint32_t k = 0; k < n; ++k) s0[k] = seeds[k].words[0];

    for (uint32_t i = 0; i + 1 < ACCESSES; ++i) {
        const uint32_t following = i + 1;
        for (uint32_t q = 0; q < quads; ++q) {
            const uint32_t last = q * 4 + 4 < n ? q * 4 + 4 : n;
            for (uint32_t k = q * 4; k < last; ++k) {
                uint32_t* mix = w->mix[k];
                const uint8_t* page = base + uint64_t{pages[k]} * PAGE_BYTES;
                fnv_half(mix, page);
                fnv_half(mix + 16, page + 64);
                const uint32_t next_page = fast_mod(mod_pages, fnv(s0[k] ^ following, mix[following % 32]));
                pages[k] = next_page;
                prefetch_page(base + uint64_t{next_page} * PAGE_BYTES);
            }
            pay_slices(p);
        }
    }
    // The last access needs the next generation's seeds and overwrites the
    // compressed mixes the finals read. The slices paid above end every job
    // by now; draining keeps that true whatever the spreading does.
    drain_jobs(p);
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t* mix = w->mix[k];
        const uint8_t* page = page_address(p->dataset, w->page[k]);
        fnv_half(mix, page);
        fnv_half(mix + 16, page + 64);
        compress(mix, w->compressed[k]);
        if (k < n_next) begin_nonce(p, k, p->next);
    }
    const int old_prev = p->prev;
    p->prev = p->cur;
    p->cur = p->next;
    p->next = old_prev;
}

}  // namespace

void hashimoto_batch_avx2(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, HashimotoWork* work) {
    if (count == 0) return;
    Pipeline p;
    p.dataset = dataset;
    p.mod_pages = fast_mod_make(dataset->page_count);
    p.header = &header;
    p.start = start;
    p.count = count;
    p.results = results;
    p.work = work;
    p.seeds = work->seeds;
    // Generations of nearly equal size, so a batch just above a multiple of
    // the lane count does not end with a few lanes whose reads nothing overlaps.
    p.gens = (count + MAX_LANES - 1) / MAX_LANES;
    p.lanes = static_cast<uint32_t>((count + p.gens - 1) / p.gens);

    // Seeds of the first generation, into the walking buffer.
    queue_jobs(&p, 0, false, false, p.cur);
    p.seed_gen = 0;
    p.seed_quads = quads_of(p.active(0));
    drain_jobs(&p);
    for (uint32_t k = 0; k < p.active(0); ++k) begin_nonce(&p, k, p.cur);

    for (uint64_t g = 0; g < p.gens; ++g) walk_generation(&p, g);

    // Finals of the last generation; its seeds are now in prev.
    queue_jobs(&p, p.gens, true, false, p.next);
    drain_jobs(&p);
}

Hash256 hashimoto_avx2(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    alignas(64) uint8_t message[40];
    std::memcpy(message, header.bytes, 32);
    std::memcpy(message + 32, &nonce, 8);
    const Hash512 seed = keccak512(message, sizeof message);

    alignas(64) uint32_t mix[32];
    std::memcpy(mix, seed.words, 64);
    std::memcpy(mix + 16, seed.words, 64);
    const FastMod mod_pages = fast_mod_make(dataset->page_count);
    for (uint32_t i = 0; i < ACCESSES; ++i) {
        const uint8_t* page = page_address(dataset, fast_mod(mod_pages, fnv(seed.words[0] ^ i, mix[i % 32])));
        fnv_half(mix, page);
        fnv_half(mix + 16, page + 64);
    }
    alignas(32) uint32_t compressed[8];
    compress(mix, compressed);
    return keccak256_2(seed.bytes, sizeof seed.bytes, compressed, sizeof compressed);
}

}  // namespace orv
