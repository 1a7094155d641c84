/*
 * Checks the Keccak hashes in layers, each resting on the one before. Literal digests pin the
 * scalar keccak256 and keccak512, and the sponge primitives are driven by hand to separate the
 * permutation from the padding. The scalar code then becomes the reference for the vector code:
 * the four-way and eight-way permutations must leave the same state bytes as their scalar
 * counterparts, and the four-way hashes must equal scalar hashes lane by lane. Random input comes
 * from fixed seeds, so a failure repeats on the next run.
 */
#include "core/keccak.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/keccak_x4.h"
#include "core/keccak_x8.h"
#include "support/avx512.h"
#include "support/hex.h"

namespace orv {
namespace {

using testing::counting_bytes;
using testing::to_hex;

// A bits value of 256 selects keccak256; PublishedVectors sends any other value to keccak512.
struct KeccakVector {
    int bits;
    std::vector<uint8_t> message;
    const char* digest;
};

// The messages all fit in one sponge block. The longest ones come close to filling it: 134 of the
// 136 bytes of Keccak-256 and 70 of the 72 bytes of Keccak-512, leaving two bytes for padding.
std::vector<KeccakVector> keccak_vectors() {
    const std::vector<uint8_t> zeros32(32, 0);
    return {
        {256, {}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {256, zeros32, "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
        {256, counting_bytes(40), "da227097c39b25f51ebbb255c17b0ee624bc34f0cea142cd9a811b96d3d41f32"},
        {256, counting_bytes(64), "002030bde3d4cf89919649775cd71875c4d0ab1708a380e03fefc3a28aa24831"},
        {256, counting_bytes(70), "fba337a6c60c401ad95f486e6eb259ad47b875b6831ff3f889f364e6abf730b7"},
        {256, counting_bytes(96), "894f0180a325bf111f4e5979ab53cb88426af23845f5cbaa5a9735a00cc87f10"},
        {256, counting_bytes(134), "861e165162f806cd361c4421a48f205820ddf4deb02db9f041f48e179ddada97"},
        {512, {}, "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e"},
        {512, zeros32, "0f6f7226432c21d4dfa2a1538a1fdc72ee1faf405a60e5f408b344a2f5aab2ddff0f9c172b6f7e2259b7929bce06388ecf84a51605bc48cd0b3c51d0eb12e3fa"},
        {512, counting_bytes(40), "7f246272b31fe54b37bb72f53188e0deb6767ea9c0a1cf752519d7e91c5b8cffb2994348aa07c7016ac65b14483b40ca3187a5d202f730e16a284fbfa8cbdb52"},
        {512, counting_bytes(64), "59bff1edb37c403bea6387e283c5d4d8878246592807d22328fbc11ec1e029cdb6659300529849189ad647fde9ad4a8918202ba310b936ac6a1d477e4284ac4b"},
        {512, counting_bytes(70), "7a59a8bafade44f1d446df85522f99bf08d47c67e7421eaa2217c97f0fac0163de1bc1ebb8cf8b3cd59c4c041d515e3c05a7aa4304b93fe6db8683acd396d53a"},
    };
}

TEST(Keccak, PublishedVectors) {
    for (const auto& v : keccak_vectors()) {
        SCOPED_TRACE(testing::to_hex(v.message.data(), v.message.size()));
        if (v.bits == 256) EXPECT_EQ(to_hex(keccak256(v.message.data(), v.message.size())), v.digest);
        else EXPECT_EQ(to_hex(keccak512(v.message.data(), v.message.size())), v.digest);
    }
}

// The same sponge with the SHA-3 domain byte 0x06 gives the FIPS 202 digests,
// which shows the permutation is the standard one and only the padding differs.
TEST(Keccak, DiffersFromSha3OnlyByPadding) {
    // Hashes the empty message by hand. With no message bytes the domain byte goes at offset 0 and
    // the closing 0x80 at the last byte of the rate, so one permutation is enough. The digest must
    // not be longer than the rate, since it is extracted in one go; 32 and 64 bytes both fit.
    auto sha3_empty = [](size_t rate, size_t out_length) {
        KeccakState state;
        keccak_zero(&state);
        const uint8_t domain = 0x06, last = 0x80;
        keccak_absorb(&state, 0, &domain, 1);
        keccak_absorb(&state, rate - 1, &last, 1);
        keccak_permute(&state);
        std::vector<uint8_t> out(out_length);
        keccak_extract(&state, 0, out.data(), out.size());
        return to_hex(out.data(), out.size());
    };
    const std::string sha3_256 = "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";
    const std::string sha3_512 =
        "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
        "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26";
    EXPECT_EQ(sha3_empty(KECCAK256_RATE, 32), sha3_256);
    EXPECT_EQ(sha3_empty(KECCAK512_RATE, 64), sha3_512);
    // The library's own hashes of the same empty message must differ, or they would be using the
    // SHA-3 padding.
    EXPECT_NE(to_hex(keccak256(nullptr, 0)), sha3_256);
    EXPECT_NE(to_hex(keccak512(nullptr, 0)), sha3_512);
}

TEST(Keccak, TwoPiecesEqualTheConcatenation) {
    // The split into 64 and 32 bytes is the one the four-way test below uses for its 96-byte
    // messages.
    const auto message = counting_bytes(96);
    EXPECT_EQ(to_hex(keccak256_2(message.data(), 64, message.data() + 64, 32)),
              to_hex(keccak256(message.data(), 96)));
}

TEST(Keccak, HashesInPlace) {
    Hash512 node;
    for (int i = 0; i < 64; ++i) node.bytes[i] = static_cast<uint8_t>(3 * i + 1);
    // Taken before the in-place call, which overwrites its own input.
    const Hash512 expected = keccak512(node.bytes, 64);
    node = keccak512(node.bytes, 64);
    EXPECT_EQ(to_hex(node), to_hex(expected));

    Hash256 seed{};
    const Hash256 expected_seed = keccak256(seed.bytes, 32);
    seed = keccak256(seed.bytes, 32);
    EXPECT_EQ(to_hex(seed), to_hex(expected_seed));
}

TEST(KeccakX4, PermutationEqualsFourScalarPermutations) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        KeccakState4 vector_state, scalar_state;
        for (auto& lane : vector_state.lanes)
            for (auto& word : lane) word = rng();
        // Both permutations work in place, so the copy has to be made before either runs.
        scalar_state = vector_state;
        keccak_f1600_x4_avx2(&vector_state);
        keccak_f1600_x4_scalar(&scalar_state);
        ASSERT_EQ(0, std::memcmp(&vector_state, &scalar_state, sizeof vector_state)) << "trial " << trial;
    }
}

// The four-way hashes as the batched paths use them: 40-byte seeds from a
// shared header and per-lane nonce, 96-byte finals in two pieces, 64-byte
// nodes in place with a repeated lane.
TEST(KeccakX4, HashesEqualScalarHashes) {
    std::mt19937_64 rng(11);
    alignas(64) uint8_t buffers[4][96];
    for (auto& b : buffers)
        for (auto& byte : b) byte = static_cast<uint8_t>(rng());

    // Here wide selects the 256-bit hash with its 32-byte digest; false selects the 512-bit one.
    // The lengths of the two pieces may add up to at most 96, the size of a buffer.
    struct Case {
        size_t first, second;
        bool wide;
    };
    for (const Case c : {Case{32, 8, false}, Case{64, 0, false}, Case{64, 32, true}, Case{0, 0, true}}) {
        SCOPED_TRACE(c.first + c.second);
        KeccakX4Input in{};
        in.first_length = c.first;
        in.second_length = c.second;
        for (int k = 0; k < 4; ++k) {
            in.first[k] = buffers[k];
            // The second piece comes from the next lane's buffer, lane 3 wrapping round to buffer
            // 0, so the two pieces are not adjacent in memory. Starting at c.first keeps the read
            // inside the buffer: 64 + 32 ends exactly at 96.
            in.second[k] = buffers[(k + 1) % 4] + c.first;
        }
        uint8_t out_storage[4][64];
        uint8_t* out[4] = {out_storage[0], out_storage[1], out_storage[2], out_storage[3]};
        if (c.wide) keccak256_x4_avx2(&in, out);
        else keccak512_x4_avx2(&in, out);
        for (int k = 0; k < 4; ++k) {
            if (c.wide) {
                EXPECT_EQ(to_hex(out[k], 32), to_hex(keccak256_2(in.first[k], c.first, in.second[k], c.second)));
            } else {
                // The 512-bit reference takes one contiguous message, so the pieces are joined
                // first.
                uint8_t message[96];
                std::memcpy(message, in.first[k], c.first);
                std::memcpy(message + c.first, in.second[k], c.second);
                EXPECT_EQ(to_hex(out[k], 64), to_hex(keccak512(message, c.first + c.second)));
            }
        }
    }

    // In place, lanes 2 and 3 naming the same buffer.
    Hash512 nodes[3];
    for (auto& n : nodes)
        for (auto& q : n.qwords) q = rng();
    // Computed before the four-way call replaces the nodes with their digests.
    const Hash512 expected[3] = {keccak512(nodes[0].bytes, 64), keccak512(nodes[1].bytes, 64),
                                 keccak512(nodes[2].bytes, 64)};
    KeccakX4Input in{};
    // Lanes 2 and 3 have equal input and so equal digests, which makes the order of their writes
    // irrelevant. No lane may write before the inputs of the others have been read.
    uint8_t* out[4] = {nodes[0].bytes, nodes[1].bytes, nodes[2].bytes, nodes[2].bytes};
    for (int k = 0; k < 4; ++k) in.first[k] = out[k];
    // The second length stays zero, so the message is the 64-byte node alone.
    in.first_length = 64;
    keccak512_x4_avx2(&in, out);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(to_hex(nodes[k]), to_hex(expected[k]));
}

// Random states, and sparse ones that differ from state to state (a lane
// read from the wrong state, a wrong rotation or a missed round constant
// shows as a single flipped bit spreading differently).
TEST(KeccakX8, PermutationEqualsEightScalarPermutations) {
    if (!orvtest::have_avx512()) GTEST_SKIP() << orvtest::kNoAvx512;
    std::mt19937_64 rng(17);
    std::vector<KeccakState8> states(1);  // all zero
    KeccakState8 ones;
    std::memset(&ones, 0xff, sizeof ones);
    states.push_back(ones);
    for (int shift = 0; shift < 64; shift += 7) {
        KeccakState8 sparse{};
        // Sets one bit in each of the eight states, each in a different lane. With shift 0, state
        // 1 has bit 9 of lane 3 and state 2 has bit 18 of lane 6; the next shift moves both the
        // lanes and the bits.
        for (int k = 0; k < 8; ++k) sparse.lanes[(3 * k + shift) % 25][k] = uint64_t{1} << ((shift + 9 * k) % 64);
        states.push_back(sparse);
    }
    for (int trial = 0; trial < 50; ++trial) {
        KeccakState8 random;
        for (auto& lane : random.lanes)
            for (auto& word : lane) word = rng();
        states.push_back(random);
    }
    for (size_t i = 0; i < states.size(); ++i) {
        // Each permutation gets its own copy, as both overwrite the state they are given.
        KeccakState8 vector_state = states[i], scalar_state = states[i];
        keccak_f1600_x8_avx512(&vector_state);
        keccak_f1600_x8_scalar(&scalar_state);
        ASSERT_EQ(0, std::memcmp(&vector_state, &scalar_state, sizeof vector_state)) << "state " << i;
    }
}

}  // namespace
}  // namespace orv
