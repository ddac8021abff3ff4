#pragma once
// Measurements of a rendered song as a mastering engineer and an arranger
// take them: loudness (ITU-R BS.1770, through libebur128), true and sample
// peaks, DC offset, non-numbers, gaps of silence; per section and per bar the
// loudness, the stereo correlation and what a mono fold-down loses, octave
// band levels and the share of tonal energy on notes outside the key; the
// pitch fall of a drum; and solo versions of a song that play one channel's
// notes only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/song_file.h"

namespace corvanelle::meter {

// Below this magnitude in both lanes a frame counts as silent (-60 dBFS).
constexpr double kSilenceLevel = 0.001;

struct Section {
  std::string name;
  double startSeconds = 0;
};

// ---------------------------------------------------------------- spectra and stereo

// Octave bands: band b spans kOctaveLowHz × 2^b .. twice that, centred near
// 31.5, 63, 125, ... 16 kHz.
constexpr int kOctaveBands = 10;
constexpr double kOctaveLowHz = 22.097;
// The tonal range the key figure looks at.
constexpr double kChromaLowHz = 170.0, kChromaHighHz = 2100.0;

// Figures of one time range of a render.
struct RangeFigures {
  double startSeconds = 0, endSeconds = 0;
  double lufs = 0;          // integrated; -inf when silent
  double correlation = 0;   // L/R, energy-weighted mean over 400 ms windows
  double monoLossDb = 0;    // loudness of L/R minus that of the mono fold-down (L+R)/2 on both sides
  double bandDb[kOctaveBands] = {};   // octave band power relative to the range's total power, dB
  double highDb = 0;        // 4-16 kHz power, dB relative to a full-scale sine in both channels
  double lowShareDb = 0;    // power below 120 Hz relative to the total, dB
  double chroma[12] = {};   // tonal power per pitch class in 170-2100 Hz (C first), summed
  double outOfKeyShare = 0; // share of that power on the key's outside notes (0 without a key)
  // The pitch class (0 = C) with the most tonal power from 40 Hz to 2.1 kHz,
  // octaves and overtones included: the note the range is heard on (-1: no
  // tonal power).
  int root = -1;
};

struct SectionFigures {
  std::string name;
  RangeFigures figures;
};

// A key as the set of pitch classes (0 = C) it leaves out.
struct Key {
  std::string name;
  bool outside[12] = {};
};

// How the measured song is laid out in time: its tempo and bar length, its
// sections, and the key whose outside notes are counted (none when empty).
struct Layout {
  double tempo = 100;
  int beatsPerBar = 4;
  std::vector<Section> sections;
  Key key;
  double BarSeconds() const { return beatsPerBar * 60.0 / tempo; }
};

struct Report {
  size_t frames = 0;
  double integratedLufs = 0;
  double truePeakDb = 0;  // highest of both channels, dBTP
  double samplePeak = 0;  // largest magnitude of a finite sample
  double dcOffset[2] = {0, 0};
  size_t nonFinite = 0;  // NaN and infinite samples
  double firstSoundSeconds = -1, lastSoundSeconds = -1;  // -1: no sound at all
  double longestSilenceSeconds = 0, longestSilenceStart = 0;  // between first and last sound
  bool hasKey = false;
  std::vector<SectionFigures> sections;
  std::vector<RangeFigures> bars;      // bar n (from 1) at index n - 1
  std::vector<RangeFigures> barPairs;  // bars 1-2, 3-4, ...
};

// Measures interleaved stereo frames. Sections are given by their start
// times in ascending order; each ends where the next starts, the last at the
// end of the frames.
Report Measure(const float* frames, size_t frameCount, const Layout& layout);

// The figures of one range of bars (from `firstBar` to `lastBar`, both
// counted from 1 and included).
RangeFigures MeasureBars(const float* frames, size_t frameCount, const Layout& layout, int firstBar, int lastBar);

// Two-bar spans (and sections) whose loudness is more than this far below
// the whole song's count as without signal for the stereo limits.
constexpr double kSignalBelowSongLu = 30.0;
// The limits the report marks with '!': correlation below, mono loss above,
// share of outside notes above.
constexpr double kMinCorrelation = 0.3, kMaxMonoLossDb = 3.0, kMaxOutOfKeyShare = 0.10;

// The loudest momentary loudness (400 ms window, LUFS) anywhere in the frames:
// whether a part can be heard at all.
double PeakMomentaryLufs(const float* frames, size_t frameCount);

// The embedded song's layout: 100 beats per minute, its arrangement's
// sections, D minor.
Layout CorvanelleLayout();
// Any other song's: its tempo, one section, no key.
Layout PlainLayout(double tempo);

// Parses "Name:bar,Name:bar,..." (bars of four beats at `tempo`, counted from
// 1, in ascending order) into sections. On a malformed list returns false
// and sets `error` to what is wrong with which entry.
bool ParseSections(const std::string& text, double tempo, std::vector<Section>* sections,
                   std::string* error = nullptr);

// "Dm", "D minor", "F#", "Bb major", ...: a minor key allows its natural and
// harmonic minor scales (D minor leaves out D#, F#, G# and B), a major key its
// major scale. False on anything else.
bool ParseKey(const std::string& text, Key* key);

// The pitch of a falling drum note, from a render of the note alone.
struct PitchFall {
  double hzAt[5] = {};  // at 10, 20, 40, 60 and 100 ms after the onset (0: no cycle there)
  double below60Ms = -1;  // first time the pitch is below 60 Hz; -1: never within the note
  double ringMs = 0;      // until the level stays 40 dB below its peak
};
PitchFall MeasurePitchFall(const float* frames, size_t frameCount);

// A copy of `song` whose score plays one note on `channel` at the start and
// releases it after `beats` beats; the song ends after `seconds`.
Song NoteSong(const Song& song, int channel, int note, int velocity, double beats, double seconds);

// ---------------------------------------------------------------- the score

struct ScoreNote {
  uint32_t tick;
  int channel, note, velocity;  // note-ons, including trigger controllers 112..127
};
std::vector<ScoreNote> ScoreNotes(const Song& song);

// The longest run of consecutive bars in which `channel` plays the same
// notes at the same places with the same velocities (within 1/64 beat),
// bars with notes only. Returns the run's length in bars and its first bar.
int LongestRepeat(const Song& song, int channel, int beatsPerBar, int* firstBar);

// A copy of `song` whose score plays only channel `channel`: every other
// channel's note tracks and trigger-controller tracks (112..127) are emptied,
// so their gates never wake; ordinary controller tracks stay.
Song SoloSong(const Song& song, int channel);

// The frame of the first note event of a channel (a note-on, or a trigger
// controller 112..127 with a non-zero value); UINT32_MAX when it plays none.
uint32_t FirstNoteFrame(const Song& song, int channel);

// A copy of `song` that ends after `frames` frames (whole blocks), for
// renders of its beginning.
Song ShortenedSong(const Song& song, uint32_t frames);

// Reads a 32-bit float stereo WAV file into interleaved frames.
bool ReadWav(const char* path, std::vector<float>* frames, std::string* error);

// The report as printed by corvanelle-meter: the whole song's figures and a
// table of the sections, with tables of every bar and two-bar span when
// `bars` is set. Figures past the limits above are marked '!'.
std::string FormatReport(const Report& report, bool bars = false);
// One table line for a range, and the table's heading; `judged` marks the
// figures past their limits.
std::string FormatRange(const std::string& name, const RangeFigures& figures, bool hasKey, bool judged);
std::string RangeHeader(const char* first, bool hasKey);
// The figures of every section, bar and two-bar span as comma-separated
// values with a heading line (for pictures and spreadsheets); -999 stands
// for minus infinity.
std::string FormatCsv(const Report& report);

}  // namespace corvanelle::meter
