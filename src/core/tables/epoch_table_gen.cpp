// Build-time generator of the per-epoch cache and dataset size tables.
// Writes a C++ source with the two 2048-entry constant arrays to argv[1].
//
// Rule (Ethash): the cache size of epoch e is the largest multiple of 64 not
// above 2^24 + 2^17 * e - 64 whose quotient by 64 is prime; the dataset size
// the largest multiple of 128 not above 2^30 + 2^23 * e - 128 whose quotient by
// 128 is prime.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

constexpr uint64_t EPOCHS = 2048;

bool is_prime(uint64_t n) {
    if (n < 2) return false;
    if (n % 2 == 0) return n == 2;
    for (uint64_t d = 3; d * d <= n; d += 2)
        if (n % d == 0) return false;
    return true;
}

uint64_t largest_prime_multiple(uint64_t bound, uint64_t unit) {
    uint64_t q = bound / unit;
    while (!is_prime(q)) --q;
    return q * unit;
}

bool write_table(FILE* out, const char* name, uint64_t base, uint64_t growth, uint64_t unit) {
    if (std::fprintf(out, "alignas(64) const uint64_t %s[EPOCH_COUNT] = {\n", name) < 0) return false;
    for (uint64_t e = 0; e < EPOCHS; ++e) {
        const uint64_t size = largest_prime_multiple(base + growth * e - unit, unit);
        if (std::fprintf(out, "    %" PRIu64 "u,%s", size, (e % 4 == 3) ? "\n" : "") < 0) return false;
    }
    return std::fprintf(out, "};\n\n") >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fprintf(out,
                           "// Generated at build time by epoch_table_gen from the Ethash size rule.\n"
                           "#include \"core/epoch_params.h\"\n\nnamespace orv {\n\n") >= 0;
    ok = ok && write_table(out, "CACHE_SIZE_TABLE", uint64_t{1} << 24, uint64_t{1} << 17, 64);
    ok = ok && write_table(out, "DATASET_SIZE_TABLE", uint64_t{1} << 30, uint64_t{1} << 23, 128);
    ok = ok && std::fprintf(out, "}  // namespace orv\n") >= 0;
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
