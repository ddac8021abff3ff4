#pragma once
// 256-bit vectors where the processor has AVX2, chosen at run time: whether
// a build may use them, the attribute of the functions that do, the
// processor check, and a pair of StereoPairs as one vector. Not on Windows,
// where GCC does not align the stack for 256-bit values, nor in the
// exact-rounding build.

#include "engine/stereo_pair.h"

#if CORVANELLE_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define CORVANELLE_WIDE_VECTORS 1
#include <immintrin.h>
#define CORVANELLE_AVX2 __attribute__((target("avx2")))
// For the small functions that take or give 256-bit values: always inlined
// into their AVX2 callers. Compiled on its own, as a sanitizer build may
// leave it, such a function can lose the upper half of the value it returns
// (GCC 12 puts a vzeroupper between loading it and the return).
#define CORVANELLE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace corvanelle {

inline bool ProcessorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// `low` in the low half, `high` in the high half.
CORVANELLE_AVX2_INLINE __m256d JoinPairs(StereoPair low, StereoPair high) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(low.v), high.v, 1);
}

}  // namespace corvanelle
#else
#define CORVANELLE_WIDE_VECTORS 0
#endif
