// The rendering arithmetic lane by lane, for every operand: the SSE2 results
// under round toward zero, flush to zero and denormals are zero, from
// round-to-nearest operations and integer work on the bits.

#include "engine/exact_rounding.h"

#include <cmath>

namespace corvanelle::exact {
namespace {

constexpr uint64_t kSign = uint64_t(1) << 63;
constexpr uint64_t kExponentField = uint64_t(0x7FF) << 52;
constexpr uint64_t kMantissaField = (uint64_t(1) << 52) - 1;
constexpr uint64_t kQuietBit = uint64_t(1) << 51;
constexpr uint64_t kDefaultNaN = 0xFFF8000000000000ull;  // the "real indefinite"
constexpr uint64_t kLargestFinite = 0x7FEFFFFFFFFFFFFFull;
constexpr uint64_t kOneExponent = uint64_t(1023) << 52;

inline uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}
inline double FromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, 8);
  return x;
}
inline bool IsNaN(uint64_t b) { return (b & ~kSign) > kExponentField; }
inline bool IsInfinite(uint64_t b) { return (b & ~kSign) == kExponentField; }
inline bool IsZero(uint64_t b) { return (b & ~kSign) == 0; }
// Denormals become zeros of their sign.
inline uint64_t Daz(uint64_t b) { return (b & kExponentField) ? b : b & kSign; }
// Of two operands with a NaN among them: the first NaN, made quiet.
inline double NaNOf(uint64_t a, uint64_t b) { return FromBits((IsNaN(a) ? a : b) | kQuietBit); }

// A finite, non-zero, normal operand as m x 2^e with m in [1, 2).
struct Split {
  double m;
  int e;
};
inline Split SplitOf(uint64_t b) {
  return {FromBits((b & kMantissaField) | kOneExponent), int((b >> 52) & 0x7FF) - 1023};
}

// The error of a x b rounded to nearest as p, for a and b in [1, 4).
inline double ProductError(double a, double b, double p) {
  double ca = 134217729.0 * a;
  double ah = ca - (ca - a);
  double al = a - ah;
  double cb = 134217729.0 * b;
  double bh = cb - (cb - b);
  double bl = b - bh;
  return (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// One ulp toward zero, for a positive normal m.
inline double StepDown(double m) { return FromBits(Bits(m) - 1); }

// sign x m x 2^e for m in [1, 2) already cut to 53 bits: beyond the largest
// finite value the largest finite value (the overflow of rounding toward
// zero), below the smallest normal zero.
inline double Compose(uint64_t sign, double m, int e) {
  if (e > 1023) return FromBits(sign | kLargestFinite);
  if (e < -1022) return FromBits(sign);
  return FromBits(sign | uint64_t(e + 1023) << 52 | (Bits(m) & kMantissaField));
}

// a + b for operands that are finite, not NaN and not denormal.
double AddFinite(double a, double b) {
  double s = a + b;
  uint64_t sb = Bits(s);
  if (IsInfinite(sb)) return FromBits((sb & kSign) | kLargestFinite);
  if (IsZero(sb)) return s;  // exact; the sign rules of both modes agree
  // Fast two-sum with the larger magnitude first: s + err is exactly a + b,
  // and nothing in it can overflow once s has not.
  double err = std::fabs(a) >= std::fabs(b) ? b - (s - a) : a - (s - b);
  if (err != 0.0 && (err < 0.0) != (s < 0.0)) sb -= 1;
  // A sum below the normal range is exact, and is flushed.
  if ((sb & kExponentField) == 0) sb &= kSign;
  return FromBits(sb);
}

}  // namespace

double ZeroDenormal(double a) { return FromBits(Daz(Bits(a))); }

double AddLane(double a, double b) {
  uint64_t ab = Daz(Bits(a)), bb = Daz(Bits(b));
  if (IsNaN(ab) || IsNaN(bb)) return NaNOf(ab, bb);
  if (IsInfinite(ab) || IsInfinite(bb)) {
    if (IsInfinite(ab) && IsInfinite(bb) && ab != bb) return FromBits(kDefaultNaN);
    return FromBits(IsInfinite(ab) ? ab : bb);
  }
  return AddFinite(FromBits(ab), FromBits(bb));
}

double SubtractLane(double a, double b) {
  uint64_t ab = Daz(Bits(a)), bb = Daz(Bits(b));
  if (IsNaN(ab) || IsNaN(bb)) return NaNOf(ab, bb);
  return AddLane(FromBits(ab), FromBits(bb ^ kSign));
}

double MultiplyLane(double a, double b) {
  uint64_t ab = Daz(Bits(a)), bb = Daz(Bits(b));
  if (IsNaN(ab) || IsNaN(bb)) return NaNOf(ab, bb);
  uint64_t sign = (ab ^ bb) & kSign;
  if (IsInfinite(ab) || IsInfinite(bb)) {
    if (IsZero(ab) || IsZero(bb)) return FromBits(kDefaultNaN);
    return FromBits(sign | kExponentField);
  }
  if (IsZero(ab) || IsZero(bb)) return FromBits(sign);
  Split x = SplitOf(ab), y = SplitOf(bb);
  double p = x.m * y.m;  // in [1, 4)
  if (ProductError(x.m, y.m, p) < 0.0) p = StepDown(p);
  int e = x.e + y.e;
  if (p >= 2.0) {
    p *= 0.5;
    e += 1;
  }
  return Compose(sign, p, e);
}

double DivideLane(double a, double b) {
  uint64_t ab = Daz(Bits(a)), bb = Daz(Bits(b));
  if (IsNaN(ab) || IsNaN(bb)) return NaNOf(ab, bb);
  uint64_t sign = (ab ^ bb) & kSign;
  if (IsInfinite(ab)) return IsInfinite(bb) ? FromBits(kDefaultNaN) : FromBits(sign | kExponentField);
  if (IsInfinite(bb)) return FromBits(sign);
  if (IsZero(bb)) return IsZero(ab) ? FromBits(kDefaultNaN) : FromBits(sign | kExponentField);
  if (IsZero(ab)) return FromBits(sign);
  Split x = SplitOf(ab), y = SplitOf(bb);
  double q = x.m / y.m;  // in (0.5, 2)
  // The remainder x - q y, exactly in sign: q y = p + err, x - p is exact.
  double p = q * y.m;
  double r = (x.m - p) - ProductError(q, y.m, p);
  if (r < 0.0) q = StepDown(q);
  int e = x.e - y.e;
  if (q < 1.0) {
    q *= 2.0;
    e -= 1;
  }
  return Compose(sign, q, e);
}

double SqrtLane(double a) {
  uint64_t ab = Daz(Bits(a));
  if (IsNaN(ab)) return FromBits(ab | kQuietBit);
  if (IsZero(ab)) return FromBits(ab);  // -0 stays -0
  if (ab & kSign) return FromBits(kDefaultNaN);
  if (IsInfinite(ab)) return a;
  Split x = SplitOf(ab);
  // An even exponent: m in [1, 4), its root in [1, 2).
  if (x.e & 1) {
    x.m *= 2.0;
    x.e -= 1;
  }
  double s = std::sqrt(x.m);
  double p = s * s;
  double r = (x.m - p) - ProductError(s, s, p);
  if (r < 0.0) s = StepDown(s);
  return Compose(0, s, x.e / 2);
}

double MinLane(double a, double b) {
  a = ZeroDenormal(a);
  b = ZeroDenormal(b);
  return a < b ? a : b;
}

double MaxLane(double a, double b) {
  a = ZeroDenormal(a);
  b = ZeroDenormal(b);
  return a > b ? a : b;
}

bool LessLane(double a, double b) { return ZeroDenormal(a) < ZeroDenormal(b); }
bool LessEqualLane(double a, double b) { return ZeroDenormal(a) <= ZeroDenormal(b); }
bool EqualLane(double a, double b) { return ZeroDenormal(a) == ZeroDenormal(b); }

}  // namespace corvanelle::exact
