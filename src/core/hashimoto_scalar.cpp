// Hashimoto written as directly as the definition reads.
#include <cstring>

#include "fnv.h"
#include "hashimoto.h"
#include "keccak.h"

namespace orv {

// page_count must not be zero, since page indexes are reduced modulo it; fetch must fill all 32
// words.
Hash256 hashimoto_walk_scalar(PageFetch fetch, const void* source, uint64_t page_count, const Hash256& header,
                              uint64_t nonce, Hash256* mix_digest) {
    uint8_t message[40];
    std::memcpy(message, header.bytes, 32);
    std::memcpy(message + 32, &nonce, 8);  // little-endian
    const Hash512 seed = keccak512(message, sizeof message);

    uint32_t mix[32];
    std::memcpy(mix, seed.words, 64);
    std::memcpy(mix + 16, seed.words, 64);
    const uint32_t s0 = seed.words[0];
    for (uint32_t i = 0; i < ACCESSES; ++i) {
        // The index depends on a mix word that earlier pages have changed, so the accesses must
        // run in order. Access 33 reads mix[1].
        const uint64_t page = fnv(s0 ^ i, mix[i % 32]) % page_count;
        uint32_t words[32];
        fetch(source, page, words);
        for (int w = 0; w < 32; ++w) mix[w] = fnv(mix[w], words[w]);
    }

    Hash256 compressed;
    for (int k = 0; k < 8; ++k) {
        // Four words fold into one, turning 128 bytes into 32: k = 2 takes mix[8] to mix[11]. The
        // nesting order affects the result.
        const uint32_t c = fnv(fnv(fnv(mix[4 * k], mix[4 * k + 1]), mix[4 * k + 2]), mix[4 * k + 3]);
        std::memcpy(compressed.bytes + 4 * k, &c, 4);
    }
    if (mix_digest != nullptr) *mix_digest = compressed;
    return keccak256_2(seed.bytes, sizeof seed.bytes, compressed.bytes, sizeof compressed.bytes);
}

namespace {

void page_of_full_dataset(const void* source, uint64_t page, uint32_t words[32]) {
    // data counts 64-byte items, two to a page, hence 2 * page.
    std::memcpy(words, static_cast<const FullDataset*>(source)->data + 2 * page, 32 * sizeof(uint32_t));
}

}  // namespace

Hash256 hashimoto_scalar(const FullDataset* dataset, const Hash256& header, uint64_t nonce, Hash256* mix_digest) {
    return hashimoto_walk_scalar(page_of_full_dataset, dataset, dataset->page_count, header, nonce, mix_digest);
}

}  // namespace orv
