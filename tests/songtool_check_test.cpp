// The song check: each warning on the smallest source that shows it, at its
// line and column, nothing on the harmless variant next to it; and the first
// version of the song Corvanelle with its key and chord plan.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/songtool/lint.h"

namespace corvanelle::songtool {
namespace {

// Lines 1-9: a pitched lead with 8 voices (channel 1), a legato line
// (channel 2) and a two-piece kit (channel 0) whose notes are not pitches.
const char kHead[] = R"(tempo 120
length 8 bars
instrument lead channel 1 voices 8 {
  env = Envelope(attack: 0, decay: 0.1, sustain: 0.5, release: 0.1, gain: 1) voice
  out = VoiceOutput(UnisonOscillator(width: 1, amplitude: 0.3) saw keytrack, env, AliveGate(env))
}
instrument line channel 2 glide 0.2 voices 8 root VoiceOutput(UnisonOscillator(width: 1, amplitude: 1) keytrack, 1, 1)
instrument kick channel 0 keys 36 root VoiceOutput(UnisonOscillator(increment: 0.003, width: 1, amplitude: 1), 1, 1)
instrument snare channel 0 keys 38 root VoiceOutput(Noise(0, 1), 1, 1)
)";

std::vector<std::string> Check(const std::string& body, bool* compiled = nullptr) {
  std::vector<Diagnostic> errors, warnings;
  bool ok = CheckSong({{"c.cvsong", kHead + body}}, &errors, &warnings);
  if (compiled) *compiled = ok;
  std::vector<std::string> out;
  // Errors are listed before warnings, so when a source fails, element 0 is an error; the
  // declaration-error test relies on this by reading only got[0].
  for (const Diagnostic& d : errors) out.push_back(d.Format());
  for (const Diagnostic& d : warnings) out.push_back(d.Format());
  return out;
}

// Each case pairs a source that shows one warning with a harmless variant that must produce
// nothing. Every case has to compile, and the warnings must come back in the listed order.
TEST(SongCheck, EachWarningAtItsLineAndNothingOnTheHarmlessVariant) {
  struct Case {
    const char* what;
    std::string body;  // from line 10
    // Each entry is only the start of a diagnostic; any text after it is not checked.
    std::vector<std::string> expected;
  } cases[] = {
      {"a note outside the key",
       "key C major\nchords {\n  1:1 C\n}\nscore {\n  1:2 ch 1 F#4 1/2\n}\n",
       {"c.cvsong:15:3: warning: F#4 is outside the key of C major at bar 1 beat 2, and the chord there, C, does not "
        "hold it either"}},
      {"... unless the chord holds it",
       "key C major\nchords {\n  1:1 D7\n}\nscore {\n  1:2 ch 1 F#4 1/2\n}\n", {}},
      {"... and drums have no key",
       "key C major\nscore {\n  1:1 ch 0 38 1/4\n}\n", {}},
      {"a note held a semitone against a chord tone",
       "key C major\nchords {\n  1:1 C every 2 bars\n}\nscore {\n  1:3 ch 1 F4 2\n}\n",
       {"c.cvsong:15:3: warning: F4 is held for 2 beats against E of the chord C (C E G), a semitone away, from bar 1 "
        "beat 3"}},
      {"... but a short passing note is not held",
       "key C major\nchords {\n  1:1 C\n}\nscore {\n  1:3 ch 1 F4 1\n}\n", {}},
      {"a bass note outside the chord on a strong beat",
       "chords {\n  1:1 C\n  2:1 G\n}\nscore {\n  1:1 ch 1 C2 1\n  2:1 ch 1 C2 1\n  2:2 ch 1 F2 1\n}\n",
       {"c.cvsong:16:3: warning: the bass note C2 at bar 2 beat 1 is not in the chord G (G B D)"}},
      {"a pattern running past the next placement",
       "pattern long channel 1 length 2 bars {\n  0 C4 8\n}\npattern next channel 1 {\n  0 E4 4\n}\n"
       "score {\n  1:1 play long\n  2:1 play next\n}\n",
       {"c.cvsong:17:3: warning: pattern 'long' placed here (bars 1-2) runs past the placement of 'next' at line 18 "
        "(bar 2 beat 1): both play 'lead' in bar 2"}},
      {"two lines at once on one instrument",
       "pattern a channel 1 {\n  0 C4 4\n}\nscore {\n  1:1 play a\n  1:1 play a transpose 7\n}\n",
       {"c.cvsong:15:3: warning: pattern 'a' placed here plays 'lead' at the same time as 'a' placed at line 14 (bar 1)"}},
      {"repetitions of a pattern longer than their spacing",
       "pattern a channel 1 {\n  0 C4 6\n}\nscore {\n  1:1 play a x 2 every 1 bar\n}\n",
       {"c.cvsong:14:3: warning: the repetitions of pattern 'a' placed here overlap on 'lead' (bar 2): the pattern is "
        "longer than the spacing of its repetitions"}},
      {"... but two instruments of a kit play together",
       "pattern k channel 0 {\n  0 36 1\n}\npattern s channel 0 {\n  0 38 1\n}\nscore {\n  1:1 play k\n  1:1 play s\n}\n",
       {}},
      {"more notes at once than voices",
       "score {\n  1:1 ch 1 C4+D4+E4+F4+G4+A4+B4+C5 2\n  1:2 ch 1 D5 1\n}\n",
       {"c.cvsong:12:3: warning: 'lead' holds 9 notes at once at bar 1 beat 2, more than its 8 voices: the oldest voice "
        "is stolen"}},
      {"... but a legato line has one voice by design",
       "score {\n  1:1 ch 2 C4+D4+E4+F4+G4+A4+B4+C5+D5 2\n}\n", {}},
      {"a note no instrument takes",
       "score {\n  1:1 ch 0 C3 1/4\n}\n",
       {"c.cvsong:11:3: warning: note C3 (48) on channel 0 (bar 1 beat 1) is never heard: no instrument of the "
        "channel takes it (the channel answers keys 36 and 38)"}},
      {"a controller nothing reads",
       "score {\n  1:1 ch 1 ctl 7 100\n}\n",
       {"c.cvsong:11:3: warning: controller 7 of channel 1 changes here, but no ControllerInput reads it (ch 1 ctl 7), "
        "so the change does nothing"}},
      {"without a key and chords, no harmony checks",
       "score {\n  1:1 ch 1 C2+C#2 4\n}\n", {}},
  };
  for (const Case& c : cases) {
    bool compiled = false;
    std::vector<std::string> got = Check(c.body, &compiled);
    EXPECT_TRUE(compiled) << c.what;
    // A wrong count stops the test at this case and prints the first diagnostic received, since
    // comparing entries would be meaningless.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what << "\n" << (got.empty() ? "" : got[0]);
    // If a diagnostic is shorter than its expected prefix, substr returns the whole of it, and the
    // comparison fails.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, c.expected[i].size()), c.expected[i]) << c.what;
  }
}

TEST(SongCheck, DeclarationErrorsAndSongsThatDoNotCompile) {
  struct Case {
    std::string body;
    const char* expected;
  } cases[] = {
      {"key H major\n", "c.cvsong:10:5: error: 'H' is not a note name"},
      {"key D blues\n", "c.cvsong:10:7: error: unknown scale 'blues'"},
      {"key D minor\nkey F major\n", "c.cvsong:11:1: error: the key is declared twice (first at line 10)"},
      {"chords {\n  1:1 Dmaj13\n}\n", "c.cvsong:11:7: error: 'Dmaj13' is not a chord"},
      {"chords {\n  1:1 Dm G\n}\n", "c.cvsong:11:10: error: several chords on one line need 'every L'"},
      {"chords {\n  1:1 C/H\n}\n", "c.cvsong:11:9: error: expected the bass note after '/'"},
      {"score {\n  1:1 ch 1 ctl 3 300\n}\n", "c.cvsong:11:18: error: a controller value 300 is out of range"},
  };
  for (const Case& c : cases) {
    // Starting from true means the EXPECT_FALSE below fails unless Check really writes false.
    bool compiled = true;
    std::vector<std::string> got = Check(c.body, &compiled);
    EXPECT_FALSE(compiled) << c.body;
    ASSERT_FALSE(got.empty()) << c.body;
    EXPECT_EQ(got[0].substr(0, std::string(c.expected).size()), c.expected) << got[0];
  }
}

// The mistakes of the song's first version: the 8-bar build patterns placed
// at bar 53 run four bars into the climax, and the counter-melody holds E
// over the F of D minor in bars 58 and 74.
TEST(SongCheck, FindsTheMistakesOfTheFirstVersionOfTheSong) {
  // The v1 source is read from the fixtures directory named by CORVANELLE_SONGTOOL_FIXTURES.
  const std::string path = std::string(CORVANELLE_SONGTOOL_FIXTURES) + "/corvanelle-v1.cvsong";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Reads the whole file into one string. The extra parentheses around the first iterator make
  // this a variable definition rather than a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Returns the 1-based line number of the first place the given text appears, as a string: one
  // plus the count of newlines before it. The expected warnings are built from this, so they
  // follow the fixture's layout instead of fixed line numbers. A missing piece of text records a
  // failure.
  auto lineOf = [&](const std::string& content) {
    size_t at = text.find(content);
    EXPECT_NE(at, std::string::npos) << content;
    return std::to_string(1 + std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n'));
  };
  std::vector<Diagnostic> errors, warnings;
  // The v1 song has to compile, because its mistakes are reported as warnings, not errors.
  ASSERT_TRUE(CheckSong({{"v1.cvsong", text}}, &errors, &warnings));
  std::string all;
  // Every warning ends with a newline, so searching for expected + "\n" only matches a warning
  // whose text ends exactly where the expected text ends.
  for (const Diagnostic& d : warnings) all += d.Format() + "\n";
  // The three warnings are the two build patterns placed at bar 53 that overlap the climax
  // placements at bar 57, and the held E4 of counterA. Other warnings are allowed.
  for (const std::string& expected : {
           "v1.cvsong:" + lineOf("53:1 play bassBuild") +
               ":3: warning: pattern 'bassBuild' placed here (bars 53-60) runs past the placement of 'bassA' at line " +
               lineOf("57:1 play bassA") + " (bar 57 beat 1): both play 'bass' in bars 57-60",
           "v1.cvsong:" + lineOf("53:1 play stabsBuild") +
               ":3: warning: pattern 'stabsBuild' placed here (bars 53-60) runs past the placement of 'stabsA' at line " +
               lineOf("57:1 play stabsA") + " (bar 57 beat 1): both play 'stabs' in bars 57-60",
           "v1.cvsong:" + lineOf("  4 E4 4 84") +
               ":3: warning: E4 is held for 4 beats against F of the chord Dm (D F A), a semitone away, from bar 58 beat "
               "1 (pattern 'counterA' placed at line " + lineOf("57:1 play counterA") + "); also at bar 74",
       })
    EXPECT_NE(all.find(expected + "\n"), std::string::npos) << expected << "\n\nall warnings:\n" << all;
}

}  // namespace
}  // namespace corvanelle::songtool
