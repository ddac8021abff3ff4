// Unpacking the player's compact song data (see pack.h).

#include <memory>

#include "song/pack.h"
#include "song/pack_model.h"

namespace corvanelle {
namespace {

using namespace pack_model;

class RangeDecoder {
 public:
  RangeDecoder(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {
    // Fills code_ with the first kInitBytes bytes before any bit is decoded.
    for (int i = 0; i < kInitBytes; ++i) code_ = code_ << 8 | NextByte();
  }

  uint32_t Bit(uint16_t& prob) {
    // bound splits the range in proportion to prob out of kProbOne. A code below it decodes as 0.
    uint32_t bound = (range_ >> kProbBits) * prob;
    uint32_t bit = code_ >= bound;
    if (!bit) {
      range_ = bound;
      // The probability moves toward kProbOne after a 0 and toward 0 after a 1, each time by a
      // 2^kAdaptShift-th of the distance.
      prob = uint16_t(prob + ((kProbOne - prob) >> kAdaptShift));
    } else {
      code_ -= bound;
      range_ -= bound;
      prob = uint16_t(prob - (prob >> kAdaptShift));
    }
    // Keeps range at least kTopValue, shifting in one byte at a time.
    while (range_ < kTopValue) {
      range_ <<= 8;
      code_ = code_ << 8 | NextByte();
    }
    return bit;
  }

  // A number coded with `model` (at least 1).
  uint32_t Number(NumberModel& model) {
    // The bit count comes first, in unary, then the bits below an implied leading 1, so the result
    // is at least 1. With bits 3 and following bits 0 and 1, the value becomes 1, then 10, then
    // 101, which is 5.
    uint32_t bits = 1;
    while (Bit(model.count[bits])) {
      if (++bits > kMaxNumberBits) {
        damaged_ = true;
        return 1;
      }
    }
    uint32_t value = 1;
    for (uint32_t k = bits - 1; k-- > 0;) value = value << 1 | Bit(model.bits[bits][k]);
    return value;
  }

  // Whether a number had too many bits or decoding needed bytes after the
  // end: only damaged data does that.
  bool damaged() const { return damaged_; }

 private:
  uint8_t NextByte() {
    // Past the end, it yields zeros and records damage instead of reading further.
    if (at_ == end_) {
      damaged_ = true;
      return 0;
    }
    return *at_++;
  }

  const uint8_t* at_;
  const uint8_t* end_;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  bool damaged_ = false;
};

uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Bitwise CRC-32. The mask 0 - (crc & 1) is all ones exactly when the shifted-out bit was 1.
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

size_t UnpackedSize(const uint8_t* packed, size_t size) {
  if (size < kPackHeaderBytes) return 0;
  // The first header word is the unpacked size.
  return ReadU32(packed);
}

bool Unpack(const uint8_t* packed, size_t size, uint8_t* out, size_t outSize) {
  if (size < kPackHeaderBytes || UnpackedSize(packed, size) != outSize) return false;
  std::unique_ptr<Model> model(new Model);
  model->Reset();
  RangeDecoder decoder(packed + kPackHeaderBytes, packed + size);
  uint32_t state = kAfterLiteral;
  size_t distance = 1;  // of the last match
  size_t done = 0;
  while (done < outSize) {
    if (!decoder.Bit(model->isMatch[state])) {
      uint32_t node = 1;
      while (node < 256) node = node << 1 | decoder.Bit(model->literal[node]);
      out[done++] = uint8_t(node);
      state = kAfterLiteral;
      continue;
    }
    size_t length;
    // A repeat reuses the last distance, starting at 1. A new match reads its length first, then a
    // distance whose model depends on that length.
    if (decoder.Bit(model->isRepeat[state])) {
      length = size_t(decoder.Number(model->repeatLength[state])) + kMinRepeat - 1;
      state = kAfterRepeat;
    } else {
      length = size_t(decoder.Number(model->length)) + kMinMatch - 1;
      distance = decoder.Number(model->distance[DistanceModel(uint32_t(length))]);
      state = kAfterMatch;
    }
    // A copy from before the start or past the end: damaged.
    if (distance > done || length > outSize - done) return false;
    // Copying byte by byte lets a copy overlap its own output: distance 1 with length 4 writes the
    // previous byte four times.
    for (const uint8_t* from = out + done - distance; length-- > 0;) out[done++] = *from++;
  }
  // The output is accepted only when no damage occurred and its CRC equals the second header word.
  return !decoder.damaged() && Crc32(out, outSize) == ReadU32(packed + 4);
}

}  // namespace corvanelle
