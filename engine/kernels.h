#pragma once
// The engine's numeric kernels and stored constants. Signal code never calls a
// mathematics library: these kernels are the only exp2, log2 and sine it has,
// and their exact results are part of the sound.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Stored constants. Several are shortened (single-precision) versions of the
// number they stand for; the engine computes with the stored value.
constexpr double kSineCorrection = 0.22499990463256836;  // 0.225, as stored
constexpr double kOneTwelfth = 0.08333331346511841;      // 1/12, as stored
constexpr double kTinyLevel = 1.0000003385357559e-05;  // 0.00001, as stored
constexpr double kJustBelowOne = 0.997650146484375;  // 32691/32768
constexpr double kFrames128ms = 5644.796875;         // 44100 x 0.128, as stored
constexpr double kPi = 3.1415926535846666;
constexpr double kTwoPi = 6.283185307169333;
constexpr double kHalfPi = 1.5707963267923333;
constexpr double kFourOverPi = 1.273239544723765;
constexpr double kMinusFourOverPiSquared = -0.40528473456652137;
constexpr double kTwoPowMinus31 = 4.656612873077393e-10;

inline StereoPair Pair(double x) { return StereoPair::Both(x); }

// The exp2 polynomial, highest power first, and the log2 polynomial.
constexpr double kExp2Poly[7] = {0.00015465324084118492, 0.001339529154378738, 0.009618039911742926,
                                 0.05550340654008323,    0.24022651101404335,  0.693147200072417,
                                 0.9999999999708962};
constexpr double kLog2Poly[5] = {0.41098153827988426, 0.4021554831706453, 0.5775501462703687,
                                 0.9617878060016665, 2.8853901278343983};

// Approximately 2^x per lane (truncating split into integer and fraction).
inline StereoPair Exp2Pair(StereoPair x);
// Approximately log2(x) per lane, for positive x; 0 gives -1023.
inline StereoPair Log2Pair(StereoPair x);
// Approximately sin(x) per lane, x in radians.
inline StereoPair SinePair(StereoPair x);
// SinePair(x) for 0 <= x < 2 pi, bit for bit: such x need no reduction to one
// period. Lanes outside that range give values that mean nothing.
inline StereoPair SinePairInPeriod(StereoPair x);
// Advances the engine's one random generator; two values in [-1, 1).
StereoPair RandomPair(Engine& engine);
// A note length from the BeatTable chosen by x in 0..1, in frames at `tempo`.
StereoPair BeatFrames(StereoPair x, StereoPair tempo);
// floor() per lane, toward minus infinity whatever the rounding mode.
inline StereoPair FloorPair(StereoPair x);
// The same for any value, one lane at a time.
StereoPair FloorLanes(StereoPair x);

// The kernels the oscillators and filters call per frame are inline, so that
// they cost no call and schedule with their callers' work.
inline StereoPair FloorPair(StereoPair x) {
#if CORVANELLE_SSE2
  // Both lanes well inside the 32-bit range (the usual case): truncate, then
  // step down where truncation went up. Whole values come back unchanged, so
  // -0.0 keeps its sign. The steps are exact in any rounding mode.
  if (MaskBits(Less(Abs(x), Pair<BitsOf(2147483647.0)>())) == 3) {
    StereoPair t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(x.v));
    StereoPair down = t - And(Greater(t, x), Pair<BitsOf(1.0)>());
    return Select(Equal(t, x), x, down);
  }
#endif
  return FloorLanes(x);
}

inline StereoPair Log2Pair(StereoPair x) {
  constexpr uint64_t kMantissa = (uint64_t(1) << 52) - 1;
  constexpr uint64_t kOneExponent = uint64_t(1023) << 52;
#if CORVANELLE_SSE2
  // The exponent field (with the sign bit above it), k = bits >> 52, becomes
  // a double as (2^52 + k) - (2^52 + 1023): both are whole numbers below
  // 2^53, so the difference k - 1023 is exact in any rounding mode.
  const __m128i bits = _mm_castpd_si128(x.v);
  const __m128i biased = _mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000));
  const StereoPair e = StereoPair(_mm_castsi128_pd(biased)) - Pair<BitsOf(4503599627371519.0)>();  // 2^52 + 1023
  const StereoPair m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(int64_t(kMantissa))),
                                                     _mm_set1_epi64x(int64_t(kOneExponent))));
#else
  const uint64_t bl = x.LeftBits(), br = x.RightBits();
  const StereoPair e = StereoPair::Lanes(double(int64_t(bl >> 52) - 1023), double(int64_t(br >> 52) - 1023));
  const StereoPair m = StereoPair::FromBits((bl & kMantissa) | kOneExponent, (br & kMantissa) | kOneExponent);
#endif
  const StereoPair one = Pair<BitsOf(1.0)>();
  const StereoPair s = (m - one) / (m + one);
  const StereoPair z = s * s;
  StereoPair p = Pair<BitsOf(kLog2Poly[0])>() * z + Pair<BitsOf(kLog2Poly[1])>();
  p = p * z + Pair<BitsOf(kLog2Poly[2])>();
  p = p * z + Pair<BitsOf(kLog2Poly[3])>();
  p = p * z + Pair<BitsOf(kLog2Poly[4])>();
  return p * s + e;
}

inline StereoPair Exp2Pair(StereoPair x) {
  Int32Pair i = TruncateToInt32(x);
  StereoPair f = x - FromInt32(i);
  StereoPair p = Pair<BitsOf(kExp2Poly[0])>() * f + Pair<BitsOf(kExp2Poly[1])>();
  p = p * f + Pair<BitsOf(kExp2Poly[2])>();
  p = p * f + Pair<BitsOf(kExp2Poly[3])>();
  p = p * f + Pair<BitsOf(kExp2Poly[4])>();
  p = p * f + Pair<BitsOf(kExp2Poly[5])>();
  p = p * f + Pair<BitsOf(kExp2Poly[6])>();
  // 2^i from the exponent field: 32-bit add of the bias, 32-bit shift.
  uint32_t hiL = (uint32_t(i.left) + 1023u) << 20;
  uint32_t hiR = (uint32_t(i.right) + 1023u) << 20;
  StereoPair scale = StereoPair::FromBits(uint64_t(hiL) << 32, uint64_t(hiR) << 32);
  return p * scale;
}

namespace detail {
// The sine of y once y is reduced to (-pi, pi]: a parabola with one correction.
inline StereoPair SineParabola(StereoPair y) {
  StereoPair p = Abs(y) * (y * Pair<BitsOf(kMinusFourOverPiSquared)>()) + y * Pair<BitsOf(kFourOverPi)>();
  return (Abs(p) * p - p) * Pair<BitsOf(kSineCorrection)>() + p;
}
}  // namespace detail

inline StereoPair SinePair(StereoPair x) {
  StereoPair twoPi = Pair<BitsOf(kTwoPi)>();
  StereoPair y = x - FloorPair(x / twoPi) * twoPi;
  y = Select(Greater(y, Pair<BitsOf(kPi)>()), y - twoPi, y);
  return detail::SineParabola(y);
}

// For 0 <= x < 2 pi the quotient x / 2 pi, rounded toward zero, is below 1,
// its floor is 0 and x - 0 x 2 pi is x itself (a denormal x gives +0 both
// ways): the reduction is the identity and can be left out.
inline StereoPair SinePairInPeriod(StereoPair x) {
  StereoPair y = Select(Greater(x, Pair<BitsOf(kPi)>()), x - Pair<BitsOf(kTwoPi)>(), x);
  return detail::SineParabola(y);
}

// A hint that the memory at `address` is read soon; changes no value.
inline void Prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// The gain law used throughout: exp2((v - 0.75) x 128 / 6), 0.75 is unity.
inline StereoPair LevelToGain(StereoPair v) {
  return Exp2Pair((v - Pair<BitsOf(0.75)>()) * Pair<BitsOf(128.0)>() / Pair<BitsOf(6.0)>());
}

// v limited to 0..1. The operand order is part of the result: -0.0 and NaN
// pass through unchanged (min and max give their second operand when the
// lanes compare equal or unordered).
inline StereoPair Clamp01(StereoPair v) { return Max(Pair(0.0), Min(Pair<BitsOf(1.0)>(), v)); }

// The floating-point environment of rendering: round toward zero, flush to
// zero, denormals are zero, every exception masked (MXCSR 0xFFC0). The
// constructor saves the current environment, the destructor restores it with
// its sticky exception flags cleared.
class RenderFpEnvironment {
 public:
  RenderFpEnvironment();
  ~RenderFpEnvironment();
  RenderFpEnvironment(const RenderFpEnvironment&) = delete;
  RenderFpEnvironment& operator=(const RenderFpEnvironment&) = delete;

 private:
  unsigned saved_;
};

// Converts a double to a float with round to nearest, ties to even and
// gradual underflow, whatever the environment in force.
float DoubleToFloatNearest(double value);
// The same for `count` pairs, left lane then right, into out[0 .. 2 count):
// the bits of DoubleToFloatNearest, from the processor's conversion under a
// mode switched for the call where the build has SSE2.
void StorePairsNearest(const StereoPair* pairs, size_t count, float* out);

}  // namespace corvanelle
