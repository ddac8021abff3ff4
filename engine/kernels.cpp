// Pair kernels: exp2, log2, sine, the random generator and tempo lengths.

#include "engine/kernels.h"
#include "song/format.h"

#include <cmath>

#if CORVANELLE_SSE2
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace corvanelle {
namespace {

// Note lengths in beats, as single-precision values.
constexpr float kBeatTable[33] = {
    0.03125f, 1.0f / 24, 0.046875f, 0.0625f, 1.0f / 12, 0.09375f, 0.125f, 1.0f / 6, 0.1875f,
    0.25f,    1.0f / 3,  0.375f,    0.5f,    2.0f / 3,  0.75f,    1.0f,   4.0f / 3, 1.5f,
    2.0f,     8.0f / 3,  3.0f,      4.0f,    6.0f,      1.5f,     2.5f,   3.5f,     4.5f,
    5.5f,     6.5f,      7.5f,      3.0f,    5.0f,      7.0f};

double FloorLane(double x) {
  // Values of 2^52 and more (and NaN, infinities) are already whole.
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  double t = double(int64_t(x));
#if CORVANELLE_EXACT_ROUNDING
  // Compared as the rendering mode compares: a denormal is a whole zero and
  // comes back unchanged, as it does from the SSE2 steps.
  if (exact::EqualLane(t, x)) return x;
#else
  if (t == x) return x;  // keeps -0.0
#endif
  return t > x ? t - 1.0 : t;
}

}  // namespace

StereoPair FloorLanes(StereoPair x) { return StereoPair::Lanes(FloorLane(x.Left()), FloorLane(x.Right())); }

StereoPair RandomPair(Engine& engine) {
  uint64_t* s = engine.randomState;
  for (int lane = 0; lane < 2; ++lane) {
    int64_t low = int32_t(uint32_t(s[lane]));
    s[lane] = uint64_t(low * 16007);
  }
  // The left output comes from the second state lane.
  double left = double(int32_t(uint32_t(s[1]))) * kTwoPowMinus31;
  double right = double(int32_t(uint32_t(s[0]))) * kTwoPowMinus31;
  return StereoPair::Lanes(left, right);
}

StereoPair BeatFrames(StereoPair x, StereoPair tempo) {
  StereoPair c = Clamp01(x);
  Int32Pair i = TruncateToInt32(c * Pair<BitsOf(32.0)>());
  // A NaN input gives an index outside the table; it reads the first entry.
  auto beats = [](int32_t index) {
    return double(kBeatTable[uint32_t(index) <= 32u ? index : 0]);
  };
  StereoPair b = StereoPair::Lanes(beats(i.left), beats(i.right));
  return b * Pair<BitsOf(60.0)>() * Pair<BitsOf(kFrameRate)>() / tempo;
}

#if CORVANELLE_SSE2
RenderFpEnvironment::RenderFpEnvironment() : saved_(_mm_getcsr()) { _mm_setcsr(0xFFC0); }
RenderFpEnvironment::~RenderFpEnvironment() { _mm_setcsr(saved_ & ~0x3Fu); }

#elif CORVANELLE_EXACT_ROUNDING
// The arithmetic rounds toward zero by itself; it needs the environment
// every thread starts with (round to nearest, denormals kept).
RenderFpEnvironment::RenderFpEnvironment() : saved_(0) {}
RenderFpEnvironment::~RenderFpEnvironment() {}

#else
RenderFpEnvironment::RenderFpEnvironment() : saved_(unsigned(std::fegetround())) { std::fesetround(FE_TOWARDZERO); }
RenderFpEnvironment::~RenderFpEnvironment() {
  std::fesetround(int(saved_));
  std::feclearexcept(FE_ALL_EXCEPT);
}
StereoPair Sqrt(StereoPair a) { return StereoPair::Lanes(std::sqrt(a.l), std::sqrt(a.r)); }
#endif


// Done on the bits, so that neither the environment in force nor the compiler's
// scheduling around a mode switch can change a sample.
float DoubleToFloatNearest(double value) {
  uint64_t b = DoubleToBits(value);
  uint32_t sign = uint32_t(b >> 63) << 31;
  int exponent = int((b >> 52) & 0x7FF);
  uint64_t mantissa = b & ((uint64_t(1) << 52) - 1);
  uint32_t out;
  if (exponent == 0x7FF) {
    out = mantissa ? sign | 0x7FC00000u | uint32_t(mantissa >> 29) : sign | 0x7F800000u;
  } else if (exponent == 0) {
    out = sign;  // double denormals are far below the smallest float denormal
  } else {
    int e = exponent - 1023;
    uint64_t m = mantissa | (uint64_t(1) << 52);
    if (e > 127) {
      out = sign | 0x7F800000u;
    } else {
      // Normal results keep 24 bits; below 2^-126 the float has fewer.
      int shift = e >= -126 ? 29 : 29 + (-126 - e);
      if (shift > 53) {
        out = sign;
      } else {
        uint64_t q = m >> shift;
        uint64_t rest = m & ((uint64_t(1) << shift) - 1);
        uint64_t half = uint64_t(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1))) ++q;
        uint32_t biased = e >= -126 ? uint32_t(e + 127) : 0;
        // q holds the implicit bit for normal results; adding lets a carry
        // move into the exponent (up to infinity) as it should.
        uint32_t bits = e >= -126 ? (biased << 23) + uint32_t(q - (uint64_t(1) << 23)) : uint32_t(q);
        out = sign | bits;
      }
    }
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

#if CORVANELLE_SSE2 && (defined(__GNUC__) || defined(__clang__))
// Under MXCSR 0x1F80 (round to nearest, denormals kept, every exception
// masked) the processor's conversion gives those bits. Both mode switches are
// asm statements that may read and write any memory: every load of `pairs`
// and store to `out`, and the conversions between them, stay between the
// switches; and no code of the caller's can move in, as the call is not
// inlined.
[[gnu::noinline]] void StorePairsNearest(const StereoPair* pairs, size_t count, float* out) {
  unsigned saved;
  const unsigned nearest = 0x1F80;
  asm volatile("stmxcsr %0\n\tldmxcsr %1" : "=m"(saved) : "m"(nearest) : "memory");
  for (size_t i = 0; i < count; ++i) _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i), _mm_cvtpd_ps(pairs[i].v));
  asm volatile("ldmxcsr %0" : : "m"(saved) : "memory");
}
#else
void StorePairsNearest(const StereoPair* pairs, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = DoubleToFloatNearest(pairs[i].Left());
    out[2 * i + 1] = DoubleToFloatNearest(pairs[i].Right());
  }
}
#endif

}  // namespace corvanelle
