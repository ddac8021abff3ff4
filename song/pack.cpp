// Packing data into the player's compact form (see pack.h): hash-chain
// match finding with one step of lazy evaluation, then every decision coded
// with the shared model.

#include <memory>

#include "song/pack.h"
#include "song/pack_model.h"

namespace corvanelle {
namespace {

using namespace pack_model;

class RangeEncoder {
 public:
  explicit RangeEncoder(std::vector<uint8_t>* out) : out_(out) {}

  void Bit(uint16_t& prob, uint32_t bit) {
    uint32_t bound = (range_ >> kProbBits) * prob;
    if (!bit) {
      range_ = bound;
      prob = uint16_t(prob + ((kProbOne - prob) >> kAdaptShift));
    } else {
      low_ += bound;
      range_ -= bound;
      prob = uint16_t(prob - (prob >> kAdaptShift));
    }
    while (range_ < kTopValue) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  // `value` >= 1.
  void Number(NumberModel& model, uint32_t value) {
    uint32_t bits = 0;
    for (uint32_t v = value; v; v >>= 1) ++bits;
    for (uint32_t k = 1; k < bits; ++k) Bit(model.count[k], 1);
    Bit(model.count[bits], 0);
    for (uint32_t k = bits - 1; k-- > 0;) Bit(model.bits[bits][k], (value >> k) & 1);
  }

  void Flush() {
    for (int i = 0; i < kInitBytes; ++i) ShiftLow();
  }

 private:
  // Emits the top byte of `low_`. A byte that may still receive a carry is
  // held back (with any 0xFF bytes after it) until the carry is known.
  void ShiftLow() {
    if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t carry = uint8_t(low_ >> 32);
      uint8_t held = cache_;
      do {
        out_->push_back(uint8_t(held + carry));
        held = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = uint8_t(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFF) << 8;
  }

  std::vector<uint8_t>* out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cacheSize_ = 1;
};

// Earlier positions with the same three bytes, newest first.
class MatchFinder {
 public:
  struct Match {
    uint32_t length = 0, distance = 0;
  };

  MatchFinder(const uint8_t* data, size_t size) : data_(data), size_(size), previous_(size, kNone) {}

  // The longest match at `at` among the earlier positions inserted.
  Match Longest(size_t at) const {
    Match best;
    if (at + kMinMatch > size_) return best;
    uint32_t steps = 0;
    for (size_t from = head_[Hash(at)]; from != kNone && steps < kMaxSteps; from = previous_[from], ++steps) {
      uint32_t length = Common(from, at);
      if (length > best.length) {
        best.length = length;
        best.distance = uint32_t(at - from);
      }
    }
    return best;
  }

  // The number of equal bytes at `from` and `at` (from < at).
  uint32_t Common(size_t from, size_t at) const {
    uint32_t length = 0;
    while (at + length < size_ && length < kMaxLength && data_[from + length] == data_[at + length]) ++length;
    return length;
  }

  void Insert(size_t at) {
    if (at + kMinMatch > size_) return;
    size_t& head = head_[Hash(at)];
    previous_[at] = head;
    head = at;
  }

 private:
  static constexpr size_t kNone = ~size_t(0);
  static constexpr int kHashBits = 16;
  static constexpr uint32_t kMaxSteps = 4096;
  static constexpr uint32_t kMaxLength = 4096;

  size_t Hash(size_t at) const {
    uint32_t x = uint32_t(data_[at]) | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16;
    return (x * 2654435761u) >> (32 - kHashBits);
  }

  const uint8_t* data_;
  size_t size_;
  std::vector<size_t> head_ = std::vector<size_t>(size_t(1) << kHashBits, kNone);
  std::vector<size_t> previous_;
};

}  // namespace

std::vector<uint8_t> Pack(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(kPackHeaderBytes);
  uint32_t crc = Crc32(data, size);
  for (size_t i = 0; i < 4; ++i) {
    out[i] = uint8_t(size >> (8 * i));
    out[4 + i] = uint8_t(crc >> (8 * i));
  }
  auto model = std::make_unique<Model>();
  model->Reset();
  RangeEncoder encoder(&out);
  MatchFinder finder(data, size);
  uint32_t state = kAfterLiteral;
  size_t distance = 1;  // of the last match
  for (size_t at = 0; at < size;) {
    uint32_t repeatLength = distance <= at ? finder.Common(at - distance, at) : 0;
    MatchFinder::Match match = finder.Longest(at);
    finder.Insert(at);
    // A literal now when the next position has a clearly longer match.
    if (match.length >= kMinMatch && finder.Longest(at + 1).length > match.length + 1) match.length = 0;

    uint32_t length = 0;
    if (repeatLength >= kMinRepeat && repeatLength + 1 >= match.length) {
      encoder.Bit(model->isMatch[state], 1);
      encoder.Bit(model->isRepeat[state], 1);
      encoder.Number(model->repeatLength[state], repeatLength - kMinRepeat + 1);
      length = repeatLength;
      state = kAfterRepeat;
    } else if (match.length >= kMinMatch) {
      encoder.Bit(model->isMatch[state], 1);
      encoder.Bit(model->isRepeat[state], 0);
      encoder.Number(model->length, match.length - kMinMatch + 1);
      encoder.Number(model->distance[DistanceModel(match.length)], match.distance);
      length = match.length;
      distance = match.distance;
      state = kAfterMatch;
    } else {
      encoder.Bit(model->isMatch[state], 0);
      for (uint32_t node = 1, k = 8; k-- > 0;) {
        uint32_t bit = (data[at] >> k) & 1;
        encoder.Bit(model->literal[node], bit);
        node = node << 1 | bit;
      }
      length = 1;
      state = kAfterLiteral;
    }
    for (size_t k = 1; k < length; ++k) finder.Insert(at + k);
    at += length;
  }
  encoder.Flush();
  return out;
}

}  // namespace corvanelle
