#pragma once
// The packed format's model, shared by the packer and the unpacker: which
// adaptive probability codes which decision. Both sides must change
// together; the packer checks every result by unpacking it.

#include <cstddef>
#include <cstdint>

namespace corvanelle::pack_model {

// A probability is the chance of a 0 bit in units of 1/4096. After each
// bit it moves 1/32 of the way towards what was seen, so it stays within
// 31 .. 4065 and both bits remain codable.
constexpr int kProbBits = 12;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr int kAdaptShift = 5;
// The coder keeps its range at or above this, shifting out a byte at a time.
constexpr uint32_t kTopValue = 1u << 24;
// Bytes the coder's state takes at the start of the stream.
constexpr int kInitBytes = 5;

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMinRepeat = 2;

// What the previous token was; it chooses the probabilities of the next
// token's kind.
enum State : uint32_t { kAfterLiteral, kAfterMatch, kAfterRepeat, kStateCount };

// A number n >= 1 is coded as its bit count b (b - 1 one bits and a zero,
// each with its own probability) followed by its b - 1 low bits, highest
// first, each with a probability chosen by b and the bit's position.
constexpr uint32_t kMaxNumberBits = 32;
constexpr uint16_t kProbHalf = kProbOne / 2;
template <size_t N>
void SetHalf(uint16_t (&probs)[N]) {
  for (uint16_t& p : probs) p = kProbHalf;
}

struct NumberModel {
  uint16_t count[kMaxNumberBits + 1];
  uint16_t bits[kMaxNumberBits + 1][kMaxNumberBits];

  void Reset() {
    SetHalf(count);
    for (auto& row : bits) SetHalf(row);
  }
};

// Distances have four models, chosen by the match length: 3, 4, 5, 6 or more.
constexpr uint32_t kDistanceModels = 4;
inline uint32_t DistanceModel(uint32_t length) {
  return length - kMinMatch < kDistanceModels - 1 ? length - kMinMatch : kDistanceModels - 1;
}

struct Model {
  uint16_t isMatch[kStateCount];
  uint16_t isRepeat[kStateCount];
  uint16_t literal[256];  // a binary tree over the byte's bits, root at 1
  NumberModel length;     // length - kMinMatch + 1
  NumberModel distance[kDistanceModels];
  NumberModel repeatLength[kStateCount];  // length - kMinRepeat + 1

  // Every probability at one half.
  void Reset() {
    SetHalf(isMatch);
    SetHalf(isRepeat);
    SetHalf(literal);
    length.Reset();
    for (NumberModel& m : distance) m.Reset();
    for (NumberModel& m : repeatLength) m.Reset();
  }
};

}  // namespace corvanelle::pack_model
