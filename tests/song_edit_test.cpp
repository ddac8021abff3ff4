// Solo and mute: a song that plays some channels only sounds like those
// channels of the whole song, and channel lists parse as the tools take them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "song/render.h"
#include "song/song_builder.h"
#include "song/song_edit.h"

namespace corvanelle {
namespace {

// A voice whose output is its key value (note / 128) while it is held.
Ref KeyVoice(SongBuilder& b) {
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  return b.Node(kVoiceOutput, {key, b.Const(1.0), gate}, {}, false);
}

// Channels 1, 2 and 3 hold notes; channel 3's level is a controller, and
// channel 2 also plays through trigger controller 112.
Song ThreeChannels() {
  SongBuilder b;
  for (int c = 1; c <= 3; ++c) b.Instrument(c, KeyVoice(b));
  b.SetGate(3, b.Mix(3), b.Node(kControllerInput, {b.Const(1.0)}, {uint16_t(3 * 128 + 7)}));
  b.Controller(3, 0, 7, 64);
  b.NoteOn(1, 0, 64, 100);
  b.NoteOn(2, 2, 32, 100);
  b.Controller(2, 4, 112, 90);  // note 60
  b.NoteOn(3, 1, 96, 100);
  return b.Build(64 * 8);
}

TEST(SongEditTest, ASongWithSomeChannelsSoundsLikeThoseChannelsAlone) {
  Song song = ThreeChannels();
  std::vector<float> all = RenderSong(song);
  EXPECT_TRUE(RenderSong(WithChannels(song, kAllChannels)) == all);
  std::vector<float> sum(all.size(), 0.0f);
  for (int c = 1; c <= 3; ++c) {
    std::vector<float> alone = RenderSong(WithChannels(song, uint16_t(1u << c)));
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += alone[i];
  }
  EXPECT_TRUE(sum == all);  // key values are exact in floats: the parts add up to the whole
  // Channel 2 muted: its note and its trigger note are gone, channel 3 keeps
  // its controller.
  std::vector<float> muted = RenderSong(WithChannels(song, PlayedChannels(0, 1u << 2)));
  const size_t lastFrame = 2 * (64 * 8 - 1);
  EXPECT_EQ(muted[lastFrame], float(64 / 128.0 + 0.5 * 96 / 128.0));
  EXPECT_EQ(all[lastFrame], float(64 / 128.0 + (32 + 60) / 128.0 + 0.5 * 96 / 128.0));
}

TEST(SongEditTest, ChannelListsParse) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t mask;
  } cases[] = {{"4", true, 1u << 4},    {"0,15", true, 1u << 0 | 1u << 15}, {"1,1", true, 1u << 1}, {"16", false, 0},
               {"", false, 0},          {"1,,2", false, 0},                 {"a", false, 0},         {"-1", false, 0},
               {"3,", false, 0}};
  for (const Case& c : cases) {
    uint16_t mask = 0;
    std::string error;
    EXPECT_EQ(ParseChannelList(c.text, &mask, &error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(mask, c.mask) << c.text;
    else EXPECT_NE(error.find("is not a channel"), std::string::npos) << error;
  }
  EXPECT_EQ(PlayedChannels(0, 0), kAllChannels);
  EXPECT_EQ(PlayedChannels(1u << 3 | 1u << 4, 1u << 4), 1u << 3);
}

TEST(SongEditTest, PositionsInBarsAndBeatsAreFrames) {
  struct Case {
    const char* text;
    int beatsPerBar;
    float tempo;
    bool ok;
    uint64_t frame;
  } cases[] = {
      {"1", 4, 100.0f, true, 0},
      {"57", 4, 100.0f, true, 224 * 26460},          // 224 beats of 26,460 frames
      {"57:3", 4, 100.0f, true, 226 * 26460},
      {"2:1.5", 3, 120.0f, true, 3 * 22050 + 11025},  // 3.5 beats of 22,050 frames
      {"2:2.25", 4, 97.0f, true, 143211},              // 5.25 beats × 2,646,000 / 97 = 143,211.34
      {"0", 4, 100.0f, false, 0},
      {"5:5", 4, 100.0f, false, 0},
      {"5:0.5", 4, 100.0f, false, 0},
      {"x", 4, 100.0f, false, 0},
      {"3:", 4, 100.0f, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t frame = 0;
    std::string error;
    EXPECT_EQ(ParsePosition(c.text, c.beatsPerBar, c.tempo, &frame, &error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(frame, c.frame) << c.text;
    else EXPECT_FALSE(error.empty());
  }
  int64_t bar;
  double beat;
  BarAndBeat(226 * 26460 + 13230, 4, 100.0f, &bar, &beat);
  EXPECT_EQ(bar, 57);
  EXPECT_EQ(beat, 3.5);
}

}  // namespace
}  // namespace corvanelle
