#pragma once
// Two doubles, left and right, computed together. Every signal, parameter and
// constant of the engine is one. A lane mask is a pair whose lanes are
// all-ones or all-zero bit patterns.
//
// On x86 both lanes live in one SSE2 register and every operation is one
// instruction, so the two lanes round exactly alike. The portable fallback
// copies the SSE2 semantics lane by lane, including minpd/maxpd operand order
// and the "integer indefinite" result of out-of-range conversions.
//
// Built with CORVANELLE_EXACT_ROUNDING (WebAssembly, or the CMake option of
// that name on any machine) the portable path computes the rendering
// arithmetic exactly with round-to-nearest hardware (engine/exact_rounding.h),
// so that it gives the SSE2 bytes without a rounding mode of its own.

#include <cstdint>
#include <cstring>

#ifndef CORVANELLE_EXACT_ROUNDING
#define CORVANELLE_EXACT_ROUNDING 0
#endif

#if (defined(__SSE2__) || defined(_M_X64)) && !CORVANELLE_EXACT_ROUNDING
#define CORVANELLE_SSE2 1
#include <emmintrin.h>
#else
#define CORVANELLE_SSE2 0
#endif

#if CORVANELLE_EXACT_ROUNDING
#include "engine/exact_rounding.h"
#endif

namespace corvanelle {

inline double BitsToDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
inline uint64_t DoubleToBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

#if CORVANELLE_SSE2

struct alignas(16) StereoPair {
  __m128d v;

  StereoPair() : v(_mm_setzero_pd()) {}
  StereoPair(__m128d value) : v(value) {}
  static StereoPair Both(double x) { return StereoPair(_mm_set1_pd(x)); }
  static StereoPair Lanes(double left, double right) { return StereoPair(_mm_set_pd(right, left)); }
  static StereoPair FromBits(uint64_t left, uint64_t right) {
    return StereoPair(_mm_castsi128_pd(_mm_set_epi64x(int64_t(right), int64_t(left))));
  }

  double Left() const { return _mm_cvtsd_f64(v); }
  double Right() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
  uint64_t LeftBits() const { return DoubleToBits(Left()); }
  uint64_t RightBits() const { return DoubleToBits(Right()); }
};

inline StereoPair operator+(StereoPair a, StereoPair b) { return _mm_add_pd(a.v, b.v); }
inline StereoPair operator-(StereoPair a, StereoPair b) { return _mm_sub_pd(a.v, b.v); }
inline StereoPair operator*(StereoPair a, StereoPair b) { return _mm_mul_pd(a.v, b.v); }
inline StereoPair operator/(StereoPair a, StereoPair b) { return _mm_div_pd(a.v, b.v); }
// min(a, b) is a where a < b, else b; max(a, b) is a where a > b, else b.
inline StereoPair Min(StereoPair a, StereoPair b) { return _mm_min_pd(a.v, b.v); }
inline StereoPair Max(StereoPair a, StereoPair b) { return _mm_max_pd(a.v, b.v); }
inline StereoPair Sqrt(StereoPair a) { return _mm_sqrt_pd(a.v); }

// Comparisons return lane masks; a NaN lane compares false except for !=.
inline StereoPair Less(StereoPair a, StereoPair b) { return _mm_cmplt_pd(a.v, b.v); }
inline StereoPair LessEqual(StereoPair a, StereoPair b) { return _mm_cmple_pd(a.v, b.v); }
inline StereoPair Equal(StereoPair a, StereoPair b) { return _mm_cmpeq_pd(a.v, b.v); }
inline StereoPair NotEqual(StereoPair a, StereoPair b) { return _mm_cmpneq_pd(a.v, b.v); }

inline StereoPair And(StereoPair a, StereoPair b) { return _mm_and_pd(a.v, b.v); }
inline StereoPair AndNot(StereoPair mask, StereoPair b) { return _mm_andnot_pd(mask.v, b.v); }
inline StereoPair Or(StereoPair a, StereoPair b) { return _mm_or_pd(a.v, b.v); }
inline StereoPair Xor(StereoPair a, StereoPair b) { return _mm_xor_pd(a.v, b.v); }
inline StereoPair Swap(StereoPair a) { return _mm_shuffle_pd(a.v, a.v, 1); }
// (left, left) and (right, right).
inline StereoPair BroadcastLeft(StereoPair a) { return _mm_unpacklo_pd(a.v, a.v); }
inline StereoPair BroadcastRight(StereoPair a) { return _mm_unpackhi_pd(a.v, a.v); }

// True when any bit of either lane is set.
inline bool AnyBits(StereoPair a) {
  __m128i i = _mm_castpd_si128(a.v);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(i, _mm_setzero_si128())) != 0xFFFF;
}
// Bit 0: left lane's sign bit, bit 1: right lane's. For masks: which lanes are set.
inline int MaskBits(StereoPair a) { return _mm_movemask_pd(a.v); }

// Each lane truncated toward zero to a signed 32-bit integer; out of range
// and NaN give INT32_MIN, as cvttpd2dq does.
struct Int32Pair {
  int32_t left, right;
};
inline Int32Pair TruncateToInt32(StereoPair a) {
  __m128i i = _mm_cvttpd_epi32(a.v);
  return {_mm_cvtsi128_si32(i), _mm_cvtsi128_si32(_mm_srli_si128(i, 4))};
}

#elif CORVANELLE_EXACT_ROUNDING  // portable, exact rounding

// Both lanes in one two-lane vector (an SSE2 or a WebAssembly SIMD register
// where there is one), so that the exact operations work on both at once.
struct alignas(16) StereoPair {
  exact::Vec v;

  StereoPair() : v{0.0, 0.0} {}
  StereoPair(exact::Vec value) : v(value) {}
  static StereoPair Both(double x) { return exact::Vec{x, x}; }
  static StereoPair Lanes(double left, double right) { return exact::Vec{left, right}; }
  static StereoPair FromBits(uint64_t left, uint64_t right) {
    return StereoPair((exact::Vec)exact::IVec{(long long)left, (long long)right});
  }
  double Left() const { return v[0]; }
  double Right() const { return v[1]; }
  uint64_t LeftBits() const { return DoubleToBits(v[0]); }
  uint64_t RightBits() const { return DoubleToBits(v[1]); }
};

namespace detail {
inline exact::IVec B(StereoPair a) { return (exact::IVec)a.v; }
inline StereoPair M(exact::IVec m) { return StereoPair((exact::Vec)m); }
}  // namespace detail

inline StereoPair operator+(StereoPair a, StereoPair b) { return exact::Add(a.v, b.v); }
inline StereoPair operator-(StereoPair a, StereoPair b) { return exact::Subtract(a.v, b.v); }
inline StereoPair operator*(StereoPair a, StereoPair b) { return exact::Multiply(a.v, b.v); }
inline StereoPair operator/(StereoPair a, StereoPair b) { return exact::Divide(a.v, b.v); }
inline StereoPair Min(StereoPair a, StereoPair b) { return exact::Min(a.v, b.v); }
inline StereoPair Max(StereoPair a, StereoPair b) { return exact::Max(a.v, b.v); }
inline StereoPair Sqrt(StereoPair a) { return exact::Sqrt(a.v); }
inline StereoPair Less(StereoPair a, StereoPair b) { return detail::M(exact::Less(a.v, b.v)); }
inline StereoPair LessEqual(StereoPair a, StereoPair b) { return detail::M(exact::LessEqual(a.v, b.v)); }
inline StereoPair Equal(StereoPair a, StereoPair b) { return detail::M(exact::Equal(a.v, b.v)); }
inline StereoPair NotEqual(StereoPair a, StereoPair b) { return detail::M(~exact::Equal(a.v, b.v)); }
inline StereoPair And(StereoPair a, StereoPair b) { return detail::M(detail::B(a) & detail::B(b)); }
inline StereoPair AndNot(StereoPair m, StereoPair b) { return detail::M(~detail::B(m) & detail::B(b)); }
inline StereoPair Or(StereoPair a, StereoPair b) { return detail::M(detail::B(a) | detail::B(b)); }
inline StereoPair Xor(StereoPair a, StereoPair b) { return detail::M(detail::B(a) ^ detail::B(b)); }
inline StereoPair Swap(StereoPair a) { return exact::Vec{a.v[1], a.v[0]}; }
inline StereoPair BroadcastLeft(StereoPair a) { return exact::Vec{a.v[0], a.v[0]}; }
inline StereoPair BroadcastRight(StereoPair a) { return exact::Vec{a.v[1], a.v[1]}; }
inline bool AnyBits(StereoPair a) { return (a.LeftBits() | a.RightBits()) != 0; }
inline int MaskBits(StereoPair a) { return int(a.LeftBits() >> 63) | int(a.RightBits() >> 63) << 1; }

#else  // portable fallback

struct alignas(16) StereoPair {
  double l, r;

  StereoPair() : l(0.0), r(0.0) {}
  static StereoPair Both(double x) { return Lanes(x, x); }
  static StereoPair Lanes(double left, double right) {
    StereoPair p;
    p.l = left;
    p.r = right;
    return p;
  }
  static StereoPair FromBits(uint64_t left, uint64_t right) {
    return Lanes(BitsToDouble(left), BitsToDouble(right));
  }
  double Left() const { return l; }
  double Right() const { return r; }
  uint64_t LeftBits() const { return DoubleToBits(l); }
  uint64_t RightBits() const { return DoubleToBits(r); }
};

namespace detail {
template <class F>
inline StereoPair Map2(StereoPair a, StereoPair b, F f) {
  return StereoPair::Lanes(f(a.l, b.l), f(a.r, b.r));
}
template <class F>
inline StereoPair Bits2(StereoPair a, StereoPair b, F f) {
  return StereoPair::FromBits(f(a.LeftBits(), b.LeftBits()), f(a.RightBits(), b.RightBits()));
}
inline double Mask(bool m) { return BitsToDouble(m ? ~uint64_t(0) : 0); }
}  // namespace detail

inline StereoPair operator+(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x + y; }); }
inline StereoPair operator-(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x - y; }); }
inline StereoPair operator*(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x * y; }); }
inline StereoPair operator/(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x / y; }); }
inline StereoPair Min(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x < y ? x : y; }); }
inline StereoPair Max(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return x > y ? x : y; }); }
StereoPair Sqrt(StereoPair a);
inline StereoPair Less(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return detail::Mask(x < y); }); }
inline StereoPair LessEqual(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return detail::Mask(x <= y); }); }
inline StereoPair Equal(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return detail::Mask(x == y); }); }
inline StereoPair NotEqual(StereoPair a, StereoPair b) { return detail::Map2(a, b, [](double x, double y) { return detail::Mask(!(x == y)); }); }
inline StereoPair And(StereoPair a, StereoPair b) { return detail::Bits2(a, b, [](uint64_t x, uint64_t y) { return x & y; }); }
inline StereoPair AndNot(StereoPair m, StereoPair b) { return detail::Bits2(m, b, [](uint64_t x, uint64_t y) { return ~x & y; }); }
inline StereoPair Or(StereoPair a, StereoPair b) { return detail::Bits2(a, b, [](uint64_t x, uint64_t y) { return x | y; }); }
inline StereoPair Xor(StereoPair a, StereoPair b) { return detail::Bits2(a, b, [](uint64_t x, uint64_t y) { return x ^ y; }); }
inline StereoPair Swap(StereoPair a) { return StereoPair::Lanes(a.r, a.l); }
inline StereoPair BroadcastLeft(StereoPair a) { return StereoPair::Lanes(a.l, a.l); }
inline StereoPair BroadcastRight(StereoPair a) { return StereoPair::Lanes(a.r, a.r); }
inline bool AnyBits(StereoPair a) { return (a.LeftBits() | a.RightBits()) != 0; }
inline int MaskBits(StereoPair a) { return int(a.LeftBits() >> 63) | int(a.RightBits() >> 63) << 1; }

#endif

#if !CORVANELLE_SSE2
struct Int32Pair {
  int32_t left, right;
};
inline int32_t TruncateLane(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
  return int32_t(x);
}
inline Int32Pair TruncateToInt32(StereoPair a) { return {TruncateLane(a.Left()), TruncateLane(a.Right())}; }
#endif

// Pair<BitsOf(x)>() is the pair (x, x) for a constant x (given by its bits,
// as not every compiler takes a double as a template argument). GCC builds a
// pair of equal constants from one 8-byte double and a shuffle (movsd,
// unpcklpd); a pair read from memory it may not assume constant comes in one
// load, or as the memory operand of the instruction that uses it. Nothing
// writes these. The bits are the same.
constexpr uint64_t BitsOf(double x) { return __builtin_bit_cast(uint64_t, x); }
#if CORVANELLE_SSE2
template <uint64_t Bits>
alignas(16) inline double kPairConstant[2] = {__builtin_bit_cast(double, Bits), __builtin_bit_cast(double, Bits)};
template <uint64_t Bits>
inline StereoPair Pair() {
  return _mm_load_pd(kPairConstant<Bits>);
}
#else
template <uint64_t Bits>
inline StereoPair Pair() {
  return StereoPair::Both(__builtin_bit_cast(double, Bits));
}
#endif

// Lanes of `mask` choose `ifSet`, the others `ifClear`.
inline StereoPair Select(StereoPair mask, StereoPair ifSet, StereoPair ifClear) {
  return Or(And(mask, ifSet), AndNot(mask, ifClear));
}
inline StereoPair Abs(StereoPair a) { return AndNot(Pair<BitsOf(-0.0)>(), a); }
inline StereoPair Negate(StereoPair a) { return Xor(Pair<BitsOf(-0.0)>(), a); }
inline StereoPair AllOnes() { return StereoPair::FromBits(~0ull, ~0ull); }
inline StereoPair Greater(StereoPair a, StereoPair b) { return Less(b, a); }
inline StereoPair GreaterEqual(StereoPair a, StereoPair b) { return LessEqual(b, a); }
inline StereoPair FromInt32(Int32Pair i) { return StereoPair::Lanes(double(i.left), double(i.right)); }

}  // namespace corvanelle
