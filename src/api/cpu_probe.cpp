// Runs on any x86-64 processor: this file is built without AVX2 and shares no
// inline code with the AVX2 kernels.
#include "cpu_probe.h"

#include <cpuid.h>

#include "core/kernel_dispatch.h"

namespace orv {
namespace {

constexpr uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr uint64_t XCR0_SSE_AND_AVX_STATE = 0x6;  // bits 1 (XMM) and 2 (YMM upper halves)
// F (16), DQ (17), BW (30), VL (31).
constexpr uint32_t LEAF7_EBX_AVX512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
// Bits 5 (opmask), 6 (upper halves of ZMM0-15) and 7 (ZMM16-31), with the AVX state.
constexpr uint64_t XCR0_AVX512_STATE = 0xe6;

CpuidRegisters native_cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t native_xgetbv(uint32_t index) {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
    return (uint64_t{edx} << 32) | eax;
}

int32_t g_avx2_flag = 0;
int32_t g_avx512_flag = 0;

// Load-time initialiser: the only code of the library that runs at load. It
// records the flags and points the hashing at the best kernels they allow.
__attribute__((constructor)) void record_processor_flags() {
    const CpuQuery query = native_cpu_query();
    g_avx2_flag = probe_avx2(query);
    g_avx512_flag = probe_avx512(query);
    kernels_choose(g_avx512_flag != 0 ? KernelSet::avx512 : KernelSet::avx2);
}

}  // namespace

int32_t probe_avx2(const CpuQuery& query) {
    const CpuidRegisters leaf0 = query.cpuid(0, 0);
    if (leaf0.eax == 0) return 0;
    // The vendor string starts in EBX: "Genu"ineIntel, "Auth"enticAMD.
    constexpr uint32_t GENU = 0x756e6547, AUTH = 0x68747541;
    if (leaf0.ebx != GENU && leaf0.ebx != AUTH) return 0;
    if (leaf0.eax < 7) return 0;
    if ((query.cpuid(7, 0).ebx & LEAF7_EBX_AVX2) == 0) return 0;
    // AVX2 instructions fault unless the OS saves the YMM state on context switches.
    if ((query.cpuid(1, 0).ecx & LEAF1_ECX_OSXSAVE) == 0) return 0;
    if ((query.xgetbv(0) & XCR0_SSE_AND_AVX_STATE) != XCR0_SSE_AND_AVX_STATE) return 0;
    return 1;
}

int32_t probe_avx512(const CpuQuery& query) {
    if (probe_avx2(query) == 0) return 0;
    if ((query.cpuid(7, 0).ebx & LEAF7_EBX_AVX512) != LEAF7_EBX_AVX512) return 0;
    // The ZMM registers and opmasks fault unless the OS saves them too.
    if ((query.xgetbv(0) & XCR0_AVX512_STATE) != XCR0_AVX512_STATE) return 0;
    return 1;
}

CpuQuery native_cpu_query() { return CpuQuery{native_cpuid, native_xgetbv}; }

int32_t avx2_flag() { return g_avx2_flag; }
int32_t avx512_flag() { return g_avx512_flag; }

}  // namespace orv
