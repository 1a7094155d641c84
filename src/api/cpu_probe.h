// Whether this processor can run the library, decided once at load time.
#pragma once

#include <cstdint>

namespace orv {

struct CpuidRegisters {
    uint32_t eax, ebx, ecx, edx;
};

// The processor as the probe sees it; tests feed their own.
struct CpuQuery {
    CpuidRegisters (*cpuid)(uint32_t leaf, uint32_t subleaf);
    uint64_t (*xgetbv)(uint32_t index);  // only called when CPUID reports OSXSAVE
};

// 1 for an Intel ("Genu...") or AMD ("Auth...") processor that reports AVX2 in
// CPUID leaf 7 and whose operating system saves the 256-bit register state
// (OSXSAVE, XCR0 bits 1 and 2), else 0.
int32_t probe_avx2(const CpuQuery& query);

// 1 where probe_avx2 gives 1 and the processor also reports AVX-512 F, DQ,
// BW and VL in CPUID leaf 7 and the operating system saves the opmask and
// 512-bit register state (XCR0 bits 5, 6 and 7), else 0. Decides which
// kernel set runs; orvandelix_compat reads the AVX2 flag alone.
int32_t probe_avx512(const CpuQuery& query);

// The processor this code runs on.
CpuQuery native_cpu_query();

// The flags recorded when the library was loaded (or the tool started); the
// probe then also chose the kernel set (kernel_dispatch.h).
int32_t avx2_flag();
int32_t avx512_flag();

}  // namespace orv
