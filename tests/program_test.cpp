// Songs and voices run as recorded programs render the same bytes as songs
// and voices whose roots are evaluated, and a program leaves to their own
// routines the nodes it cannot know to be computed.

#include <gtest/gtest.h>

#include <vector>

#include "engine/instrument.h"
#include "engine/routing.h"
#include "engine/program.h"
#include "song/render.h"
#include "song/song_builder.h"
#include "tests/random_song.h"
#include "tests/test_support.h"

namespace corvanelle::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kSeeds = 16;
#else
constexpr uint32_t kSeeds = 400;
#endif

std::vector<float> RenderWith(const Song& song, bool programs, uint32_t frames) {
  SongEngine engine(song, 1);
  engine.engine().programs = programs;
  std::vector<float> out(size_t(frames) * 2);
  engine.Render(out.data(), frames);
  return out;
}

void ExpectSameWithAndWithoutPrograms(const std::vector<uint8_t>& bytes, uint32_t seed) {
  Song song;
  std::string error;
  ASSERT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << "seed " << seed << ": " << error;
  const uint32_t frames = uint32_t(song.RenderedFrames());
  long frame = FirstDifference(RenderWith(song, true, frames), RenderWith(song, false, frames));
  EXPECT_EQ(frame, -1) << "seed " << seed << ": frame " << frame << " of " << frames << " differs";
}

void ExpectSameWithAndWithoutPrograms(const Song& song) {
  const uint32_t frames = uint32_t(song.RenderedFrames());
  EXPECT_EQ(FirstDifference(RenderWith(song, true, frames), RenderWith(song, false, frames)), -1);
}

// A per-voice envelope started and ended by the voice's own trigger and gate.
Ref VoiceEnvelope(SongBuilder& b) {
  return b.Node(kEnvelope, {b.Zero(), b.Zero(), b.Const(0.05), b.Const(0.1), b.Const(0.5), b.Const(0.1), b.Const(1.0)},
                {0x30}, false);
}

// A per-voice oscillator that follows the voice's key.
Ref KeyedOscillator(SongBuilder& b) {
  return b.Node(kUnisonOscillator, {b.Zero(), b.Zero(), b.Zero(), b.Const(0.5), b.Zero(), b.Const(0.5)}, {0x0800},
                false);
}

TEST(Program, RandomSongsRenderTheSameAsFromTheirRoots) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    RandomSongGenerator generator(seed);
    ExpectSameWithAndWithoutPrograms(generator.ChannelsAndMaster(), seed);
  }
  for (uint32_t seed = 1; seed <= kSeeds / 4; ++seed) {
    RandomSongGenerator generator(1000 + seed);
    ExpectSameWithAndWithoutPrograms(generator.ExtremeValues(3000), 1000 + seed);
  }
}

// A voice with a noise behind a ChannelGate of its own, which never wakes,
// and a RandomHold that evaluates the envelope while it holds zero. The
// hidden noise must never run (it would draw the other noise's numbers), and
// the envelope keeps its own routine, called wherever the recursion calls
// it, so that it is computed once a frame, by whichever comes first.
TEST(Program, NodesARoutineMayEvaluateKeepTheirRoutines) {
  SongBuilder b;
  Ref env = VoiceEnvelope(b);
  Ref hidden = b.Node(kNoise, {b.Zero(), b.Const(1.0)}, {}, false);
  Ref gate = b.Node(kChannelGate, {hidden, b.Const(1.0)}, {}, false);
  Ref hold = b.Node(kRandomHold, {env}, {}, false);
  Ref osc = KeyedOscillator(b);
  Ref heard = b.Node(kNoise, {b.Zero(), b.Const(0.25)}, {}, false);
  Ref signal = b.Node(kSum, {heard, osc, gate, hold}, {}, false);
  Ref inst = b.Instrument(0, b.Node(kVoiceOutput, {signal, env, env}, {}, false));
  b.NoteOn(0, 0, 60, 100);
  b.NoteOff(0, 20, 60);
  const Song song = b.Build(64 * 60);

  ExpectSameWithAndWithoutPrograms(song);

  SongEngine engine(song, 1);
  std::vector<float> out(2 * 64);
  engine.Render(out.data(), 64);
  Engine& e = engine.engine();
  std::vector<Node*> roots = VoiceRoots(e.nodeTable[b.WordOf(inst)]);
  ASSERT_EQ(roots.size(), 1u);
  EngineScope scope(e);
  VoiceRecord voice{};
  voice.root = roots[0];
  BuildVoiceProgram(voice);
  struct Expected {
    uint32_t type;
    bool ownRoutine;
  };
  // Sum reads its inputs from the last to the first.
  const Expected expected[] = {{kRandomHold, true}, {kChannelGate, true}, {kUnisonOscillator, false},
                               {kNoise, false},     {kSum, false},         {kEnvelope, true},
                               {kEnvelope, true},   {kVoiceOutput, false}};
  ASSERT_EQ(voice.programEnd - voice.program, std::ssize(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ProgramStep& step = voice.program[i];
    EXPECT_EQ(step.node->type, expected[i].type) << "step " << i;
    EXPECT_EQ(step.routine, expected[i].ownRoutine ? step.node->process : StepRoutineOf(step.node))
        << "step " << i;
  }
  FreeVoiceProgram(voice);
}

// A shared node that only a voice links to comes to be when the first voice
// starts, and evaluates the noise the master reads as well: the noise keeps
// its routine, or it would draw twice a frame.
TEST(Program, WhatSharedNodesCreatedByVoicesReadKeepsItsRoutine) {
  SongBuilder b;
  Ref noise = b.Node(kNoise, {b.Zero(), b.Const(0.5)});
  Ref scaled = b.Node(kMultiply, {noise, b.Const(0.25)});
  Ref env = VoiceEnvelope(b);
  Ref osc = KeyedOscillator(b);
  b.Instrument(0, b.Node(kVoiceOutput, {b.Node(kSum, {osc, scaled}, {}, false), env, env}, {}, false));
  b.SetRoot(kAdd, b.Gate(0), noise);
  b.NoteOn(0, 2, 60, 100);
  b.NoteOff(0, 20, 60);
  const Song song = b.Build(64 * 40);
  ExpectSameWithAndWithoutPrograms(song);
}

}  // namespace
}  // namespace corvanelle::test
