#pragma once
// The engine's numeric kernels and stored constants. Signal code never calls a
// mathematics library: these kernels are the only exp2, log2 and sine it has,
// and their exact results are part of the sound.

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

// Approximately 2^x per lane (truncating split into integer and fraction).
StereoPair Exp2Pair(StereoPair x);
// Approximately log2(x) per lane, for positive x; 0 gives -1023.
StereoPair Log2Pair(StereoPair x);
// Approximately sin(x) per lane, x in radians.
StereoPair SinePair(StereoPair x);
// Advances the engine's one random generator; two values in [-1, 1).
StereoPair RandomPair(Engine& engine);
// A note length from the BeatTable chosen by x in 0..1, in frames at `tempo`.
StereoPair BeatFrames(StereoPair x, StereoPair tempo);
// floor() per lane, toward minus infinity whatever the rounding mode.
StereoPair FloorPair(StereoPair x);

// The gain law used throughout: exp2((v - 0.75) x 128 / 6), 0.75 is unity.
inline StereoPair LevelToGain(StereoPair v) {
  return Exp2Pair((v - Pair(0.75)) * Pair(128.0) / Pair(6.0));
}

// v limited to 0..1. The operand order is part of the result: -0.0 and NaN
// pass through unchanged (min and max give their second operand when the
// lanes compare equal or unordered).
inline StereoPair Clamp01(StereoPair v) { return Max(Pair(0.0), Min(Pair(1.0), v)); }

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

// Converts doubles to floats with round to nearest, ties to even and gradual
// underflow, whatever the environment in force.
void StoreFloatsNearest(const double* in, float* out, size_t count);
float DoubleToFloatNearest(double value);

}  // namespace corvanelle
