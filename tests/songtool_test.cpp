// The song toolchain: sources compile to the song files they describe, dumps
// compile back to the same bytes, and bad sources get their message at the
// right line.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "engine/node.h"
#include "song/render.h"
#include "song/song_builder.h"
#include "song/song_file.h"
#include "tests/test_support.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {
namespace {

std::vector<uint8_t> Compile(const std::string& text, std::string* messages = nullptr) {
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  CompileSong({{"test.cvsong", text}}, &bytes, &errors);
  std::string all;
  for (const Diagnostic& d : errors) all += d.Format() + "\n";
  if (messages) *messages = all;
  else EXPECT_TRUE(errors.empty()) << all;
  return bytes;
}

Song Load(const std::vector<uint8_t>& bytes) {
  Song song;
  std::string error;
  EXPECT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << error;
  return song;
}

// Dumps the bytes, compiles the dump, and expects the same bytes back; the
// second dump must equal the first.
void ExpectRoundTrip(const std::vector<uint8_t>& bytes, const std::string& label) {
  Song song = Load(bytes);
  std::string dump = DumpSong(song);
  std::vector<uint8_t> again = Compile(dump);
  ASSERT_EQ(again.size(), bytes.size()) << label << "\n" << dump;
  EXPECT_TRUE(again == bytes) << label << "\n" << dump;
  EXPECT_EQ(DumpSong(Load(again)), dump) << label;
}

float FloatAt(const Song& s, uint32_t w) {
  uint32_t bits = uint32_t(s.words[w]) | uint32_t(s.words[w + 1]) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

const char kVoice[] = R"(
tempo 100
length 8 bars
instrument lead channel 4 keys 36..96 voices 8 glide 0.25 pitch 0.0078125 {
  osc = UnisonOscillator(width: 0.5, fine: (0.01, -0.01), amplitude: 0.3) saw unison 2 keytrack randomphase
  env = Envelope(attack: 0.01, decay: 0.3, sustain: 0.5, release: 0.2, gain: 0.75) voice exponential level
  filter = Biquad(osc, cutoff: Add(0.5, VoiceParameter(0.25) keyvalue), resonance: 0.05) lowpass keytrack stages 1
  out = VoiceOutput(filter, env, AliveGate(env))
}
)";

TEST(SongToolCompile, NodesAndWordsAreWhatTheSourceSays) {
  std::string source = std::string(kVoice) + R"(
wobble = Lfo(rate: 0.5, width: 1, amplitude: 1) sine bipolar tempo
bus = Sum(gate4, ChannelSelect(gate1) right) id 21
output = Clip(Multiply(bus, ControllerInput(1) ch 4 ctl 7) id 15, 0.95)
channel 4 gain wobble
)";
  Song s = Load(Compile(source));
  const auto& w = s.words;
  auto type = [&](uint32_t at) { return NodeHeader{w[at]}.type(); };
  // The fixed layout: root, gates, mix chain.
  EXPECT_EQ(type(0), kClip);
  EXPECT_EQ(FloatAt(s, w[2]), 0.95f);
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(w[3 + 3 * c], 0x8000 | 2 << 8 | kChannelGate) << c;
  uint32_t mix = kFirstMixWord;
  for (int c = 0; c < 4; ++c) mix = NextMixWord(w.data(), mix);
  ASSERT_EQ(w[mix], 0x8000 | 1 << 8 | kSum);  // channel 4: one Instrument
  uint32_t inst = w[mix + 1];
  EXPECT_EQ(w[3 + 3 * 4 + 1], mix);  // gate 4's signal is its mix
  EXPECT_EQ(type(w[3 + 3 * 4 + 2]), kLfo);  // and its gain the Lfo
  EXPECT_EQ(w[w[3 + 3 * 4 + 2] + 5], 0x0A00);  // sine, bipolar, tempo
  ASSERT_EQ(w[inst], 0x8000 | 4 << 8 | kInstrument);
  EXPECT_EQ(w[inst + 5], 36 | 96 << 8);
  EXPECT_EQ(w[inst + 6], 3 << 13);
  EXPECT_EQ(FloatAt(s, w[inst + 2]), 0.0078125f);
  EXPECT_EQ(FloatAt(s, w[inst + 3]), 0.25f);
  // The voice: per-voice nodes with their inputs and parameter words.
  uint32_t out = w[inst + 1];
  ASSERT_EQ(w[out], 3 << 8 | kVoiceOutput);
  uint32_t filter = w[out + 1], env = w[out + 2], alive = w[out + 3];
  EXPECT_EQ(w[alive], 1 << 8 | kAliveGate);
  EXPECT_EQ(w[alive + 1], env);
  ASSERT_EQ(w[env], 7 << 8 | kEnvelope);
  EXPECT_EQ(w[env + 8], 0xF0);
  EXPECT_EQ(FloatAt(s, w[env + 1]), 0.0f);  // trigger defaults to 0
  EXPECT_EQ(FloatAt(s, w[env + 5]), 0.5f);  // sustain
  ASSERT_EQ(w[filter], 4 << 8 | kBiquad);
  EXPECT_EQ(w[filter + 5], 0x0180);  // low-pass, key-tracked, stages 1
  EXPECT_EQ(FloatAt(s, w[filter + 4]), 0.75f);  // gain defaults to unity
  uint32_t osc = w[filter + 1];
  ASSERT_EQ(w[osc], 6 << 8 | kUnisonOscillator);
  EXPECT_EQ(w[osc + 7], 0x1801 | 1 << 8);
  uint32_t fine = w[osc + 5];
  ASSERT_GE(fine, s.monoEnd);  // a stereo constant
  EXPECT_EQ(FloatAt(s, fine), 0.01f);
  EXPECT_EQ(FloatAt(s, fine + 2), -0.01f);
  uint32_t cutoff = w[filter + 2];
  EXPECT_EQ(w[cutoff], 2 << 8 | kAdd);
  EXPECT_EQ(type(w[cutoff + 2]), kVoiceKeyValue);
  // Shared nodes: the root's Multiply with id 15, the Sum with id 21, the
  // ChannelSelect's two parameter words, the ControllerInput's index.
  uint32_t mul = w[1];
  EXPECT_EQ(w[mul], 0x8000 | 2 << 8 | kMultiply2);
  uint32_t bus = w[mul + 1], ctl = w[mul + 2];
  EXPECT_EQ(w[bus], 0x8000 | 2 << 8 | kSum2);
  EXPECT_EQ(w[ctl + 2], 4 * 128 + 7);
  uint32_t select = w[bus + 2];
  EXPECT_EQ(w[select], 0x8000 | 1 << 8 | kChannelSelect);
  EXPECT_EQ(w[select + 2], 1);
  EXPECT_EQ(w[select + 3], 0);
  // Every constant is pooled once.
  std::vector<uint32_t> seen;
  for (uint32_t at = s.nodeWords; at < s.monoEnd; at += 2) {
    uint32_t bits = uint32_t(w[at]) | uint32_t(w[at + 1]) << 16;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), bits), 0) << at;
    seen.push_back(bits);
  }
  // The engine builds it: every reached word holds a node of its type.
  SongEngine song(s);
  Node** nodes = song.engine().nodeTable;
  EXPECT_EQ(nodes[0]->type, kClip);
  EXPECT_EQ(nodes[inst]->type, kInstrument);
  EXPECT_EQ(nodes[mul]->type, kMultiply2);
  EXPECT_EQ(nodes[out], nullptr);  // per-voice: built per voice
}

// Beat positions become the nearest tick of their exact position (100 beats
// per minute: 413.4375 ticks of 64 frames per beat; halves round up), and
// note-offs sort before note-ons per channel.
TEST(SongToolCompile, EventsLandOnTheNearestTickOfTheirBeat) {
  struct Case {
    const char* line;
    uint32_t onTick, offTick;
  } cases[] = {
      {"0 D4 1", 0, 413},                   // 413.4375
      {"1 D4 1", 413, 827},                 // 826.875
      {"8 D4 1/2", 3308, 3514},             // 3307.5 rounds up; 3514.21875
      {"2:1 D4 1+1/3", 1654, 2205},         // bar 2 = beat 4: 1653.75; 2205.0
      {"93:4 D4 0.25", 153385, 153489},     // beat 371: 153385.3125; 153488.671875
      {"10:2.5 D4 3/2", 15504, 16124},      // beat 37.5: 15503.90625; 16124.0625
  };
  for (const Case& c : cases) {
    std::string src = std::string(kVoice) + "pattern p channel 4 {\n  " + c.line + "\n}\nscore {\n  1:1 play p\n}\n";
    src.replace(src.find("length 8 bars"), 13, "length 94 bars");
    Song s = Load(Compile(src));
    std::vector<test::ScoreTrack> t = test::ScoreTracks(s);
    ASSERT_EQ(t.size(), 2u) << c.line;
    EXPECT_EQ(t[0].kind, 0u);
    EXPECT_EQ(t[1].kind, 1u);
    // Exact positions, computed independently.
    EXPECT_EQ(t[1].ticks[0], c.onTick) << c.line;
    EXPECT_EQ(t[0].ticks[0], c.offTick) << c.line;
    EXPECT_EQ(t[1].values[0], 62);
    EXPECT_EQ(t[1].velocities[0], 100);
  }
}

TEST(SongToolCompile, PatternsRepeatTransposeAndRampControllers) {
  std::string src = std::string(kVoice) + R"(
pattern riff vel 90 {
  0 C4+E4 1/2
  1 G4 1/2 64
}
pattern sweep channel 5 {
  0 ctl 0 -128 -> 127 1 step 1/4
  0 hit 112 100 1/2
  2 ctl 7 20
}
score {
  1:1 play riff ch 4 x 3 every 2 transpose 12
  2:1 play sweep
}
)";
  Song s = Load(Compile(src));
  std::vector<test::ScoreTrack> t = test::ScoreTracks(s);
  ASSERT_EQ(t.size(), 5u);
  // Channel 4: note-offs then note-ons; three repeats two beats apart.
  EXPECT_EQ(t[1].channel, 4u);
  std::vector<int> notes = {72, 76, 79, 72, 76, 79, 72, 76, 79};
  std::vector<uint32_t> ticks = {0, 0, 413, 827, 827, 1240, 1654, 1654, 2067};
  std::vector<int> velocities = {90, 90, 64, 90, 90, 64, 90, 90, 64};
  EXPECT_EQ(t[1].values, notes);
  EXPECT_EQ(t[1].ticks, ticks);
  EXPECT_EQ(t[1].velocities, velocities);
  // Channel 5: controller 0 (signed, stored + 128) ramps over one beat in
  // quarter beats; controller 7; trigger controller 112 on and off.
  EXPECT_EQ(t[2].controller, 0u);
  EXPECT_EQ(t[2].values, (std::vector<int>{0, 64, 128, 191, 255}));
  EXPECT_EQ(t[2].ticks, (std::vector<uint32_t>{1654, 1757, 1860, 1964, 2067}));
  EXPECT_EQ(t[3].controller, 7u);
  EXPECT_EQ(t[3].ticks, (std::vector<uint32_t>{2481}));
  EXPECT_EQ(t[4].controller, 112u);
  EXPECT_EQ(t[4].values, (std::vector<int>{100, 0}));
}

// A shorter raw parameter list leaves the rest of the type's parameter words
// to the node placed next: a ChannelSelect with "params 0" tests its word
// and the next node's header.
TEST(SongToolCompile, ShortRawParametersOverlapTheNextNode) {
  Song s = Load(Compile(std::string(kVoice) +
                        "mono = ChannelSelect(Noise(0, 1)) params 0\nsel = ChannelSelect(mono) right\n"
                        "output = Add(mono, sel)\n"));
  const auto& w = s.words;
  uint32_t mono = w[1], sel = w[2];
  ASSERT_EQ(w[mono], 0x8000 | 1 << 8 | kChannelSelect);
  EXPECT_EQ(w[mono + 2], 0);
  EXPECT_EQ(w[mono + 3], 0x8000 | 2 << 8 | kNoise);  // the inline Noise comes next
  EXPECT_EQ(w[mono + 1], mono + 3);
  EXPECT_EQ(w[sel + 2], 1);
  EXPECT_EQ(w[sel + 3], 0);
}

// Trigger controllers play notes: a change from one non-zero value to
// another is a note-off and a note-on, which count against the queues.
TEST(SongToolCompile, TriggerHitsCountAgainstTheInstrumentQueues) {
  auto source = [](int hits) {
    std::string s = "tempo 100\nlength 4 bars\ninstrument i channel 2 keys 60 root VoiceOutput(1, 1, 0)\n"
                    "pattern p channel 2 {\n";
    for (int n = 0; n < hits; ++n) s += "  0 hit 112 " + std::to_string(n + 1) + "\n";
    return s + "}\nscore {\n  1:1 play p\n}\n";
  };
  std::string messages;
  EXPECT_FALSE(Compile(source(32), &messages).empty()) << messages;
  EXPECT_TRUE(Compile(source(33), &messages).empty());
  EXPECT_NE(messages.find("test.cvsong:37:3: error: more than 32 note-ons reach instrument 'i' of channel 2"),
            std::string::npos)
      << messages;
}

TEST(SongToolRoundTrip, EmbeddedSongDumpsToSourceThatCompilesToTheSameBytes) {
  ExpectRoundTrip(std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize), "embedded song");
}

TEST(SongToolRoundTrip, SmallSourcesCompileDumpAndCompileToTheSameBytes) {
  const std::string sources[] = {
      std::string(kVoice),
      std::string(kVoice) + R"(
shared_lfo = Lfo(0.3, 0, 0.5, 1) random negative
echo = FeedbackDelay(gate4, 0.5, 0.4, 0.3, 0.25) beats pingpong
room = Reverb(echo, 0.8, 0.6, 0.3, 0.35, 1)
eq = GraphicEq(room, band1: 0.7, band10: 0.8)
comp = Compressor(eq, gate0, 0.7, -0.5, 0.1, 0.2)
svf = StateVariableFilter(comp, shared_lfo, 0.5) low band stages 2
tone = ThreeBandEq(svf, 0.76, 0.75, 0.74)
dirty = Distortion(tone, -0.3)
pan = Panner(dirty, 0.5)
wide = CrossMix(pan, 0.2)
mixed = Lerp(wide, Noise(0.5, 0.1), 0.01)
output = Subtract(mixed, Negate(Abs(Delay(AllpassDelay(mixed, 20) samples, 0.25) short)))
instrument kit channel 0 keys 48 voices 32 {
  hit = RandomHold(1)
  env = Envelope(1, 1, 0, 0.1, 0, 0.1, 1) voicetrigger
  out = VoiceOutput(Noise(hit, 1), env, AliveGate(env))
}
pattern drums channel 0 length 1 bar {
  0 C3 1/4 120
  2 C3 1/4
  1 ctl 3 17 -> 20 1/2
}
score {
  1:1 play drums x 4
  3:1 ch 4 on A4 99
  3:3 ch 4 off A4
}
)",
      R"(
tempo 123.5
ticksize 32
meter 3
length 5000 ticks
voice v = VoiceOutput(1, 1, 0)
instrument a channel 2 root v
instrument b channel 2 keys 60..61 root v
track kind 5 ch 3 ctl 9 {
  10:1 5:2 5:3
}
track noteon ch 2 {
  7:C4:0 3:D4:255 3:200:1
}
score {
  2:1 ch 2 G4 1
}
)",
  };
  int i = 0;
  for (const std::string& src : sources) ExpectRoundTrip(Compile(src), "source " + std::to_string(i++));
}

// Files that no friendly source makes: odd placement, overlapping parameter
// words, unreached words, duplicate and unusual constants, raw parameter
// words, tracks in any order with equal and decreasing ticks.
TEST(SongToolRoundTrip, LowLevelFilesDumpExactly) {
  const char* explicitSource = R"(
tempo f32:0x42C80001
ticksize 64
length 100000 frames
layout explicit nodewords 90
constants mono {
  0 1 1 -0 f32:0x7FC00001 1e-40 0.5
}
constants stereo {
  (1, 2) (1, 2)
}
root @0 = Add(gate0, @92) mark
gate0 @3 = ChannelGate(mix0, @90)
words @86: 0x1234 0x8000
mix0 @51 = Sum(ins)
voice env @60 = Envelope(0, 0, 0, 0, 0, 0, 1) params 0x1F30
voice out @53 = VoiceOutput(select, env, env)
ins @70 = Instrument(out, 0, 0, 1, 4: @94) keys 60..50 params 0x7F00 0x9FFF
voice select @80 = ChannelSelect(out) params 0
next @83 = Multiply(1, 1) id 15
track controller 100 ch 15 {
  5:1 5:0 2:7
}
track noteoff ch 0 ctl 3 {
}
)";
  std::string source = explicitSource;
  for (int c = 1; c < 16; ++c)
    source += "gate" + std::to_string(c) + " @" + std::to_string(3 + 3 * c) + " = ChannelGate(0, 0)\n";
  ExpectRoundTrip(Compile(source), "explicit source");

  // A builder song with its own layout and an unreached ChannelMix.
  SongBuilder b;
  Ref zero = b.Zero();
  Ref env = b.Node(kEnvelope, {zero, zero, b.Const(0.1), b.Const(0.2), b.Const(0.3), b.Const(0.4), b.Const(0.75)},
                   {0x30}, false);
  Ref out = b.Node(kVoiceOutput, {b.Node(kUnisonOscillator, {zero, zero, zero, zero, zero, b.Const(1, 2)}, {0x0803}, false),
                                  env, b.Node(kAliveGate, {env}, {}, false)},
                   {}, false);
  b.Instrument(3, out, 0, 127, {}, {}, 2);
  b.Instrument(14, out);
  b.Track(1, 3, 0, {{100, 60, 1}, {50, 61, 2}, {50, 62, 3}});
  b.Track(0, 3, 0, {{400, 60, 0}});
  b.Track(3, 3, 1, {{10, 5, 0}});
  ExpectRoundTrip(b.Bytes(64 * 1000), "builder song");
}

// Any valid file dumps exactly: the embedded song with single words of its
// pool or bytes of its track stream changed (parameter bits without symbols,
// references moved, odd constants, ticks out of order, odd track headers),
// wherever the loader still accepts it.
TEST(SongToolRoundTrip, ChangedWordsOfTheEmbeddedSongDumpExactly) {
  std::vector<uint8_t> original(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
  Song song = Load(original);
  std::mt19937 random(12345);
  int accepted = 0;
  for (int attempt = 0; attempt < 600 && accepted < 45; ++attempt) {
    std::vector<uint8_t> bytes = original;
    uint32_t word = random() % song.totalWords;
    uint16_t value = uint16_t(random());
    if (attempt % 3 == 2 && song.CodedBytes() > 1) {
      // One decoded byte of the track stream (a tick, note, velocity or
      // header byte): the stored bytes are differences.
      size_t at = kPatchHeaderBytes + 2 * song.totalWords + kScoreHeaderBytes + random() % (song.CodedBytes() - 1);
      uint8_t delta = uint8_t(1 + random() % 255);
      bytes[at] = uint8_t(bytes[at] + delta);
      bytes[at + 1] = uint8_t(bytes[at + 1] - delta);
    } else {
      if (attempt % 3 == 1) value = uint16_t(song.words[word] ^ (1u << (random() % 16)));
      bytes[kPatchHeaderBytes + 2 * word] = uint8_t(value);
      bytes[kPatchHeaderBytes + 2 * word + 1] = uint8_t(value >> 8);
    }
    Song changed;
    std::string error;
    if (!LoadSong(bytes.data(), bytes.size(), &changed, &error)) continue;
    ++accepted;
    ExpectRoundTrip(bytes, "attempt " + std::to_string(attempt));
  }
  EXPECT_GE(accepted, 10);
}

TEST(SongToolRoundTrip, DumpUsesNamesAndSymbols) {
  std::string dump = DumpSong(Load(Compile(kVoice)));
  for (const char* expected :
       {"voice osc1 @", "UnisonOscillator(increment: 0, phase: 0, width: 0.5, coarse: 0, fine: (0.01, -0.01)",
        "saw unison 2 keytrack randomphase", "voicetrigger voicegate exponential level", "lowpass keytrack stages 1",
        "keys 36..96 voices 8", "gate4 @15 = ChannelGate(signal: mix4, gain: 1)"})
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
}

TEST(SongToolErrors, EachBadSourceGetsItsMessageAtItsLine) {
  const std::string head = "tempo 100\nlength 4 bars\n";  // lines 1-2
  std::string manyNotes = head + "instrument i channel 0 root VoiceOutput(1, 1, 0)\npattern p channel 0 {\n";
  for (int n = 0; n < 33; ++n) manyNotes += "  0 " + std::to_string(40 + n) + " 1\n";
  manyNotes += "}\nscore {\n  1:1 play p\n}\n";
  std::string bigPool = head + "layout explicit nodewords 51\nconstants stereo {\n";
  for (int n = 0; n < 16400; ++n) bigPool += "(" + std::to_string(n) + ", 0.5)\n";
  bigPool += "}\n";
  std::string manyTracks = head;
  for (int n = 0; n < 65537; ++n) manyTracks += "track noteoff ch 0 {\n}\n";
  struct Case {
    std::string source;
    int line;
    const char* message;
  } cases[] = {
      {head + "x = Oscillator(1)\n", 3, "unknown node type 'Oscillator'"},
      {head + "x = Panner(signal: 1, position: 0.5)\n", 3, "unknown input 'position' of Panner; its inputs are signal, pan"},
      {head + "x = Add(1, 2, 3)\n", 3, "wrong input count: Add takes 2 inputs (a, b), and this is input 3"},
      {head + "x = Lerp(1, 2)\n", 3, "wrong input count: Lerp needs input 't'"},
      {head + "\noutput = Add(nowhere, 1)\n", 4, "undefined name 'nowhere'"},
      {head + "voice v = Lfo(1, 0, 1, 1) sine\nx = Add(v, 1)\noutput = x\n", 4,
       "shared node 'x' reaches per-voice node 'v' through input 'a'"},
      {head + "x = Lfo(1, 0, 1, 1) square\n", 3, "unknown Lfo modifier 'square'"},
      {head + "x = Biquad(1, 1, 1) lowpass stages 9\n", 3, "'stages 9' is out of range; use 0 to 6"},
      {head + "x = Add(1, 2)\nx = Add(2, 3)\n", 4, "'x' is defined twice (first at line 3)"},
      {head + "score {\n  5:1 C4 1\n}\n", 4, "this event has no channel"},
      {head + "instrument i channel 0 root VoiceOutput(1, 1, 0)\nscore {\n  1:1 ctl 3 9\n  4:4 play nothing\n}\n", 6,
       "undefined pattern 'nothing'"},
      {head + "instrument i channel 0 root VoiceOutput(1, 1, 0)\npattern p channel 0 {\n  0 C4 1\n}\nscore {\n  4:4 play p\n}\n",
       5, "the note-off of C4 (the end of the note placed here) is outside the song: it falls at bar 5 beat 1 (tick 6615), "
          "at or after the song's end (tick 6615); every event must come before the song's last block ends. To fix it, "
          "end the note a little earlier, or make the song longer, for example 'length 5 bars'"},
      {head + "instrument i channel 0 root VoiceOutput(1, 1, 0)\nscore {\n  4:3 ch 0 ctl 7 300\n}\n", 5,
       "a controller value 300 is out of range; it is -128 to 255"},
      {head + "pattern p channel 1 vel 0 {\n}\n", 3, "a velocity 0 is out of range; it is 1 to 255"},
      {head + "pattern p channel 1 {\n  0 C4 1 0.8\n}\n", 4, "a velocity must be a whole number, not '0.8'"},
      {head + "include nowhere.cvsong\n", 3, "expected a file name in double quotes after 'include'"},
      {head + "include \"nowhere.cvsong\n", 3, "a string needs its closing '\"' on the same line"},
      {head + "x = Biquad(1, cutoff: 300 ms, resonance: 0)\n", 3,
       "'300 ms' does not fit input 'cutoff' of Biquad, which takes Hz"},
      {head + "x = Delay(1, time: 1/5) beats\n", 3, "the beat table has no length of 0.8 beats ('1/5'); its lengths in beats are 1/32, 1/24, 3/64, 1/16,"},
      {head + "instrument i channel 1 glide 7 beats root VoiceOutput(1, 1, 0)\n", 3, "the glide cannot be 7 beats"},
      {head + "output = 3 dB\n", 3, "'3 dB' has a unit, so it must be an input of a node"},
      {head + "x = Clip(1, limit: 3 dB)\n", 3, "'3 dB' has a unit, but input 'limit' of Clip takes plain numbers only"},
      {manyNotes, 37, "more than 32 note-ons reach instrument 'i' of channel 0 between two ControlTicks"},
      {bigPool, 1, "a word pool holds at most 65536"},
      {manyTracks, 1, "track limit exceeded: 65537 tracks"},
      {head + "x = Add(1 2)\n", 3, "expected ',' or ')' after an input"},
      {head + "pattern p channel 1 {\n  0 H4 1\n}\n", 4, "'H4' is not a note"},
      {"tempo 100\n", 1, "the song has no length"},
      {head + "instrument i channel 14 root VoiceOutput(1, 1, 0)\nchannel 14 unused 8\n", 4,
       "channel 14 has instruments; 'unused' is for a channel without any"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    std::vector<Diagnostic> errors;
    EXPECT_FALSE(CompileSong({{"bad.cvsong", c.source}}, &bytes, &errors)) << c.message;
    EXPECT_TRUE(bytes.empty());
    ASSERT_FALSE(errors.empty()) << c.message;
    bool found = false;
    std::string all;
    for (const Diagnostic& d : errors) {
      all += d.Format() + "\n";
      if (d.message.find(c.message) != std::string::npos && d.line == c.line && d.file == "bad.cvsong") found = true;
    }
    EXPECT_TRUE(found) << "expected line " << c.line << ": " << c.message << "\ngot:\n" << all.substr(0, 2000);
  }
}

// Files for include statements, from memory.
ReadSource FilesInMemory(std::map<std::string, std::string> files) {
  return [files](const std::string& path, std::string* text, std::string* error) {
    auto it = files.find(path);
    if (it == files.end()) {
      *error = "No such file or directory";
      return false;
    }
    *text = it->second;
    return true;
  };
}

// An included file's statements count where the include stands, paths are
// relative to the including file, and a file included twice is read once.
TEST(SongToolInclude, IncludedFilesCompileAsIfWrittenInPlace) {
  const std::string common = "noise = Noise(colour: 0, amplitude: 1)\n";
  const std::string lead =
      "include \"../common.cvsong\"\n"
      "instrument lead channel 4 keys 36..96 {\n"
      "  env = Envelope(attack: 0.01, decay: 0.3, sustain: 0.5, release: 0.2, gain: 1) voice\n"
      "  out = VoiceOutput(Add(UnisonOscillator(width: 1, amplitude: 0.3) saw keytrack, noise), env, AliveGate(env))\n"
      "}\n";
  const std::string head = "tempo 100\nlength 2 bars\n";
  const std::string tail = "score {\n  1:1 ch 4 A4 1\n}\n";
  std::vector<uint8_t> whole = Compile(head + common + lead.substr(lead.find('\n') + 1) + tail);
  ASSERT_FALSE(whole.empty());

  std::vector<Diagnostic> errors;
  std::vector<uint8_t> bytes;
  std::vector<std::string> read;
  CompileOptions options;
  options.read = FilesInMemory({{"songs/common.cvsong", common}, {"songs/parts/lead.cvsong", lead}});
  options.filesRead = &read;
  EXPECT_TRUE(CompileSong({{"songs/song.cvsong", head + "include \"common.cvsong\"\ninclude \"parts/lead.cvsong\"\n" + tail}},
                          &bytes, &errors, options));
  EXPECT_TRUE(errors.empty()) << errors[0].Format();
  EXPECT_TRUE(bytes == whole);
  EXPECT_EQ(read, (std::vector<std::string>{"songs/song.cvsong", "songs/common.cvsong", "songs/parts/lead.cvsong"}));

  // Errors name the file they are in; a missing file is reported at the
  // include statement, and the statements after it are still read.
  struct Case {
    std::string source;
    const char* message;
  } cases[] = {
      {head + "include \"parts/bad.cvsong\"\n", "songs/parts/bad.cvsong:2:9: error: undefined name 'nothing'"},
      {head + "include \"parts/none.cvsong\"\nx = Add(1 2)\n",
       "songs/song.cvsong:3:9: error: cannot include 'songs/parts/none.cvsong': No such file or directory"},
      {head + "include \"parts/none.cvsong\"\nx = Add(1 2)\n", "songs/song.cvsong:4:11: error: expected ',' or ')'"},
  };
  options.read = FilesInMemory({{"songs/parts/bad.cvsong", "# bad\nx = Add(nothing, 1)\n"}});
  for (const Case& c : cases) {
    errors.clear();
    EXPECT_FALSE(CompileSong({{"songs/song.cvsong", c.source}}, &bytes, &errors, options));
    std::string all;
    for (const Diagnostic& d : errors) all += d.Format() + "\n";
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
  }
}

// A note that no instrument of its channel takes compiles, with a warning
// that names the note, where it is and the keys the channel answers.
TEST(SongToolCompile, NotesNoInstrumentTakesAreWarnedAbout) {
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors, warnings;
  CompileOptions options;
  options.warnings = &warnings;
  std::string source = "tempo 100\nlength 4 bars\n"
                       "instrument kick channel 0 keys 48 root VoiceOutput(1, 1, 0)\n"
                       "instrument hats channel 0 keys 54..58 root VoiceOutput(1, 1, 0)\n"
                       "score {\n"
                       "  1:1 ch 0 C2 1/4\n"          // 36: the kit answers 48
                       "  1:2 ch 0 C3 1/4\n"          // 48: heard
                       "  2:1 ch 3 D4 1\n"            // no instrument on channel 3
                       "  3:1 ch 0 hit 112 90 1/4\n"  // note 60
                       "}\n";
  ASSERT_TRUE(CompileSong({{"w.cvsong", source}}, &bytes, &errors, options));
  std::vector<std::string> expected = {
      "w.cvsong:6:3: warning: note C2 (36) on channel 0 (bar 1 beat 1) is never heard: no instrument of the channel "
      "takes it (the channel answers keys 48 and 54..58)",
      "w.cvsong:8:3: warning: note D4 (62) on channel 3 (bar 2 beat 1) is never heard: the channel has no instrument",
      "w.cvsong:9:3: warning: note C4 (60) of trigger controller 112 on channel 0 (bar 3 beat 1) is never heard: no "
      "instrument of the channel takes it (the channel answers keys 48 and 54..58)",
  };
  std::vector<std::string> got;
  for (const Diagnostic& d : warnings) got.push_back(d.Format());
  EXPECT_EQ(got, expected);
}

// A readable value compiles to the same words as the plain number that the
// input's mapping gives for it.
TEST(SongToolUnits, ReadableValuesCompileToTheNumbersTheirInputsRead) {
  struct Case {
    const char* node;  // with READ where the value goes
    const char* readable;
    const char* number;
  } cases[] = {
      {"UnisonOscillator(increment: READ, width: 1, amplitude: 1)", "441 Hz", "0.02"},
      {"UnisonOscillator(coarse: READ, width: 1, amplitude: 1)", "-12 st", "-0.09375"},
      {"UnisonOscillator(fine: READ, width: 1, amplitude: 1)", "64 cents", "0.5"},
      {"Lfo(rate: READ, width: 1, amplitude: 1)", "1.378125 Hz", "0.5"},       // 44.1 Hz × 0.5^5
      {"Lfo(rate: READ, width: 1, amplitude: 1) tempo", "1/4", "0.5"},         // one period a beat
      {"Lfo(rate: READ, width: 1, amplitude: 1) tempo", "1 bar", "0.3125"},    // four beats: 0.5 - 2 × 12/128
      {"Envelope(attack: 0, decay: 0, sustain: 1, release: 0, gain: READ) level", "0 dB", "0.75"},
      {"Envelope(attack: 0, decay: 0, sustain: 1, release: 0, gain: READ)", "-20 dB", "0.1"},
      {"Biquad(0, cutoff: READ, resonance: 0)", "22050 Hz", "1"},
      {"Biquad(0, cutoff: READ, resonance: 0)", "21.533203125 Hz", "0"},       // 2^-10 of Nyquist
      {"Biquad(0, cutoff: READ, resonance: 0) squared", "5.5125 kHz", "0.5"},
      {"Biquad(0, cutoff: 1, resonance: 0, gain: READ) peaking", "0 dB", "0.75"},
      {"StateVariableFilter(0, cutoff: READ, resonance: 0) low", "14700 Hz", "1"},  // 2 sin(pi/6) = 1
      {"Delay(0, time: READ) beats", "1/16", "0.28125"},                       // a quarter beat: entry 9
      {"Delay(0, time: READ) beats", "1/8 dotted", "0.4375"},                  // 3/4 beat: entry 14
      {"Delay(0, time: READ) beats", "1/4 triplet", "0.40625"},                // 2/3 beat: entry 13
      {"Delay(0, time: READ) beats", "7 beats", "1"},                          // the last entry
      {"Delay(0, time: READ) long", "2 s", "1"},
      {"Delay(0, time: READ) samples", "10 ms", "441"},
      {"GraphicEq(0, band5: READ)", "0 dB", "0.75"},
      {"ThreeBandEq(0, high: READ)", "0 dB", "0.75"},
      {"Compressor(0, 0, threshold: READ, slope: 0, attack: 0.1, release: 0.1)", "0 dB", "0.75"},
  };
  auto source = [](const std::string& node, const std::string& value) {
    std::string n = node;
    n.replace(n.find("READ"), 4, value);
    return "tempo 100\nlength 1 bars\noutput = Add(" + n + ", 0)\n";
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> readable = Compile(source(c.node, c.readable)), number = Compile(source(c.node, c.number));
    EXPECT_FALSE(readable.empty()) << c.readable;
    EXPECT_TRUE(readable == number) << c.node << ": " << c.readable << " is not " << c.number;
  }
  // Instruments and channels: pitch, glide and gain.
  const std::string head = "tempo 100\nlength 1 bars\n";
  EXPECT_TRUE(Compile(head + "instrument i channel 1 glide 1/16 pitch 1 st root VoiceOutput(1, 1, 0)\nchannel 1 gain 0 dB\n") ==
              Compile(head + "instrument i channel 1 glide 0.28125 pitch 0.0078125 root VoiceOutput(1, 1, 0)\nchannel 1 gain 1\n"));
}

// What the engine makes of readable values: an envelope's attack in
// milliseconds, an oscillator's frequency in Hz.
TEST(SongToolUnits, TheEngineHearsWhatTheUnitsSay) {
  Song s = Load(Compile(R"(tempo 100
length 1 bars
instrument env channel 1 root VoiceOutput(1, Envelope(attack: 100 ms, decay: 0, sustain: 1, release: 0, gain: 1) voice, 1)
instrument osc channel 2 root VoiceOutput(UnisonOscillator(increment: 441 Hz, width: 1, amplitude: 1) saw, 1, 1)
output = Add(Multiply(gate1, (1, 0)), Multiply(gate2, (0, 1)))
score {
  1:1 ch 1 C4 2
  1:1 ch 2 C4 2
}
)"));
  std::vector<float> frames = RenderSong(s);
  int peak = -1, wraps = 0;
  for (uint32_t f = 0; f < kFrameRate; ++f) {
    if (peak < 0 && frames[2 * f] >= 1.0f) peak = f;
    if (f > 0 && frames[2 * f + 1] < frames[2 * f - 1]) ++wraps;  // the saw falls once a period
  }
  EXPECT_NEAR(peak, 4410, 2);  // 100 ms
  EXPECT_NEAR(wraps, 441, 1);  // 441 periods in a second
}

// The node map names every word's node as the source writes it.
TEST(SongToolCompile, TheNodeMapNamesEachNodeAndItsLine) {
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  std::string map;
  CompileOptions options;
  options.map = &map;
  ASSERT_TRUE(CompileSong({{"m.cvsong", std::string(kVoice) + "echo = Delay(gate4, 0.5)\noutput = Clip(echo, 0.9)\n"}},
                          &bytes, &errors, options));
  Song s = Load(bytes);
  auto line = [&](uint32_t word) {
    size_t at = map.find("\n" + std::to_string(word) + " ");
    return at == std::string::npos ? std::string() : map.substr(at + 1, map.find('\n', at + 1) - at - 1);
  };
  uint32_t echo = s.words[1];
  EXPECT_EQ(line(0), "0 Clip (output) m.cvsong:11:10");
  EXPECT_EQ(line(echo), std::to_string(echo) + " Delay echo m.cvsong:10:1");
  EXPECT_EQ(line(3 + 3 * 4), "15 ChannelGate gate4 -");
  uint32_t inst = s.words[s.words[15 + 1] + 1];  // gate 4's mix, its instrument
  uint32_t out = s.words[inst + 1], filter = s.words[out + 1], cutoff = s.words[filter + 2];
  EXPECT_EQ(line(inst), std::to_string(inst) + " Instrument lead m.cvsong:4:1");
  EXPECT_EQ(line(filter), std::to_string(filter) + " Biquad lead.filter m.cvsong:7:3");
  EXPECT_EQ(line(cutoff), std::to_string(cutoff) + " Add (in lead.filter) m.cvsong:7:32");
}

TEST(SongToolErrors, EveryErrorOfASourceIsReported) {
  std::string messages;
  Compile("tempo 100\nlength 1 bars\na = Add(1, nope)\nb = Foo(1)\nc = Clip(1, 1) wide\n", &messages);
  EXPECT_NE(messages.find("test.cvsong:3:12: error: undefined name 'nope'"), std::string::npos) << messages;
  EXPECT_NE(messages.find("test.cvsong:4:5: error: unknown node type 'Foo'"), std::string::npos) << messages;
  EXPECT_NE(messages.find("test.cvsong:5:16: error: unknown modifier 'wide' for Clip"), std::string::npos) << messages;
}

}  // namespace
}  // namespace corvanelle::songtool
