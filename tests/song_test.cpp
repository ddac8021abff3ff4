// The embedded song as a listener, an arranger and a mastering engineer
// would check it: the score header and WAV length, the channel layout and
// every node type, then, on one render, the loudness and peaks, the energy
// curve of the sections, the notes against the key, the stereo image in
// mono, the low end, the build and the ending; the score's variation and
// groove; the kick's pitch fall; and every channel audible on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/embedded_song.h"
#include "engine/node.h"
#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_file.h"
#include "tools/song_meter.h"
#include "tools/songtool/graph_walk.h"

namespace corvanelle {
namespace {

Song EmbeddedSong() {
  Song song;
  std::string error;
  EXPECT_TRUE(LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) << error;
  return song;
}

uint32_t TypeAt(const Song& song, uint32_t word) { return NodeHeader{song.words[word]}.type(); }
uint32_t InputsAt(const Song& song, uint32_t word) { return NodeHeader{song.words[word]}.inputCount(); }

// The key ranges of the Instruments in each channel's mix, in input order,
// as "lo..hi"; a channel whose mix holds anything but Instruments lists "x".
std::vector<std::vector<std::string>> ChannelKeys(const Song& song) {
  std::vector<std::vector<std::string>> keys(16);
  uint32_t mix = kFirstMixWord;
  for (int c = 0; c < 16; ++c) {
    uint32_t n = InputsAt(song, mix);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t w = song.words[mix + 1 + i];
      if (w >= song.nodeWords || TypeAt(song, w) != kInstrument) {
        keys[c].push_back("x");
        continue;
      }
      uint16_t range = FirstParameter(song.words.data(), w);
      keys[c].push_back(std::to_string(range & 0xFF) + ".." + std::to_string(range >> 8));
    }
    mix = NextMixWord(song.words.data(), mix);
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
  uint32_t mix14 = kFirstMixWord;
  for (int c = 0; c < 14; ++c) mix14 = NextMixWord(song.words.data(), mix14);
  EXPECT_EQ(song.words[mix14], 0x8802);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(song.words[mix14 + 1 + i], 0u);
  EXPECT_EQ(keys[15], std::vector<std::string>{"48..48"});
  // Channel 14's gate plays no instrument: its signal is a constant.
  EXPECT_GE(song.words[45 + 1], song.nodeWords);
}

TEST(EmbeddedSong, ReachesEveryNodeType) {
  Song song = EmbeddedSong();
  std::set<uint32_t> types;
  for (uint32_t w : songtool::ReachedDefinitions(song)) types.insert(TypeAt(song, w));
  // Every type with a routine, both ids of Multiply and Sum, and two kinds
  // of VoiceParameter; Constant exists only in the pools.
  for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 15u, 17u, 18u, 19u, 20u, 21u, 22u, 27u,
                     29u, 31u, 32u, 33u, 35u, 36u, 37u, 38u, 43u, 44u, 45u, 51u, 58u, 66u, 67u})
    EXPECT_TRUE(types.count(t)) << "node type " << t << " is not reached";
}

TEST(EmbeddedSong, HeaderAndLength) {
  Song song = EmbeddedSong();
  EXPECT_EQ(song.tempo, 100.0f);
  EXPECT_EQ(song.framesPerTick, 64u);
  EXPECT_EQ(song.totalFrames, 9927936u);
  EXPECT_EQ(song.totalFrames / song.framesPerTick, 155124u);
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;
  EXPECT_EQ(kWavHeaderBytes + wavFrames * 8, 79599932u);
}

// One render of the song, measured once, shared by the checks below.
class RenderedSong : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    song_ = new Song(EmbeddedSong());
    layout_ = new meter::Layout(meter::CorvanelleLayout());
    frames_ = new std::vector<float>(RenderSong(*song_));
    wavFrames_ = size_t(song_->totalFrames) + kReserveFrames;
    report_ = new meter::Report(meter::Measure(frames_->data(), wavFrames_, *layout_));
  }
  static void TearDownTestSuite() {
    delete report_;
    delete frames_;
    delete layout_;
    delete song_;
  }

  static const meter::RangeFigures& Section(const std::string& name) {
    for (const meter::SectionFigures& s : report_->sections)
      if (s.name == name) return s.figures;
    ADD_FAILURE() << "no section " << name;
    return report_->sections[0].figures;
  }
  static meter::RangeFigures Bars(int first, int last) {
    return meter::MeasureBars(frames_->data(), wavFrames_, *layout_, first, last);
  }
  static std::string Table() { return meter::FormatReport(*report_, true); }

  static Song* song_;
  static meter::Layout* layout_;
  static std::vector<float>* frames_;
  static size_t wavFrames_;
  static meter::Report* report_;
};

Song* RenderedSong::song_ = nullptr;
meter::Layout* RenderedSong::layout_ = nullptr;
std::vector<float>* RenderedSong::frames_ = nullptr;
size_t RenderedSong::wavFrames_ = 0;
meter::Report* RenderedSong::report_ = nullptr;

TEST_F(RenderedSong, LoudnessAndPeaks) {
  const meter::Report& r = *report_;
  SCOPED_TRACE(meter::FormatReport(r));
  EXPECT_EQ(r.nonFinite, 0u);
  EXPECT_GE(r.integratedLufs, -16.0);
  EXPECT_LE(r.integratedLufs, -12.0);
  EXPECT_LE(r.samplePeak, 1.0);
  EXPECT_LE(r.truePeakDb, -1.0);
  EXPECT_LT(std::fabs(r.dcOffset[0]), 0.001);
  EXPECT_LT(std::fabs(r.dcOffset[1]), 0.001);
  EXPECT_LT(r.longestSilenceSeconds, 2.0);
  // The ending decays to silence before the last frame of the song.
  EXPECT_GE(r.firstSoundSeconds, 0.0);
  EXPECT_LT(r.lastSoundSeconds, double(song_->totalFrames) / kFrameRate - 0.5);
}

TEST_F(RenderedSong, EnergyCurve) {
  SCOPED_TRACE(Table());
  double intro = Section("Intro").lufs, themeB = Section("Theme B").lufs;
  double breakdown = Section("Breakdown").lufs, climax = Section("Climax").lufs;
  EXPECT_LE(intro, -20.0);
  EXPECT_LE(breakdown, themeB - 3.0);
  EXPECT_GE(climax, themeB + 1.5);
  for (const meter::SectionFigures& s : report_->sections) EXPECT_LE(s.figures.lufs, climax) << s.name;
  // The build rises: its last two bars well above its first two.
  EXPECT_GE(Bars(55, 56).lufs, Bars(49, 50).lufs + 5.0);
  // The outro decays: each four bars quieter than the four before, down to
  // the ring-out.
  double previous = Bars(77, 80).lufs;
  for (int first : {81, 85, 89}) {
    double now = Bars(first, first + 3).lufs;
    EXPECT_LT(now, previous) << "bars " << first << "-" << first + 3;
    previous = now;
  }
}

TEST_F(RenderedSong, EveryBarInTheKey) {
  SCOPED_TRACE(Table());
  for (size_t b = 0; b < report_->bars.size(); ++b)
    EXPECT_LE(report_->bars[b].outOfKeyShare, meter::kMaxOutOfKeyShare) << "bar " << b + 1;
}

TEST_F(RenderedSong, HoldsInMono) {
  SCOPED_TRACE(Table());
  double signal = report_->integratedLufs - meter::kSignalBelowSongLu;
  auto check = [&](const std::string& what, const meter::RangeFigures& f) {
    if (!(f.lufs >= signal)) return;
    EXPECT_GE(f.correlation, meter::kMinCorrelation) << what;
    EXPECT_LE(f.monoLossDb, meter::kMaxMonoLossDb) << what;
  };
  for (const meter::SectionFigures& s : report_->sections) check(s.name, s.figures);
  for (size_t p = 0; p < report_->barPairs.size(); ++p)
    check("bars " + std::to_string(2 * p + 1) + "-" + std::to_string(2 * p + 2), report_->barPairs[p]);
}

TEST_F(RenderedSong, LowEndAndKick) {
  SCOPED_TRACE(Table());
  // The 44-88 Hz octave at least as loud as the 88-177 Hz octave where the
  // drums and bass play.
  for (const char* name : {"Theme A", "Theme B", "Climax"})
    EXPECT_GE(Section(name).bandDb[1], Section(name).bandDb[2]) << name;
  // The kick falls below 60 Hz within about 60 ms and does not ring on.
  Song kick = meter::NoteSong(*song_, 0, 48, 112, 0.25, 1.5);
  std::vector<float> frames = RenderSong(kick);
  meter::PitchFall fall = meter::MeasurePitchFall(frames.data(), kick.totalFrames);
  EXPECT_GE(fall.below60Ms, 0.0);
  EXPECT_LE(fall.below60Ms, 60.0);
  EXPECT_LE(fall.ringMs, 400.0);
}

TEST_F(RenderedSong, BuildAndEnding) {
  SCOPED_TRACE(Table());
  // The build brightens: the 4-16 kHz band of its last two bars 6 dB above
  // its first two.
  EXPECT_GE(Bars(55, 56).highDb, Bars(49, 50).highDb + 6.0);
  // The last chord has its bass root and is heard as D.
  meter::RangeFigures ending = Bars(89, 91);
  EXPECT_GE(ending.lowShareDb, -30.0);
  EXPECT_EQ(ending.root, 2);
}

// Note-ons of a channel in a span of bars: (place in 1/64 beats from the
// span's start, note, velocity).
std::multiset<std::tuple<int, int, int>> NotesIn(const Song& song, int channel, int firstBar, int bars) {
  double beatTicks = 60.0 / song.tempo * kFrameRate / song.framesPerTick;
  double start = (firstBar - 1) * 4 * beatTicks, end = start + bars * 4 * beatTicks;
  std::multiset<std::tuple<int, int, int>> notes;
  for (const meter::ScoreNote& n : meter::ScoreNotes(song)) {
    if (n.channel != channel || n.tick + 0.5 < start || n.tick + 0.5 >= end) continue;
    notes.insert({int(std::lround((n.tick - start) / (beatTicks / 64))), n.note, n.velocity});
  }
  return notes;
}

TEST(EmbeddedSong, ScoreVariesAndSwings) {
  Song song = EmbeddedSong();
  // Bars 73-80 are no repeat of 57-64: most of their notes differ.
  size_t same = 0, total = 0;
  for (int c = 0; c < 16; ++c) {
    std::multiset<std::tuple<int, int, int>> late = NotesIn(song, c, 73, 8), early = NotesIn(song, c, 57, 8);
    total += late.size();
    for (const auto& n : late) same += early.count(n) ? 1 : 0;
  }
  EXPECT_GT(total, 0u);
  EXPECT_LT(double(same) / double(total), 0.5) << same << " of " << total << " notes of bars 73-80 repeat 57-64";
  // No drum or bass bar runs unchanged for more than eight bars.
  for (int c : {0, 1}) {
    int first = 0;
    EXPECT_LE(meter::LongestRepeat(song, c, 4, &first), 8) << "channel " << c << " from bar " << first;
  }
  // The hats' off-beat sixteenths come a few hundredths of a beat late, and
  // their velocities vary.
  double beatTicks = 60.0 / song.tempo * kFrameRate / song.framesPerTick;
  double late = 0;
  int offbeats = 0;
  std::set<int> velocities;
  for (const meter::ScoreNote& n : meter::ScoreNotes(song)) {
    if (n.channel != 0 || n.note != 54) continue;
    velocities.insert(n.velocity);
    double inBeat = std::fmod(n.tick / beatTicks, 1.0);
    for (double sixteenth : {0.25, 0.75}) {
      if (std::fabs(inBeat - sixteenth) < 0.1) {
        late += inBeat - sixteenth;
        ++offbeats;
      }
    }
  }
  ASSERT_GT(offbeats, 0);
  EXPECT_GE(late / offbeats, 0.015);
  EXPECT_LE(late / offbeats, 0.06);
  EXPECT_GE(velocities.size(), 8u);
}

// Every channel with notes can be heard on its own: rendered alone, its
// loudest 400 ms reach -30 LUFS somewhere in the song. A channel's render
// stops as soon as it gets there, and the channels render on every core.
constexpr double kAudibleAlone = -30.0;

double LoudestAlone(const Song& song, int channel) {
  Song solo = meter::SoloSong(song, channel);
  SongEngine engine(solo);
  std::vector<float> frames(size_t(solo.BufferFrames()) * 2);
  constexpr uint32_t kChunk = 10 * kFrameRate;
  constexpr uint32_t kWindow = 17640;  // 400 ms, measured across chunk edges
  const uint32_t total = uint32_t(solo.RenderedFrames());
  double loudest = -std::numeric_limits<double>::infinity();
  while (engine.position() < total && loudest < kAudibleAlone) {
    uint32_t from = engine.position();
    uint32_t count = std::min(kChunk, total - from);
    engine.Render(frames.data() + size_t(from) * 2, count);
    uint32_t start = from > kWindow ? from - kWindow : 0;
    uint32_t end = std::min(from + count, solo.totalFrames);
    if (end > start) loudest = std::max(loudest, meter::PeakMomentaryLufs(frames.data() + size_t(start) * 2, end - start));
  }
  return loudest;
}

TEST(EmbeddedSong, EveryChannelAudibleAlone) {
  Song song = EmbeddedSong();
  std::vector<int> channels;
  for (int c = 0; c < 16; ++c)
    if (meter::FirstNoteFrame(song, c) != UINT32_MAX) channels.push_back(c);
  EXPECT_EQ(channels.size(), 15u);  // every channel but the empty 14

  std::vector<double> loudest(channels.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < channels.size();) loudest[i] = LoudestAlone(song, channels[i]);
  };
  std::vector<std::unique_ptr<RenderThread>> workers(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& t : workers) t = std::make_unique<RenderThread>(work);
  for (auto& t : workers) t->join();
  for (size_t i = 0; i < channels.size(); ++i) EXPECT_GE(loudest[i], kAudibleAlone) << "channel " << channels[i];
}

}  // namespace
}  // namespace corvanelle
