// <immintrin.h> for the AVX-512 kernels. GCC 12's AVX-512 intrinsics fill
// the unused source of their unmasked forms with a deliberately undefined
// vector, which its own -Wuninitialized then reports at every inlined use
// (the result never depends on it). The warnings are silenced for the
// header's lines only; the kernels' own code keeps them.
#pragma once

#ifndef __AVX512F__
#error "avx512_intrinsics.h is for the files built with AVX-512 only"
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
