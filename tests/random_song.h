#pragma once
// Random songs for comparing renders. The same seed gives the same song on
// every machine and build.

#include <cstdint>
#include <random>
#include <vector>

#include "song/song_builder.h"

namespace corvanelle::test {

class RandomSongGenerator {
 public:
  explicit RandomSongGenerator(uint32_t seed) : rng_(seed) {}

  // A song `frames` long that reaches every node type with ordinary and
  // extreme values (huge and tiny constants, overflow, cancellation,
  // feedback loops, all parameter bits): one to four channels of random
  // voices through one shared effect. For comparing two builds.
  std::vector<uint8_t> ExtremeValues(uint32_t frames);

  // A short song (a few thousand frames, now and then fewer than a few
  // blocks, small ticks) of musical values with several channels of
  // Instruments (voice limits small enough to steal, legato glides,
  // velocities, overlapping notes and chords, channels that start late or
  // never), controllers with events (those from 112 up play notes),
  // feedback loops, and a master section after the channel gates: sends,
  // reverbs, delays, equalisers, compressors keyed by a gate or a channel's
  // mix, and the small mixing nodes. Mixed in are the shapes that tie the
  // master section to the channels: a shared node read by the master
  // section and by a voice, master nodes that read random, controller or
  // voice values or follow a voice's pitch, gates read several times a
  // frame, feedback from the master section into a channel, random draws in
  // the channels. One song in six lasts about 9,000 frames, in which one
  // channel's gate, read 32 times a frame, falls asleep and is woken again.
  std::vector<uint8_t> ChannelsAndMaster();

 private:
  int Pick(int n) { return n > 0 ? int(rng_() % uint32_t(n)) : 0; }
  bool OneIn(int n) { return Pick(n) == 0; }

  Ref Constant(SongBuilder& b);
  std::vector<uint16_t> Params(uint32_t type);
  Ref Input(SongBuilder& b, const std::vector<Ref>& pool);
  Ref SharedNode(SongBuilder& b);
  Ref Voice(SongBuilder& b);

  // ChannelsAndMaster's parts.
  Ref Level(SongBuilder& b);
  Ref Control(SongBuilder& b);
  Ref Send(SongBuilder& b);
  Ref Stage(SongBuilder& b, Ref signal);
  void Master(SongBuilder& b, int sleeper);
  void Channel(SongBuilder& b, int channel, bool sleeper, uint32_t ticks);
  Ref PlainVoice(SongBuilder& b);

  std::mt19937 rng_;
  bool extremes_ = true;
  std::vector<Ref> shared_;
  // ChannelsAndMaster: the channels, the controllers its ControllerInputs
  // read (channel × 128 + controller), the master section's nodes.
  std::vector<int> channels_;
  std::vector<uint16_t> controllers_;
  std::vector<Ref> master_;
  uint32_t framesPerTick_ = 64;
};

}  // namespace corvanelle::test
