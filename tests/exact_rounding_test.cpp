// The exact-rounding arithmetic against the processor itself: every operation
// on a large set of random and edge-case operands, SSE2 under the rendering
// environment (MXCSR 0xFFC0) on one side, the round-to-nearest emulation under
// the default environment on the other; the bits must agree in every lane.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

#include "engine/exact_rounding.h"
#include "engine/stereo_pair.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>

namespace corvanelle {
namespace {

using exact::IVec;
using exact::Vec;

double D(uint64_t bits) { return BitsToDouble(bits); }

// Operands that sit on the edges of the rounding, flushing, overflow and NaN
// rules, and on the edges of the emulation's fast path.
std::vector<double> EdgeOperands() {
  std::vector<double> v = {
      0.0, 1.0, 1.5, 3.0, 0.1, 1.0 + 0x1p-52, 1.0 - 0x1p-53, 2.0 - 0x1p-52, 0x1p-53, 0x1p-54 * 3,
      134217729.0,                      // the splitter
      DBL_MIN, DBL_MIN * (1 + 0x1p-52), DBL_MIN * 2 - 0x1p-1074, DBL_MIN * 1.5, 0x1p-1000, 0x1p-970,
      D(1), D(2), D(0x000FFFFFFFFFFFFF), D(0x0008000000000000), D(0x0000000000012345),  // denormals
      DBL_MAX, DBL_MAX * (1 - 0x1p-52), 0x1p1023, 0x1p1020, 0x1p1020 * (1 - 0x1p-53), 0x1p1000, 0x1p997,
      0x1p996, 0x1p970, 0x1p512, 0x1p-512,
      0x1p480, 0x1p480 * (1 + 0x1p-52), 0x1p-480, 0x1p-480 * (1 - 0x1p-53), 0x1p500, 0x1p-500, 0x1p-537,
      0x1p-1021, 0x1p-1022 * 3, 0x1.fffffffffffffp-1, 0x1.0000000000001p0, 0x1.8000000000001p0,
      // the fast paths' bounds: products 2^-900 .. 2^1000 of operands below
      // 2^120, dividends 2^-922 .. 2^800, divisors 2^-100 .. 2^100, sums below
      // 2^1020; operands whose products fall below them or underflow to zero
      0x1p-900, 0x1p-900 * (1 - 0x1p-53), 0x1p-901, 0x1p-450, 0x1p-451, 0x1p-902, 0x1p-780, 0x1p-781, 0x1p1000,
      0x1p1000 * (1 - 0x1p-53), 0x1p880, 0x1p120, 0x1p119 * 1.5, 0x1p120 * (1 - 0x1p-53), 0x1p-120, 0x1p-922,
      0x1p-922 * (1 - 0x1p-53), 0x1p800, 0x1p800 * (1 - 0x1p-53), 0x1p-100, 0x1p-100 * (1 - 0x1p-53), 0x1p100,
      0x1p100 * (1 + 0x1p-52), 0x1p-822, 0x1p900, 0x1p-955, 0x1p-600, 0x1p-10, 0x1p10, 0x1p-1020, 0x1p-1050,
      INFINITY,
      D(0x7FF8000000000000), D(0x7FF8000000000ABC), D(0x7FF0000000000001), D(0x7FF4000000000123),
      D(0xFFF8000000000000), D(0x7FFFFFFFFFFFFFFF),
  };
  std::vector<double> both;
  for (double x : v) {
    both.push_back(x);
    both.push_back(-x);
  }
  return both;
}

// Bit patterns of every kind: uniform over all doubles (every exponent,
// denormals, NaN), moderate magnitudes (the fast path), values close to
// each other (cancellation, ties, remainders near zero), short mantissas,
// and exponents near the fast paths' bounds, so that sums, products and
// quotients land on both sides of them.
struct OperandSource {
  std::mt19937_64 rng{0xC0A7A11E};
  int kind = 0;

  std::pair<double, double> Next() {
    uint64_t a = rng(), b = rng();
    switch (kind++ % 5) {
      case 0:
        return {D(a), D(b)};
      case 1: {  // exponents within 2^-60 .. 2^60
        auto moderate = [](uint64_t r) { return (r & 0x800FFFFFFFFFFFFFull) | uint64_t(1023 - 60 + (r >> 52) % 121) << 52; };
        return {D(moderate(a)), D(moderate(b))};
      }
      case 2: {  // b a few ulps or a few exponents away from a
        uint64_t near = (a & ~(uint64_t(0x7FF) << 52)) | uint64_t(1 + (a >> 52) % 2046) << 52;
        int64_t delta = int64_t(b % 2048) - 1024;
        uint64_t other = (b >> 20) & 1 ? near + uint64_t(delta) : near + (uint64_t(int64_t(b % 9) - 4) << 52);
        return {D(near), D(other ^ ((b >> 30) & 1) << 63)};
      }
      case 3: {  // short mantissas: exact results and ties; any exponent
        auto shortMantissa = [](uint64_t r) { return r & 0xFFFFF80000000000ull; };
        return {D(shortMantissa(a)), D(shortMantissa(b))};
      }
      default: {  // exponents within a few of a bound (biased; 0 is a denormal)
        static constexpr int kBounds[] = {-1074, -1050, -1022, -1000, -955, -922, -900, -780, -600, -480, -461, -450,
                                          -120, -100, -60, 0, 60, 100, 120, 480, 500, 800, 880, 1000, 1019, 1020, 1023};
        auto nearBound = [](uint64_t r) {
          int e = kBounds[(r >> 52) % std::size(kBounds)] + int((r >> 57) % 7) - 3;
          uint64_t biased = uint64_t(std::clamp(e + 1023, 0, 2046));
          return (r & 0x800FFFFFFFFFFFFFull) | biased << 52;
        };
        return {D(nearBound(a)), D(nearBound(b))};
      }
    }
  }
};

enum Op { kAdd, kSubtract, kMultiply, kDivide, kMin, kMax, kSqrt, kLess, kLessEqual, kEqual, kOpCount };
const char* const kOpNames[kOpCount] = {"add", "subtract", "multiply", "divide", "min", "max", "sqrt", "less", "lessEqual", "equal"};

// The processor's result with the operands in the written order (the asm
// keeps a compiler from swapping the operands of addpd or mulpd, which
// would change which NaN's payload comes through).
__attribute__((noinline)) __m128d Hardware(Op op, __m128d a, __m128d b) {
  __m128d r = a;
  switch (op) {
    case kAdd: asm("addpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kSubtract: asm("subpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kMultiply: asm("mulpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kDivide: asm("divpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kMin: asm("minpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kMax: asm("maxpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kSqrt: asm("sqrtpd %1, %0" : "=x"(r) : "x"(a)); break;
    case kLess: asm("cmpltpd %1, %0" : "+x"(r) : "x"(b)); break;
    case kLessEqual: asm("cmplepd %1, %0" : "+x"(r) : "x"(b)); break;
    case kEqual: asm("cmpeqpd %1, %0" : "+x"(r) : "x"(b)); break;
    default: break;
  }
  return r;
}

__attribute__((noinline)) Vec Emulated(Op op, Vec a, Vec b) {
  switch (op) {
    case kAdd: return exact::Add(a, b);
    case kSubtract: return exact::Subtract(a, b);
    case kMultiply: return exact::Multiply(a, b);
    case kDivide: return exact::Divide(a, b);
    case kMin: return exact::Min(a, b);
    case kMax: return exact::Max(a, b);
    case kSqrt: return exact::Sqrt(a);
    case kLess: return (Vec)exact::Less(a, b);
    case kLessEqual: return (Vec)exact::LessEqual(a, b);
    case kEqual: return (Vec)exact::Equal(a, b);
    default: return a;
  }
}

struct Operands {
  std::vector<double> a, b;  // lane pairs: element 2k is the left lane
};

Operands AllOperands() {
  Operands o;
  std::vector<double> edges = EdgeOperands();
  // Every edge operand against every other, in both lanes, each next to a
  // random operand in the other lane (so that one unusual lane meets an
  // ordinary one).
  OperandSource source;
  for (double x : edges) {
    for (double y : edges) {
      auto [p, q] = source.Next();
      o.a.insert(o.a.end(), {x, p});
      o.b.insert(o.b.end(), {y, q});
      o.a.insert(o.a.end(), {q, y});
      o.b.insert(o.b.end(), {p, x});
    }
  }
  for (int i = 0; i < 400000; ++i) {
    auto [p, q] = source.Next();
    o.a.push_back(p);
    o.b.push_back(q);
  }
  return o;
}

TEST(ExactRoundingTest, EveryOperationGivesTheBitsOfSse2InTheRenderingMode) {
  const Operands operands = AllOperands();
  const size_t pairs = operands.a.size() / 2;
  for (int op = 0; op < kOpCount; ++op) {
    std::vector<uint64_t> hardware(2 * pairs);
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(0xFFC0);
    for (size_t k = 0; k < pairs; ++k) {
      __m128d r = Hardware(Op(op), _mm_loadu_pd(&operands.a[2 * k]), _mm_loadu_pd(&operands.b[2 * k]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&hardware[2 * k]), _mm_castpd_si128(r));
    }
    _mm_setcsr(saved & ~0x3Fu);
    ASSERT_EQ(_mm_getcsr() & 0xFFC0, 0x1F80u) << "the emulation runs under the default environment";
    int failures = 0;
    for (size_t k = 0; k < pairs && failures < 10; ++k) {
      Vec a = {operands.a[2 * k], operands.a[2 * k + 1]}, b = {operands.b[2 * k], operands.b[2 * k + 1]};
      IVec r = (IVec)Emulated(Op(op), a, b);
      for (int lane = 0; lane < 2; ++lane) {
        if (uint64_t(r[lane]) == hardware[2 * k + lane]) continue;
        ++failures;
        ADD_FAILURE() << kOpNames[op] << " lane " << lane << ": " << std::hexfloat << a[lane] << " ("
                      << std::hex << DoubleToBits(a[lane]) << "), " << std::hexfloat << b[lane] << " (" << std::hex
                      << DoubleToBits(b[lane]) << "): SSE2 " << hardware[2 * k + lane] << ", emulated "
                      << uint64_t(r[lane]);
      }
    }
  }
}

}  // namespace
}  // namespace corvanelle

#endif
