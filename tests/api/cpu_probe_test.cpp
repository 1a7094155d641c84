#include "api/cpu_probe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orv {
namespace {

// A processor described by the few CPUID words and the XCR0 value the probe reads.
struct FakeProcessor {
    const char* vendor;  // 12 characters
    uint32_t max_leaf;
    bool avx2;
    bool osxsave;
    uint64_t xcr0;
    int32_t expected;
};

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
        r.ebx = g_current->avx2 ? (1u << 5) : 0;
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
    };
    for (const FakeProcessor& p : cases) {
        g_current = &p;
        g_xgetbv_called = false;
        EXPECT_EQ(probe_avx2(CpuQuery{fake_cpuid, fake_xgetbv}), p.expected)
            << p.vendor << " leaf " << p.max_leaf << " avx2 " << p.avx2 << " osxsave " << p.osxsave << " xcr0 "
            << p.xcr0;
        // XGETBV faults unless the OS enabled it.
        if (!p.osxsave) {
            EXPECT_FALSE(g_xgetbv_called);
        }
    }
}

TEST(CpuProbe, RecordedFlagMatchesThisProcessor) { EXPECT_EQ(avx2_flag(), probe_avx2(native_cpu_query())); }

}  // namespace
}  // namespace orv
