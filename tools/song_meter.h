#pragma once
// Measurements of a rendered song as a mastering engineer takes them:
// loudness (ITU-R BS.1770, through libebur128), true and sample peaks, DC
// offset, non-numbers, gaps of silence, loudness per section; and solo
// versions of a song that play one channel's notes only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/song_file.h"

namespace corvanelle::meter {

constexpr double kSampleRate = 44100.0;
// Below this magnitude in both lanes a frame counts as silent (-60 dBFS).
constexpr double kSilenceLevel = 0.001;

struct Section {
  std::string name;
  double startSeconds = 0;
};

struct SectionLoudness {
  std::string name;
  double startSeconds = 0, endSeconds = 0;
  double lufs = 0;  // integrated over the section; -inf when silent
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
  std::vector<SectionLoudness> sections;
};

// Measures interleaved stereo frames. Sections are given by their start
// times in ascending order; each ends where the next starts, the last at the
// end of the frames.
Report Measure(const float* frames, size_t frameCount, const std::vector<Section>& sections);

// The loudest momentary loudness (400 ms window, LUFS) anywhere in the frames:
// whether a part can be heard at all.
double PeakMomentaryLufs(const float* frames, size_t frameCount);

// The sections of the embedded song's arrangement.
std::vector<Section> CorvanelleSections();

// Parses "Name:bar,Name:bar,..." (bars of four beats at `tempo`, counted from
// 1) into sections. False on a malformed list.
bool ParseSections(const std::string& text, double tempo, std::vector<Section>* sections);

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

// The report as printed by corvanelle-meter.
std::string FormatReport(const Report& report);

}  // namespace corvanelle::meter
