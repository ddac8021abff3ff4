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

// One lane at a time, every case.
double AddLane(double a, double b);
double SubtractLane(double a, double b);
double MultiplyLane(double a, double b);
double DivideLane(double a, double b);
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
constexpr double kLargestDenormal = 0x0.fffffffffffffp-1022;
constexpr double kSplitter = 134217729.0;  // 2^27 + 1, Veltkamp's split

inline Vec Splat(double x) { return Vec{x, x}; }
inline IVec Bits(Vec x) { return (IVec)x; }
inline Vec Abs(Vec x) { return (Vec)(Bits(x) & kMagnitudeBits); }

// Lanes whose magnitude (given) is a denormal: one below the bit pattern of
// a non-zero denormal is a smaller one, of zero a NaN, of a normal at least
// the largest denormal.
inline IVec IsDenormal(Vec magnitude) {
  return (IVec)((Vec)(Bits(magnitude) - 1) < Splat(kLargestDenormal));
}

inline bool AnyLane(IVec mask) {
#if defined(__SSE2__)
  return _mm_movemask_pd((__m128d)mask) != 0;
#elif defined(__wasm_simd128__)
  return wasm_v128_any_true((v128_t)mask);
#else
  return (mask[0] | mask[1]) != 0;
#endif
}

// Rounded-to-nearest result `r` with the exact error `err` of its
// rounding, made the result toward zero: where the error points toward zero
// the magnitude's bit pattern steps down by one.
inline Vec TowardZero(Vec r, Vec err) {
  IVec away = (Bits(err) ^ Bits(r)) & (IVec)(err != Splat(0.0));
  return (Vec)(Bits(r) - (IVec)((UVec)away >> 63));
}

// The exact error of a x b rounded to nearest as p (Dekker), for operands
// whose split and partial products neither overflow nor underflow.
inline Vec ProductError(Vec a, Vec b, Vec p) {
  Vec ca = Splat(kSplitter) * a;
  Vec ah = ca - (ca - a);
  Vec al = a - ah;
  Vec cb = Splat(kSplitter) * b;
  Vec bh = cb - (cb - b);
  Vec bl = b - bh;
  return (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// Magnitudes within 2^-480 .. 2^480: products and quotients of two such
// operands, their splits and their errors all stay normal and finite.
inline IVec Moderate(Vec magnitude) {
  return (IVec)(magnitude >= Splat(0x1p-480)) & (IVec)(magnitude <= Splat(0x1p480));
}

}  // namespace detail

inline Vec Add(Vec a, Vec b) {
  using namespace detail;
  Vec s = a + b;
  Vec magnitude = Abs(s);
  // Denormal operands or results, NaN, infinities and sums near overflow
  // go lane by lane; zero operands and exact zero sums stay here.
  IVec unusual = IsDenormal(Abs(a)) | IsDenormal(Abs(b)) | IsDenormal(magnitude) |
                 ~(IVec)(magnitude < Splat(0x1p1020));
  if (AnyLane(unusual)) return Vec{AddLane(a[0], b[0]), AddLane(a[1], b[1])};
  // Two-sum: s + err is exactly a + b.
  Vec bb = s - a;
  Vec err = (a - (s - bb)) + (b - bb);
  return TowardZero(s, err);
}

inline Vec Subtract(Vec a, Vec b) {
  using namespace detail;
  Vec s = a - b;
  Vec magnitude = Abs(s);
  IVec unusual = IsDenormal(Abs(a)) | IsDenormal(Abs(b)) | IsDenormal(magnitude) |
                 ~(IVec)(magnitude < Splat(0x1p1020));
  if (AnyLane(unusual)) return Vec{SubtractLane(a[0], b[0]), SubtractLane(a[1], b[1])};
  Vec nb = -b;
  Vec bb = s - a;
  Vec err = (a - (s - bb)) + (nb - bb);
  return TowardZero(s, err);
}

inline Vec Multiply(Vec a, Vec b) {
  using namespace detail;
  Vec p = a * b;
  // A zero product of finite operands is exact (or an underflow, which
  // flushes to the same signed zero).
  IVec zero = (IVec)(p == Splat(0.0));
  if (AnyLane(~(Moderate(Abs(a)) & Moderate(Abs(b))) & ~zero))
    return Vec{MultiplyLane(a[0], b[0]), MultiplyLane(a[1], b[1])};
  // The split of a zero lane's other operand may overflow: its error is 0.
  Vec err = (Vec)(Bits(ProductError(a, b, p)) & ~zero);
  return TowardZero(p, err);
}

inline Vec Divide(Vec a, Vec b) {
  using namespace detail;
  Vec q = a / b;
  IVec usual = (Moderate(Abs(a)) | (IVec)(a == Splat(0.0))) & Moderate(Abs(b));
  if (AnyLane(~usual)) return Vec{DivideLane(a[0], b[0]), DivideLane(a[1], b[1])};
  // The remainder a - q b, exactly: q b = p + e, and a - p is exact
  // because p is within a factor of two of a. Its sign says on which side
  // of the quotient q lies; relative to q's sign that is a's sign.
  Vec p = q * b;
  Vec e = ProductError(q, b, p);
  Vec r = (a - p) - e;
  IVec away = (Bits(r) ^ Bits(a)) & (IVec)(r != Splat(0.0));
  return (Vec)(Bits(q) - (IVec)((UVec)away >> 63));
}

inline Vec Sqrt(Vec a) { return Vec{SqrtLane(a[0]), SqrtLane(a[1])}; }

// Denormals become zeros of their sign, lane by lane.
inline Vec ZeroDenormals(Vec a) {
  using namespace detail;
  IVec tiny = (IVec)(Abs(a) < Splat(0x1p-1022));
  return (Vec)(Bits(a) & ~(tiny & kMagnitudeBits));
}

inline IVec SelectBits(IVec mask, IVec ifSet, IVec ifClear) { return (mask & ifSet) | (~mask & ifClear); }

inline Vec Min(Vec a, Vec b) {
  a = ZeroDenormals(a);
  b = ZeroDenormals(b);
  return (Vec)SelectBits((IVec)(a < b), (IVec)a, (IVec)b);
}
inline Vec Max(Vec a, Vec b) {
  a = ZeroDenormals(a);
  b = ZeroDenormals(b);
  return (Vec)SelectBits((IVec)(a > b), (IVec)a, (IVec)b);
}
inline IVec Less(Vec a, Vec b) { return (IVec)(ZeroDenormals(a) < ZeroDenormals(b)); }
inline IVec LessEqual(Vec a, Vec b) { return (IVec)(ZeroDenormals(a) <= ZeroDenormals(b)); }
inline IVec Equal(Vec a, Vec b) { return (IVec)(ZeroDenormals(a) == ZeroDenormals(b)); }

}  // namespace corvanelle::exact
