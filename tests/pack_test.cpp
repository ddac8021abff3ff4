// The packed form of the Windows player's song: whatever is packed unpacks
// to the same bytes, the build's packed song is the embedded song, and
// damaged data is refused without reading or writing out of bounds.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "data/embedded_song.h"
#include "data/packed_song.h"
#include "song/pack.h"

namespace corvanelle {
namespace {

std::vector<uint8_t> Unpacked(const std::vector<uint8_t>& packed, bool* ok) {
  std::vector<uint8_t> out(UnpackedSize(packed.data(), packed.size()));
  *ok = Unpack(packed.data(), packed.size(), out.data(), out.size());
  return out;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

TEST(PackTest, WhatIsPackedUnpacksToTheSameBytes) {
  std::vector<uint8_t> periodic;
  for (int i = 0; i < 30000; ++i) periodic.push_back(uint8_t(i % 7 == 0 ? i / 7 : i % 3));
  std::vector<uint8_t> mixed = RandomBytes(5000, 2);
  mixed.insert(mixed.end(), mixed.begin() + 100, mixed.begin() + 3000);  // one long, far match
  mixed.insert(mixed.end(), 10000, 0x55);                                // a run longer than any one match
  mixed.insert(mixed.end(), mixed.begin() + 40, mixed.begin() + 45);     // short matches, repeats
  mixed.insert(mixed.end(), mixed.begin() + 40, mixed.begin() + 42);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"nothing", {}},
      {"one byte", {0xA5}},
      {"two bytes", {0, 0}},
      {"noise, all literals", RandomBytes(20000, 1)},
      {"a periodic pattern", periodic},
      {"matches of every kind", mixed},
      {"the embedded song", std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packed = Pack(c.data.data(), c.data.size());
    EXPECT_EQ(UnpackedSize(packed.data(), packed.size()), c.data.size());
    bool ok = false;
    EXPECT_EQ(Unpacked(packed, &ok), c.data);
    EXPECT_TRUE(ok);
  }
}

TEST(PackTest, ThePlayersPackedSongIsTheEmbeddedSongInAFractionOfItsSize) {
  std::vector<uint8_t> packed(kPackedSong, kPackedSong + kPackedSongSize);
  bool ok = false;
  EXPECT_EQ(Unpacked(packed, &ok), std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize));
  EXPECT_TRUE(ok);
  EXPECT_LT(kPackedSongSize, kEmbeddedSongSize / 4);
}

TEST(PackTest, DamagedDataIsRefused) {
  std::vector<uint8_t> data = RandomBytes(3000, 3);
  data.insert(data.end(), data.begin(), data.end());
  const std::vector<uint8_t> packed = Pack(data.data(), data.size());
  std::vector<uint8_t> out(data.size());

  // The coder's bytes end exactly where the unpacker stops needing them, so
  // any cut is noticed; so is a size that does not match the header.
  for (size_t cut = 0; cut < packed.size(); cut += cut < 12 || cut + 16 >= packed.size() ? 1 : 97)
    EXPECT_FALSE(Unpack(packed.data(), cut, out.data(), out.size())) << "cut to " << cut << " bytes";
  EXPECT_FALSE(Unpack(packed.data(), packed.size(), out.data(), out.size() - 1));

  // Changed bytes are refused, or still give the original bytes (a change
  // the decoder never looks at); they never give other data, and never
  // touch memory outside the buffers (the sanitizer builds check that).
  std::mt19937 random(4);
  int refused = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> damaged = packed;
    for (int k = 0; k < 3; ++k) damaged[kPackHeaderBytes + random() % (damaged.size() - kPackHeaderBytes)] ^= uint8_t(1 + random() % 255);
    std::vector<uint8_t> exact(data.size());
    if (Unpack(damaged.data(), damaged.size(), exact.data(), exact.size()))
      EXPECT_EQ(exact, data) << "trial " << trial << " unpacked to other data";
    else
      ++refused;
  }
  EXPECT_GT(refused, 250);

  // A check value that does not match the bytes is refused.
  for (size_t at = 4; at < kPackHeaderBytes; ++at) {
    std::vector<uint8_t> damaged = packed;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(Unpack(damaged.data(), damaged.size(), out.data(), out.size())) << "check value byte " << at;
  }
}

TEST(PackTest, Crc32IsTheCommonOne) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(Crc32(digits, 0), 0u);
}

}  // namespace
}  // namespace corvanelle
