// The embedded song as a listener and a mastering engineer would check it:
// the score header and WAV length, the channel layout, the loudness and
// peak figures of one full render, silence only at the end, and every
// channel audible on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "engine/node.h"
#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/song_file.h"
#include "tools/song_meter.h"

namespace corvanelle {
namespace {

Song EmbeddedSong() {
  Song song;
  std::string error;
  EXPECT_TRUE(LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) << error;
  return song;
}

uint32_t TypeAt(const Song& song, uint32_t word) { return song.words[word] & 0x7F; }
uint32_t InputsAt(const Song& song, uint32_t word) { return (song.words[word] >> 8) & 0x7F; }

// The key ranges of the Instruments in each channel's mix, in input order,
// as "lo..hi"; a channel whose mix holds anything but Instruments lists "x".
std::vector<std::vector<std::string>> ChannelKeys(const Song& song) {
  std::vector<std::vector<std::string>> keys(16);
  uint32_t mix = 51;
  for (int c = 0; c < 16; ++c) {
    uint32_t n = InputsAt(song, mix);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t w = song.words[mix + 1 + i];
      if (w >= song.nodeWords || TypeAt(song, w) != kInstrument) {
        keys[c].push_back("x");
        continue;
      }
      uint16_t range = song.words[w + 1 + InputsAt(song, w)];
      keys[c].push_back(std::to_string(range & 0xFF) + ".." + std::to_string(range >> 8));
    }
    mix += 1 + n;
  }
  return keys;
}

TEST(EmbeddedSong, ChannelLayout) {
  Song song = EmbeddedSong();
  std::vector<std::vector<std::string>> keys = ChannelKeys(song);
  std::vector<std::string> drums = keys[0];
  std::sort(drums.begin(), drums.end());
  EXPECT_EQ(drums, (std::vector<std::string>{"48..48", "50..50", "54..54", "58..58"}));
  for (int c = 1; c <= 12; ++c) EXPECT_EQ(keys[c], std::vector<std::string>{"0..127"}) << "channel " << c;
  std::vector<std::string> percussion = keys[13];
  std::sort(percussion.begin(), percussion.end());
  EXPECT_EQ(percussion, (std::vector<std::string>{"47..47", "48..48"}));
  // Channel 14's mix slot: a Sum of eight references to word 0, never reached.
  EXPECT_EQ(keys[14], std::vector<std::string>(8, "x"));
  uint32_t mix14 = 51;
  for (int c = 0; c < 14; ++c) mix14 += 1 + InputsAt(song, mix14);
  EXPECT_EQ(song.words[mix14], 0x8802);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(song.words[mix14 + 1 + i], 0u);
  EXPECT_EQ(keys[15], std::vector<std::string>{"48..48"});
  // Channel 14's gate plays no instrument: its signal is a constant.
  EXPECT_GE(song.words[45 + 1], song.nodeWords);
}

TEST(EmbeddedSong, RendersToTheMasteredSong) {
  Song song = EmbeddedSong();
  EXPECT_EQ(song.tempo, 100.0f);
  EXPECT_EQ(song.framesPerTick, 64u);
  EXPECT_EQ(song.totalFrames, 9927936u);
  EXPECT_EQ(song.totalFrames / song.framesPerTick, 155124u);
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;
  EXPECT_EQ(kWavHeaderBytes + wavFrames * 8, 79599932u);

  std::vector<float> frames = RenderSong(song);
  meter::Report r = meter::Measure(frames.data(), wavFrames, meter::CorvanelleLayout());
  SCOPED_TRACE(meter::FormatReport(r));
  EXPECT_EQ(r.nonFinite, 0u);
  EXPECT_GE(r.integratedLufs, -16.0);
  EXPECT_LE(r.integratedLufs, -12.0);
  EXPECT_LE(r.samplePeak, 1.0);
  EXPECT_LE(r.truePeakDb, -0.5);
  EXPECT_LT(std::fabs(r.dcOffset[0]), 0.001);
  EXPECT_LT(std::fabs(r.dcOffset[1]), 0.001);
  EXPECT_LT(r.longestSilenceSeconds, 2.0);
  // The ending decays to silence before the last frame of the song.
  EXPECT_GE(r.firstSoundSeconds, 0.0);
  EXPECT_LT(r.lastSoundSeconds, song.totalFrames / meter::kSampleRate - 0.5);
  // The breakdown is quieter than the climax.
  double breakdown = 0, climax = 0;
  for (const meter::SectionFigures& s : r.sections) {
    if (s.name == "Breakdown") breakdown = s.figures.lufs;
    if (s.name == "Climax") climax = s.figures.lufs;
  }
  EXPECT_LT(breakdown, climax);

  // Every channel with notes can be heard on its own: rendered alone from
  // the start up to 20 s past its first note, its loudest 400 ms reach
  // -40 LUFS.
  int playing = 0;
  for (int c = 0; c < 16; ++c) {
    uint32_t first = meter::FirstNoteFrame(song, c);
    if (first == UINT32_MAX) continue;
    ++playing;
    Song solo = meter::ShortenedSong(meter::SoloSong(song, c), first + 20 * 44100);
    std::vector<float> alone = RenderSong(solo);
    EXPECT_GT(meter::PeakMomentaryLufs(alone.data(), solo.totalFrames), -40.0) << "channel " << c;
  }
  EXPECT_EQ(playing, 15);  // every channel but the empty 14
}

}  // namespace
}  // namespace corvanelle
