// corvanelle-render --diagnose: the first frame that goes wrong and the node
// that made it, on small songs that make a NaN through a division and an
// infinity through feedback; nothing on a healthy song.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/diagnose.h"
#include "tools/songtool/songtool.h"

namespace corvanelle {
namespace {

struct Compiled {
  Song song;
  NodeNames names;
};

Compiled CompileWithNames(const std::string& source) {
  std::vector<uint8_t> bytes;
  std::vector<songtool::Diagnostic> errors;
  std::string map, error;
  songtool::CompileOptions options;
  options.map = &map;
  Compiled c;
  EXPECT_TRUE(songtool::CompileSong({{"d.cvsong", source}}, &bytes, &errors, options)) << errors[0].Format();
  EXPECT_TRUE(LoadSong(bytes.data(), bytes.size(), &c.song, &error)) << error;
  EXPECT_TRUE(c.names.Parse(map, "d.map", &error)) << error;
  return c;
}

// The name the map gives a word.
std::string NameOf(const Compiled& c, uint32_t word) {
  auto it = c.names.words.find(word);
  return it == c.names.words.end() ? "?" : it->second.name;
}

TEST(DiagnoseTest, FindsTheNodeThatMakesANaNAndTheWayToTheOutput) {
  // A triangle whose peak sits at the period's start, with no increment,
  // divides 0 by 0; the note starts on beat 2 (tick 413, frame 26,432).
  Compiled c = CompileWithNames(R"(tempo 100
length 1 bars
instrument lead channel 1 {
  env = Envelope(attack: 0, decay: 0, sustain: 1, release: 0, gain: 1) voice
  tri = UnisonOscillator(width: 0, amplitude: 1) triangle
  out = VoiceOutput(Multiply(tri, env), 1, AliveGate(env))
}
score {
  1:2 ch 1 C4 1
}
)");
  Diagnosis d = Diagnose(c.song, c.song.RenderedFrames(), nullptr, nullptr);
  ASSERT_TRUE(d.found);
  EXPECT_FALSE(d.outputOverflow);
  EXPECT_EQ(d.frame, 26432u);
  ASSERT_EQ(d.origin.size(), 1u);
  EXPECT_EQ(NameOf(c, d.origin[0]), "lead.tri");
  std::vector<std::string> chain;
  for (uint32_t w : d.chain) chain.push_back(NameOf(c, w));
  EXPECT_EQ(chain, (std::vector<std::string>{"lead.tri", "(in lead.out)", "lead.out", "lead", "mix1", "gate1",
                                              "(the sum of all channels)", "(output)"}));
  EXPECT_TRUE(d.reachesOutput);
  std::string report = DiagnosisReport(d, c.song, c.names);
  EXPECT_NE(report.find("frame 26432 (0.599 s): the first NaN or infinite value\n  made by word "), std::string::npos) << report;
  EXPECT_NE(report.find(" UnisonOscillator 'lead.tri' (d.cvsong:5:3)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("its inputs after the frame: increment 0, phase 0, width 0, coarse 0, fine 0, amplitude 1"),
            std::string::npos)
      << report;
}

TEST(DiagnoseTest, FindsTheFeedbackLoopWhoseGrowthBecomesAnInfinity) {
  // grow doubles every frame; the engine's arithmetic stops at the largest
  // double, but beyond 2^128 the output is an infinity in the file, from
  // frame 127 on. A second, healthy channel plays meanwhile.
  Compiled c = CompileWithNames(R"(tempo 100
length 1 bars
grow = Add(Multiply(grow, 2), 1)
output = Add(grow, gate2)
instrument pad channel 2 root VoiceOutput(0.5, 1, 1)
score {
  1:1 ch 2 C4 1
}
)");
  Diagnosis d = Diagnose(c.song, c.song.RenderedFrames(), nullptr, nullptr);
  ASSERT_TRUE(d.found);
  EXPECT_TRUE(d.outputOverflow);
  EXPECT_EQ(d.frame, 127u);
  std::vector<std::string> origin;
  for (uint32_t w : d.origin) origin.push_back(NameOf(c, w));
  EXPECT_EQ(origin, (std::vector<std::string>{"grow", "(in grow)"}));
  std::string report = DiagnosisReport(d, c.song, c.names);
  EXPECT_NE(report.find("frame 127 (0.003 s): the output goes beyond the float range, an infinity in the file\n"
                        "  made by a feedback loop of\n"),
            std::string::npos)
      << report;
}

TEST(DiagnoseTest, AHealthySongHasNothingToReport) {
  Compiled c = CompileWithNames(R"(tempo 100
length 2 bars
instrument pad channel 2 {
  env = Envelope(attack: 10 ms, decay: 100 ms, sustain: 0.5, release: 100 ms, gain: 1) voice
  out = VoiceOutput(UnisonOscillator(width: 1, amplitude: 0.5) saw keytrack, env, AliveGate(env))
}
score {
  1:1 ch 2 C4+E4 2
}
)");
  Diagnosis d = Diagnose(c.song, c.song.RenderedFrames(), nullptr, nullptr);
  EXPECT_FALSE(d.found);
  EXPECT_TRUE(d.lingering.empty());
}

}  // namespace
}  // namespace corvanelle
