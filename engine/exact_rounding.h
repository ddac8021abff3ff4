#pragma once
// The rendering arithmetic (round toward zero, denormal results flushed to
// zero, denormal inputs read as zero: SSE2 under MXCSR 0xFFC0) computed with
// round-to-nearest hardware that keeps denormals, as WebAssembly has it.
//
// Each operation first rounds to nearest, then finds the exact error of that
// rounding (two-sum for addition, a Dekker product for multiplication, the
// remainder for division and square root) and steps one unit in the last
// place toward zero where nearest rounded away from zero. A two-lane fast
// path covers operands of ordinary size; anything else (denormal operands or
// results, zeros where they matter, overflow, infinities, NaN) takes the
// per-lane functions, which follow SSE2 in every case: the default NaN is
// 0xFFF8000000000000, of two NaN operands the first one's payload is kept
// (made quiet), and an overflow gives the largest finite value of its sign.
//
// Needs the default floating-point environment (round to nearest, no flush)
// and no fused multiply-add; the fast path uses GCC/Clang vector extensions.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace corvanelle::exact {

// One lane at a time, every case. The fast paths below call them only for
// unusual operands: they stay out of line (also under link-time
// optimisation), so that the hot code stays small.
#define CORVANELLE_EXACT_COLD __attribute__((noinline, cold))
CORVANELLE_EXACT_COLD double AddLane(double a, double b);
CORVANELLE_EXACT_COLD double SubtractLane(double a, double b);
CORVANELLE_EXACT_COLD double MultiplyLane(double a, double b);
CORVANELLE_EXACT_COLD double DivideLane(double a, double b);
double SqrtLane(double a);
// minpd/maxpd: the first operand where it is smaller (greater), else the
// second; denormals take part as zeros of their sign.
double MinLane(double a, double b);
double MaxLane(double a, double b);
// cmppd: false for NaN (so NotEqual is !Equal); denormals compare as zero.
bool LessLane(double a, double b);
bool LessEqualLane(double a, double b);
bool EqualLane(double a, double b);
// A denormal read as the zero of its sign; everything else unchanged.
double ZeroDenormal(double a);

typedef double Vec __attribute__((vector_size(16)));
typedef long long IVec __attribute__((vector_size(16)));
typedef unsigned long long UVec __attribute__((vector_size(16)));

namespace detail {

constexpr long long kMagnitudeBits = 0x7FFFFFFFFFFFFFFFll;
constexpr long long kSignBit = -0x7FFFFFFFFFFFFFFFll - 1;
constexpr long long kSmallestNormalBits = 1ll << 52;
// The upper 26 bits of a significand: a split of an operand in two halves,
// the upper one of 26 bits and the rest of at most 27 bits.
constexpr long long kUpperHalfBits = -(1ll << 27);

inline constexpr Vec Splat(double x) { return Vec{x, x}; }
inline IVec Bits(Vec x) { return (IVec)x; }
// Bit patterns for integer steps on them: unsigned, so that they wrap.
inline UVec UBits(Vec x) { return (UVec)x; }
inline Vec Abs(Vec x) { return (Vec)(Bits(x) & kMagnitudeBits); }

// The bit pattern less that of the smallest normal, read as a double. That
// is NaN exactly for a denormal (of either sign); +0 gives -inf and -0 +inf.
// For magnitudes (no sign) it orders like the magnitude: -inf for zero, NaN
// for a denormal, half the value for a normal one (Offset(2^k) = 2^(k-1)),
// and a finite value below 2^1023 for infinities and NaN. One integer
// subtraction and one comparison then check a range that takes in zero and
// leaves out denormals.
inline Vec Offset(Vec x) { return (Vec)(UBits(x) - (unsigned long long)kSmallestNormalBits); }

// Lane masks of comparisons. GCC combines masks of its own vector
// comparisons badly (lane by lane in general registers), so on x86 they
// come from the instructions themselves.
#if defined(__SSE2__)
inline IVec Lt(Vec x, Vec y) { return (IVec)_mm_cmplt_pd((__m128d)x, (__m128d)y); }
inline IVec Le(Vec x, Vec y) { return (IVec)_mm_cmple_pd((__m128d)x, (__m128d)y); }
inline IVec Eq(Vec x, Vec y) { return (IVec)_mm_cmpeq_pd((__m128d)x, (__m128d)y); }
// Lanes where neither x nor y is NaN.
inline IVec Ordered(Vec x, Vec y) { return (IVec)_mm_cmpord_pd((__m128d)x, (__m128d)y); }
#else
inline IVec Lt(Vec x, Vec y) { return (IVec)(x < y); }
inline IVec Le(Vec x, Vec y) { return (IVec)(x <= y); }
inline IVec Eq(Vec x, Vec y) { return (IVec)(x == y); }
inline IVec Ordered(Vec x, Vec y) { return (IVec)(x == x) & (IVec)(y == y); }
#endif

// True when every lane of the mask is set; the fast paths expect it.
inline bool AllLanes(IVec mask) {
#if defined(__SSE2__)
  return __builtin_expect(_mm_movemask_pd((__m128d)mask) == 3, 1);
#elif defined(__wasm_simd128__)
  return __builtin_expect(wasm_i64x2_all_true((v128_t)mask), 1);
#else
  return __builtin_expect((mask[0] & mask[1]) != 0, 1);
#endif
}

// Rounded-to-nearest result `r` with the exact error `err` of its
// rounding, made the result toward zero: where the error is non-zero and
// of the other sign than r, the magnitude's bit pattern steps down by one
// (the mask of such lanes is -1).
inline Vec TowardZero(Vec r, Vec err) {
  IVec away = Lt((Vec)(Bits(err) ^ (Bits(r) & kSignBit)), Splat(0.0));
  return (Vec)(UBits(r) + (UVec)away);
}

// The exact error of a x b rounded to nearest as p (Dekker), for operands
// whose partial products neither overflow nor underflow and with |b| below
// 2^996. a is cut in two by its bits (26 and at most 27 significant bits),
// b by Veltkamp's split (two halves of at most 26 bits with their signs):
// every partial product fits in 53 bits.
inline Vec ProductError(Vec a, Vec b, Vec p) {
  Vec ah = (Vec)(Bits(a) & kUpperHalfBits);
  Vec al = a - ah;
  Vec cb = Splat(134217729.0) * b;  // 2^27 + 1
  Vec bh = cb - (cb - b);
  Vec bl = b - bh;
  return (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

}  // namespace detail

// Each fast path checks both lanes of its operands and result at once and
// branches once; where any lane falls outside, both lanes take the per-lane
// functions.

inline Vec Add(Vec a, Vec b) {
  using namespace detail;
  Vec s = a + b;
  // Denormal operands, and results that are denormal, near overflow,
  // infinite or NaN (infinite and NaN operands make one of those). Zero
  // operands and exact zero sums stay here.
  IVec usual = Ordered(Offset(a), Offset(b)) & Lt(Offset(Abs(s)), Splat(0x1p1019));
  if (!AllLanes(usual)) return Vec{AddLane(a[0], b[0]), AddLane(a[1], b[1])};
  // Two-sum: s + err is exactly a + b. A sum below the normal range is
  // exact (err 0), so a result of at least the smallest normal never steps
  // below it.
  Vec bb = s - a;
  Vec err = (a - (s - bb)) + (b - bb);
  return TowardZero(s, err);
}

inline Vec Subtract(Vec a, Vec b) {
  using namespace detail;
  Vec s = a - b;
  IVec usual = Ordered(Offset(a), Offset(b)) & Lt(Offset(Abs(s)), Splat(0x1p1019));
  if (!AllLanes(usual)) return Vec{SubtractLane(a[0], b[0]), SubtractLane(a[1], b[1])};
  Vec nb = -b;
  Vec bb = s - a;
  Vec err = (a - (s - bb)) + (nb - bb);
  return TowardZero(s, err);
}

inline Vec Multiply(Vec a, Vec b) {
  using namespace detail;
  Vec p = a * b;
  // Products of at least 2^-900 of operands below 2^120 (so below 2^240):
  // then neither operand is denormal (the other one would be above 2^120),
  // the split of b does not overflow and every partial product and the
  // error are exact. A zero product is right as it is: the product of a
  // zero (or denormal) operand, or an underflow, which flushes to the same
  // signed zero.
  IVec zero = Eq(p, Splat(0.0));
  IVec usual = (Le(Splat(0x1p-900), Abs(p)) | zero) & Lt(Abs(a) + Abs(b), Splat(0x1p120));
  if (!AllLanes(usual)) return Vec{MultiplyLane(a[0], b[0]), MultiplyLane(a[1], b[1])};
  Vec err = ProductError(a, b, p);
  IVec away = Lt((Vec)(Bits(err) ^ (Bits(p) & kSignBit)), Splat(0.0));
  return (Vec)(UBits(p) + (UVec)(away & ~zero));
}

inline Vec Divide(Vec a, Vec b) {
  using namespace detail;
  Vec q = a / b;
  // Dividends within 2^-922 .. 2^800 or zero, divisors within
  // 2^-100 .. 2^100: the quotient stays within 2^-1022 .. 2^900, q b within
  // the dividend's range, and the remainder below is exact.
  Vec ma = Abs(a), mb = Abs(b);
  IVec usual = ((Le(Splat(0x1p-922), ma) & Lt(ma, Splat(0x1p800))) | Eq(a, Splat(0.0))) &
               Le(Splat(0x1p-100), mb) & Le(mb, Splat(0x1p100));
  if (!AllLanes(usual)) return Vec{DivideLane(a[0], b[0]), DivideLane(a[1], b[1])};
  // The remainder a - q b, exactly: q b = p + e, and a - p is exact
  // because p is within a factor of two of a. Its sign says on which side
  // of the quotient q lies; relative to q's sign that is a's sign.
  Vec p = q * b;
  Vec e = ProductError(q, b, p);
  Vec r = (a - p) - e;
  IVec away = Lt((Vec)(Bits(r) ^ (Bits(a) & kSignBit)), Splat(0.0));
  return (Vec)(UBits(q) + (UVec)away);
}

inline Vec Sqrt(Vec a) { return Vec{SqrtLane(a[0]), SqrtLane(a[1])}; }

// Denormals become zeros of their sign, lane by lane.
inline Vec ZeroDenormals(Vec a) {
  using namespace detail;
  IVec tiny = detail::Lt(Abs(a), Splat(0x1p-1022));
  return (Vec)(Bits(a) & ~(tiny & kMagnitudeBits));
}

inline IVec SelectBits(IVec mask, IVec ifSet, IVec ifClear) { return (mask & ifSet) | (~mask & ifClear); }

inline Vec Min(Vec a, Vec b) {
  a = ZeroDenormals(a);
  b = ZeroDenormals(b);
  return (Vec)SelectBits(detail::Lt(a, b), (IVec)a, (IVec)b);
}
inline Vec Max(Vec a, Vec b) {
  a = ZeroDenormals(a);
  b = ZeroDenormals(b);
  return (Vec)SelectBits(detail::Lt(b, a), (IVec)a, (IVec)b);
}
inline IVec Less(Vec a, Vec b) { return detail::Lt(ZeroDenormals(a), ZeroDenormals(b)); }
inline IVec LessEqual(Vec a, Vec b) { return detail::Le(ZeroDenormals(a), ZeroDenormals(b)); }
inline IVec Equal(Vec a, Vec b) { return detail::Eq(ZeroDenormals(a), ZeroDenormals(b)); }

}  // namespace corvanelle::exact
