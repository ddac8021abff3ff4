// Checking song files from outside: every corruption gets one clear message
// that says what is wrong and where.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "data/embedded_song.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

// Base song for the file tests: one Instrument on channel 1 whose voice outputs 0.5 while gated, a
// note held from tick 0 to tick 5 and controller 7 at tick 2, so the score has note-on, note-off
// and controller events for corruptions to land in.
SongBuilder ValidBuilder() {
  SongBuilder b;
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  Ref voice = b.Node(kVoiceOutput, {b.Const(0.5), b.Const(1.0), gate}, {}, false);
  b.Instrument(1, voice);
  b.NoteOn(1, 0, 60, 100);
  b.NoteOff(1, 5, 60);
  b.Controller(1, 2, 7, 64);
  return b;
}

// Header offsets as the cases below use them: 0 nodeWords, 4 monoEnd, 8 totalWords, 12 to 15
// reserved; the pool of 2-byte words starts at byte 16.
uint32_t U32(const std::vector<uint8_t>& f, size_t at) { return ReadU32(&f[at]); }
// Writes v little-endian: byte at+i gets bits 8i to 8i+7 of v.
void PutU32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}
void PutWord(std::vector<uint8_t>& f, uint32_t word, uint16_t v) { std::memcpy(&f[16 + 2 * word], &v, 2); }
// The score header follows the pool, whose word count is totalWords at byte 8; in it, offset 0 is
// the tempo's float bits, 4 totalFrames, 8 framesPerTick, 12 the coded stream length, and the
// coded stream starts at 16.
size_t ScoreAt(const std::vector<uint8_t>& f) { return 16 + 2 * size_t(U32(f, 8)); }
// Changes decoded byte i of the track stream, keeping every other decoded byte.
void SetStreamByte(std::vector<uint8_t>& f, size_t i, uint8_t decoded) {
  size_t at = ScoreAt(f) + 16;
  std::vector<uint8_t> d = DecodeTrackStream(&f[at], U32(f, ScoreAt(f) + 12));
  // uint8_t arithmetic wraps, so any target byte is reachable: decoded 0x10 and target 0x40 give
  // delta 0x30.
  uint8_t delta = uint8_t(decoded - d[i]);
  // The compensation here and on the next line keeps every other decoded byte when each decoded
  // byte is a running sum of raw bytes: adding delta at i shifts decoded i onward, and subtracting
  // it at i+1 cancels the shift from i+1 on.
  f[at + i] = uint8_t(f[at + i] + delta);
  if (i + 1 < d.size()) f[at + i + 1] = uint8_t(f[at + i + 1] - delta);
}

// Beyond loading, SongBytes must reproduce the file exactly, and the embedded song must pass the
// same checks.
TEST(SongFileTest, AValidSongLoads) {
  std::vector<uint8_t> bytes = ValidBuilder().Bytes(6400);
  Song song;
  std::string error;
  ASSERT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << error;
  EXPECT_EQ(song.totalFrames, 6400u);
  EXPECT_EQ(song.framesPerTick, 64u);
  EXPECT_EQ(song.tempo, 100.0f);
  EXPECT_EQ(SongBytes(song), bytes);
  ASSERT_TRUE(LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) << error;
}

TEST(SongFileTest, CorruptionsAreReportedWithTheirPlace) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* message;
  } cases[] = {
      {"truncated header", [](auto& f) { f.resize(10); }, "byte 0: the file is 10 bytes long, shorter than the 16-byte patch header"},
      {"reserved bytes", [](auto& f) { f[13] = 1; }, "byte 12: the patch header's reserved bytes are not zero"},
      {"regions out of order", [](auto& f) { PutU32(f, 0, U32(f, 4) + 2); }, "must satisfy 0 <= nodeWords <= monoEnd <= totalWords <= 65536"},
      {"too many words", [](auto& f) { PutU32(f, 8, 70000); }, "totalWords 70000 must satisfy"},
      {"half a mono constant", [](auto& f) { PutU32(f, 0, U32(f, 0) + 1); }, "are not whole 2-word constants"},
      {"file too long", [](auto& f) { f.push_back(0); }, "but the score's codedBytes"},
      {"file cut in the pool", [](auto& f) { f.resize(40); }, "before the score header"},
      {"zero framesPerTick", [](auto& f) { PutU32(f, ScoreAt(f) + 8, 0); }, "framesPerTick is 0; it must be at least 1"},
      {"tempo NaN", [](auto& f) { PutU32(f, ScoreAt(f), 0x7FC00000); }, "is not a positive number of beats per minute"},
      {"totalFrames too large", [](auto& f) { PutU32(f, ScoreAt(f) + 4, 0x80000000u); }, "totalFrames 2147483648 is too large"},
      {"end marker", [](auto& f) { f.back() = 0; }, "the end marker after the track stream is 0x00FFFFFF"},
      {"unknown node type", [](auto& f) { PutWord(f, 0, 0x820A); }, "word 0: node type 10 does not exist (header 0x820A)"},
      {"root without two inputs", [](auto& f) { PutWord(f, 0, 0x8111); }, "word 0: the root must be a shared node with two inputs"},
      {"gate of the wrong type", [](auto& f) { PutWord(f, 6, 0x8202); }, "word 6: the ChannelGate of channel 1 must be a shared node of type 1"},
      {"reference outside the pool", [](auto& f) { PutWord(f, 2, 0xFFF0); }, "word 0: Add input 1 refers to word 65520, outside the pool"},
      {"reference into a constant", [](auto& f) { PutWord(f, 2, uint16_t(U32(f, 0) + 1)); }, "which is inside a constant"},
      {"track past the stream", [](auto& f) { SetStreamByte(f, 1, 0x40); }, "(stream offset 0): track 0 (16385 events) runs past the end of the track stream"},
      {"end marker inside the stream", [](auto& f) { for (int i = 0; i < 4; ++i) SetStreamByte(f, size_t(i), 0xFF); }, "the end marker appears inside the track stream"},
  };
  // Each case corrupts its own copy of the same valid file, so only one fault is present at a
  // time.
  const std::vector<uint8_t> valid = ValidBuilder().Bytes(6400);
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = valid;
    c.corrupt(bytes);
    Song song;
    std::string error;
    EXPECT_FALSE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << c.name;
    // Messages are matched as substrings, so a case may give only the telling part; the
    // reserved-bytes case changes byte 13 yet expects the report at byte 12, where the reserved
    // field starts.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

// These graphs and scores are serialized as built; it is LoadSong that must reject each with the
// given message.
TEST(SongFileTest, BadGraphsAndScoresAreRejected) {
  struct Case {
    const char* name;
    std::function<void(SongBuilder&)> build;
    const char* message;
  } cases[] = {
      {"shared node reaching a per-voice node",
       [](SongBuilder& b) {
         // The trailing false makes this Abs per-voice; the shared Negate above it is the illegal
         // path.
         Ref perVoice = b.Node(kAbs, {b.Const(1.0)}, {}, false);
         b.SetRoot(kAdd, b.Node(kNegate, {perVoice}), b.Zero());
       },
       "a shared node cannot reach a per-voice node"},
      {"too many inputs",
       [](SongBuilder& b) {
         // Seventeen inputs, all the same constant, one past the 16 a node may hold.
         std::vector<Ref> inputs(17, b.Const(1.0));
         b.SetRoot(kAdd, b.Node(kSum, inputs), b.Zero());
       },
       "Sum has 17 inputs; a node holds at most 16"},
      {"too few inputs", [](SongBuilder& b) { b.SetRoot(kAdd, b.Node(kLerp, {b.Zero(), b.Zero()}), b.Zero()); },
       "Lerp has 2 inputs but reads 3"},
      {"controller index", [](SongBuilder& b) { b.SetRoot(kAdd, b.Node(kControllerInput, {b.Zero()}, {3000}), b.Zero()); },
       "ControllerInput index 3000 is not below 2048"},
      {"controller number", [](SongBuilder& b) { b.Controller(1, 0, 200, 5); }, "track 0 uses controller 200; controllers are 0 to 127"},
      {"RandomHold loop",
       [](SongBuilder& b) {
         // Ref{} is a placeholder input; SetInput then points the node at itself, a loop passing
         // through RandomHolds only.
         Ref hold = b.Node(kRandomHold, {Ref{}});
         b.SetInput(hold, 0, hold);
         b.SetRoot(kAdd, hold, b.Zero());
       },
       "RandomHold feeds itself through RandomHolds only"},
      {"mix input not an Instrument",
       [](SongBuilder& b) {
         b.SetInput(b.Mix(3), 0, b.Const(1.0));
         b.NoteOn(3, 0, 60, 1);
       },
       "input 0 of the ChannelMix of channel 3 refers to word"},
      {"unknown type in a voice",
       [](SongBuilder& b) {
         // The unknown type 10 sits inside an Instrument's voice graph rather than in the shared
         // graph.
         b.Instrument(1, b.Node(10, {b.Const(1.0)}, {}, false));
       },
       "node type 10 does not exist"},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    c.build(b);
    std::vector<uint8_t> bytes = b.Bytes(6400);
    Song song;
    std::string error;
    bool loaded = LoadSong(bytes.data(), bytes.size(), &song, &error);
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}


// Evaluation recurses once per graph level: a graph of kMaxGraphDepth levels
// loads and renders (on the render stack every test runs on), one level more
// is rejected with the word where the path passes the limit.
TEST(SongFileTest, GraphsDeeperThanTheLimitAreRejected) {
  struct Case {
    const char* name;
    // Builds a graph of `levels` levels; returns the node a rejection names.
    std::function<Ref(SongBuilder&, uint32_t levels)> build;
  } cases[] = {
      {"chain of shared nodes",
       [](SongBuilder& b, uint32_t levels) {
         Ref deepest = b.Node(kAbs, {b.Const(0.5)});
         Ref x = deepest;
         // The loop adds levels - 2 Abs, plus deepest gives levels - 1; with the root, the chain
         // is exactly levels deep, so the Const leaf adds no level.
         for (uint32_t level = levels - 1; level > 1; --level) x = b.Node(kAbs, {x});
         b.SetRoot(kAdd, x, b.Zero());  // root, then levels - 1 Abs
         return deepest;
       }},
      {"chain inside an Instrument's voices",
       [](SongBuilder& b, uint32_t levels) {
         Ref deepest = b.Node(kAbs, {b.Const(0.5)}, {}, false);
         Ref x = deepest;
         // The loop adds levels - 5 Abs, plus deepest gives levels - 4; root, gate, mix and
         // Instrument supply the other four levels.
         for (uint32_t level = levels - 1; level > 4; --level) x = b.Node(kAbs, {x}, {}, false);
         b.Instrument(1, x);  // root, gate, mix, Instrument, then levels - 4 Abs
         b.SetRoot(kAdd, b.Gate(1), b.Zero());
         b.NoteOn(1, 0, 60, 100);
         return deepest;
       }},
      {"feedback loop",
       [](SongBuilder& b, uint32_t levels) {
         Ref first = b.Node(kAbs, {Ref{}});
         Ref x = first;
         // The loop adds levels - 2 Abs, so with first the cycle holds levels - 1 Abs; first's
         // input is then set to x, closing it, and the root reads x.
         for (uint32_t level = levels - 1; level > 1; --level) x = b.Node(kAbs, {x});
         b.SetInput(first, 0, x);
         b.SetRoot(kAdd, x, b.Zero());  // root, then a loop of levels - 1 Abs
         // Walking from the root through x down the chain, first is the node at the deepest level
         // before the path returns to x.
         return first;                  // the loop's first word
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SongBuilder inside;
    // At exactly kMaxGraphDepth levels the song must load and render without error.
    c.build(inside, kMaxGraphDepth);
    std::vector<uint8_t> bytes = inside.Bytes(64 * 4);
    Song song;
    std::string error;
    ASSERT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << error;
    std::vector<float> frames = RenderSong(song);
    // Every rendered sample must be finite, so the deepest evaluation yields real numbers.
    for (float v : frames) ASSERT_TRUE(std::isfinite(v));

    SongBuilder outside;
    // One level past the limit; named is the node the rejection must point at, and WordOf gives
    // its pool word.
    Ref named = c.build(outside, kMaxGraphDepth + 1);
    bytes = outside.Bytes(64 * 4);
    EXPECT_FALSE(LoadSong(bytes.data(), bytes.size(), &song, &error));
    // The buffer holds the fixed text plus two unsigned numbers, well under 160 characters.
    char expected[160];
    std::snprintf(expected, sizeof expected, "word %u: the graph is %u levels deep along a path from the root through this Abs",
                  outside.WordOf(named), kMaxGraphDepth + 1);
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    EXPECT_NE(error.find("at most 4096 levels"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace corvanelle
