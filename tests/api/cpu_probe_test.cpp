#include "api/cpu_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/kernel_dispatch.h"

namespace orv {
namespace {

// A processor described by the few CPUID words and the XCR0 value the probe reads.
struct FakeProcessor {
    const char* vendor;  // 12 characters
    uint32_t max_leaf;
    bool avx2;
    bool osxsave;
    uint64_t xcr0;
    int32_t expected;         // probe_avx2
    uint32_t avx512_bits = 0;  // CPUID leaf 7 EBX bits besides AVX2
    int32_t expected_avx512 = 0;
};

constexpr uint32_t AVX512_F = 1u << 16, AVX512_DQ = 1u << 17, AVX512_BW = 1u << 30, AVX512_VL = 1u << 31;
constexpr uint32_t AVX512_ALL = AVX512_F | AVX512_DQ | AVX512_BW | AVX512_VL;

const FakeProcessor* g_current = nullptr;
bool g_xgetbv_called = false;

CpuidRegisters fake_cpuid(uint32_t leaf, uint32_t) {
    CpuidRegisters r{};
    if (leaf > g_current->max_leaf) return r;
    if (leaf == 0) {
        r.eax = g_current->max_leaf;
        std::memcpy(&r.ebx, g_current->vendor, 4);
        std::memcpy(&r.edx, g_current->vendor + 4, 4);
        std::memcpy(&r.ecx, g_current->vendor + 8, 4);
    } else if (leaf == 1) {
        r.ecx = g_current->osxsave ? (1u << 27) : 0;
    } else if (leaf == 7) {
        r.ebx = (g_current->avx2 ? (1u << 5) : 0) | g_current->avx512_bits;
    }
    return r;
}

uint64_t fake_xgetbv(uint32_t) {
    g_xgetbv_called = true;
    return g_current->xcr0;
}

TEST(CpuProbe, DecidesFromVendorFeaturesAndOsSupport) {
    const FakeProcessor cases[] = {
        {"GenuineIntel", 0x16, true, true, 0x7, 1},
        {"AuthenticAMD", 0x10, true, true, 0xe7, 1},
        {"GenuineIntel", 0x16, false, true, 0x7, 0},   // no AVX2
        {"HygonGenuine", 0x0d, true, true, 0x7, 0},    // other vendors are refused
        {"CentaurHauls", 0x0d, true, true, 0x7, 0},
        {"GenuIne Fake", 0x16, true, true, 0x7, 1},    // only the first four characters count
        {"GenuineIntel", 6, true, true, 0x7, 0},       // leaf 7 not available
        {"GenuineIntel", 0, true, true, 0x7, 0},       // no standard leaf above 0
        {"GenuineIntel", 0x16, true, false, 0x7, 0},   // the OS does not enable XSAVE
        {"GenuineIntel", 0x16, true, true, 0x3, 0},    // YMM state not saved
        {"AuthenticAMD", 0x10, true, true, 0x5, 0},    // XMM state not saved
        // AVX-512: the four subsets and the opmask and ZMM state, on top of AVX2.
        {"AuthenticAMD", 0x10, true, true, 0xe7, 1, AVX512_ALL, 1},
        {"GenuineIntel", 0x16, true, true, 0x2e7, 1, AVX512_ALL, 1},
        {"GenuineIntel", 0x16, true, true, 0xe7, 1, AVX512_ALL & ~AVX512_VL, 0},
        {"GenuineIntel", 0x16, true, true, 0xe7, 1, AVX512_ALL & ~AVX512_BW, 0},
        {"GenuineIntel", 0x16, true, true, 0xe7, 1, AVX512_ALL & ~AVX512_DQ, 0},
        {"GenuineIntel", 0x16, true, true, 0xe7, 1, AVX512_F, 0},
        {"GenuineIntel", 0x16, true, true, 0x7, 1, AVX512_ALL, 0},    // the OS saves no ZMM state
        {"GenuineIntel", 0x16, true, true, 0x67, 1, AVX512_ALL, 0},   // nor ZMM16-31
        {"GenuineIntel", 0x16, true, true, 0xc7, 1, AVX512_ALL, 0},   // nor the opmasks
        {"GenuineIntel", 0x16, false, true, 0xe7, 0, AVX512_ALL, 0},  // AVX2 is the floor
        {"HygonGenuine", 0x0d, true, true, 0xe7, 0, AVX512_ALL, 0},
        {"GenuineIntel", 0x16, true, false, 0xe7, 0, AVX512_ALL, 0},
    };
    for (const FakeProcessor& p : cases) {
        g_current = &p;
        g_xgetbv_called = false;
        EXPECT_EQ(probe_avx2(CpuQuery{fake_cpuid, fake_xgetbv}), p.expected)
            << p.vendor << " leaf " << p.max_leaf << " avx2 " << p.avx2 << " osxsave " << p.osxsave << " xcr0 "
            << p.xcr0;
        EXPECT_EQ(probe_avx512(CpuQuery{fake_cpuid, fake_xgetbv}), p.expected_avx512)
            << p.vendor << " avx512 bits " << std::hex << p.avx512_bits << " xcr0 " << p.xcr0;
        // XGETBV faults unless the OS enabled it.
        if (!p.osxsave) {
            EXPECT_FALSE(g_xgetbv_called);
        }
    }
}

// The flags recorded at load, and the kernel set they chose.
TEST(CpuProbe, RecordedFlagsMatchThisProcessor) {
    EXPECT_EQ(avx2_flag(), probe_avx2(native_cpu_query()));
    EXPECT_EQ(avx512_flag(), probe_avx512(native_cpu_query()));
    EXPECT_EQ(kernels().set, avx512_flag() != 0 ? KernelSet::avx512 : KernelSet::avx2);
}

}  // namespace
}  // namespace orv
