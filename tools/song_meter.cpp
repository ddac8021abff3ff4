// Loudness, peaks, DC, silence and per-section figures of rendered frames,
// and solo versions of a song for listening to one channel at a time.

#include "tools/song_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "song/song_edit.h"
#include "tools/song_meter_internal.h"

namespace corvanelle::meter {
namespace {

using Ebur128 = std::unique_ptr<ebur128_state, void (*)(ebur128_state*)>;

// ebur128_destroy takes the address of the pointer, so this wrapper gives it the plain deleter
// signature the unique_ptr needs.
void Destroy(ebur128_state* state) { ebur128_destroy(&state); }

// Two channels at kFrameRate; the mode bits decide which figures the state can later report.
Ebur128 NewMeter(int mode) { return Ebur128(ebur128_init(2, unsigned(kFrameRate), mode), Destroy); }

// libebur128 needs finite input; non-numbers are counted elsewhere and fed
// as silence. Frames go in pieces so that no copy of the song is made.
void Feed(ebur128_state* state, const float* frames, size_t first, size_t end) {
  // 4410 frames are 100 ms at 44,100 Hz; the stack buffer holds both lanes of one piece.
  constexpr size_t kPiece = 4410;
  float piece[2 * kPiece];
  for (size_t at = first; at < end; at += kPiece) {
    // The last piece may be short: first 0, end 10000 feeds 4410, 4410, then 1180 frames.
    size_t n = std::min(kPiece, end - at);
    for (size_t i = 0; i < 2 * n; ++i) {
      float v = frames[2 * at + i];
      piece[i] = std::isfinite(v) ? v : 0.0f;
    }
    // n counts frames, and the library reads 2n interleaved floats.
    ebur128_add_frames_float(state, piece, n);
  }
}

}  // namespace

Report Measure(const float* frames, size_t frameCount, const Layout& layout) {
  Report r;
  r.frames = frameCount;

  // Integrated loudness and true peak come from a single pass over the whole render.
  Ebur128 state = NewMeter(EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  Feed(state.get(), frames, 0, frameCount);
  ebur128_loudness_global(state.get(), &r.integratedLufs);
  double truePeak = 0;
  for (unsigned c = 0; c < 2; ++c) {
    double peak = 0;
    ebur128_true_peak(state.get(), c, &peak);
    // True peak is linear per channel; the louder channel is kept before conversion to dB.
    truePeak = std::max(truePeak, peak);
  }
  // A silent render has peak 0, and log10(0) gives minus infinity here.
  r.truePeakDb = 20.0 * std::log10(truePeak);

  double sum[2] = {0, 0};
  // first == SIZE_MAX means no loud frame yet; runStart is where the current quiet run began.
  size_t first = SIZE_MAX, last = 0, runStart = 0, longest = 0, longestStart = 0;
  bool inSilence = false;
  for (size_t f = 0; f < frameCount; ++f) {
    bool loud = false;
    for (int c = 0; c < 2; ++c) {
      float v = frames[2 * f + c];
      // Non-finite values are counted per sample, so a frame with both lanes NaN adds 2, and they
      // take no part in peak, DC or the loudness test.
      if (!std::isfinite(v)) {
        ++r.nonFinite;
        continue;
      }
      double a = std::fabs(double(v));
      r.samplePeak = std::max(r.samplePeak, a);
      sum[c] += v;
      // One lane at or above kSilenceLevel is enough to make the whole frame loud.
      if (a >= kSilenceLevel) loud = true;
    }
    if (loud) {
      if (first == SIZE_MAX) first = f;
      // A quiet run is only measured when a loud frame ends it, so trailing silence never counts:
      // loud 0..99, quiet 100..299, loud at 300 gives longest 200 frames starting at frame 100.
      if (inSilence && f - runStart > longest) {
        longest = f - runStart;
        longestStart = runStart;
      }
      inSilence = false;
      last = f;
    } else if (!inSilence && first != SIZE_MAX) {
      inSilence = true;
      runStart = f;
    }
  }
  // The mean divides by every frame; an empty render gives 0 instead of dividing by zero.
  for (int c = 0; c < 2; ++c) r.dcOffset[c] = frameCount ? sum[c] / double(frameCount) : 0;
  // Without any loud frame these fields keep their defaults of -1 and 0.
  if (first != SIZE_MAX) {
    r.firstSoundSeconds = double(first) / kFrameRate;
    r.lastSoundSeconds = double(last) / kFrameRate;
    r.longestSilenceSeconds = double(longest) / kFrameRate;
    r.longestSilenceStart = double(longestStart) / kFrameRate;
  }

  // The spectral analysis is built once here, and every Range call below reads from it.
  Analysis analysis(frames, frameCount, layout.key);
  r.hasKey = false;
  // hasKey is true when the key leaves out at least one pitch class; a default Key leaves none
  // out.
  for (bool o : layout.key.outside) r.hasKey = r.hasKey || o;
  const std::vector<Section>& sections = layout.sections;
  for (size_t i = 0; i < sections.size(); ++i) {
    // Each section ends where the next starts, and the last one at the end of the render.
    double end = i + 1 < sections.size() ? sections[i + 1].startSeconds : double(frameCount) / kFrameRate;
    r.sections.push_back({sections[i].name, analysis.Range(sections[i].startSeconds, end)});
  }
  double bar = layout.BarSeconds();
  double songSeconds = double(frameCount) / kFrameRate;
  // Bars step from 0 s until one starts at or after the end: at 100 bpm a bar is 2.4 s, so a 10 s
  // render gives 5 bars, the last from 9.6 s, clamped by Range at 10 s.
  for (int b = 0; b * bar < songSeconds; ++b) r.bars.push_back(analysis.Range(b * bar, (b + 1) * bar));
  // Pairs start at bars 1, 3, 5, and so on; a pair reaching past the end is clamped like a bar.
  for (int b = 0; b * bar < songSeconds; b += 2) r.barPairs.push_back(analysis.Range(b * bar, (b + 2) * bar));
  return r;
}

double PeakMomentaryLufs(const float* frames, size_t frameCount) {
  Ebur128 state = NewMeter(EBUR128_MODE_M);
  double loudest = -std::numeric_limits<double>::infinity();
  constexpr size_t kStep = 4410;  // 100 ms
  // Momentary loudness covers the last 400 ms fed, so it is read after each 100 ms step. Failed
  // reads are skipped, and with no successful read the result stays minus infinity, as for an
  // empty render.
  for (size_t at = 0; at < frameCount; at += kStep) {
    Feed(state.get(), frames, at, std::min(frameCount, at + kStep));
    double lufs;
    if (ebur128_loudness_momentary(state.get(), &lufs) == EBUR128_SUCCESS) loudest = std::max(loudest, lufs);
  }
  return loudest;
}

Layout CorvanelleLayout() {
  Layout layout;
  layout.tempo = 100.0;
  // Start bars become seconds at this tempo: Theme A at bar 9 starts at (9-1)*4*60/100 = 19.2 s.
  ParseSections("Intro:1,Theme A:9,Theme B:25,Breakdown:41,Build:49,Climax:57,Outro:81,Tail:93", layout.tempo,
                &layout.sections);
  ParseKey("Dm", &layout.key);
  return layout;
}

Layout PlainLayout(double tempo) {
  Layout layout;
  layout.tempo = tempo;
  // One section spanning the whole render; the default Key leaves hasKey false in Measure.
  layout.sections = {{"Song", 0.0}};
  return layout;
}

bool ParseSections(const std::string& text, double tempo, std::vector<Section>* sections, std::string* error) {
  std::string ignored;
  // Callers may pass no error string; messages then go to a local that is thrown away.
  if (!error) error = &ignored;
  sections->clear();
  if (text.empty()) {
    *error = "the list is empty; give Name:bar,Name:bar,...";
    return false;
  }
  size_t at = 0;
  // The `<=` together with the break below makes a trailing comma yield an empty last entry:
  // "A:1," fails with "entry 2 is empty".
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    // The last colon splits name from bar, so names may contain colons: "Part:2:5" gives name
    // "Part:2" at bar 5.
    size_t colon = item.rfind(':');
    if (item.empty()) {
      *error = "entry " + std::to_string(sections->size() + 1) + " is empty";
      return false;
    }
    if (colon == std::string::npos || colon == 0) {
      *error = "'" + item + "' is not Name:bar";
      return false;
    }
    char* end = nullptr;
    std::string number = item.substr(colon + 1);
    double bar = std::strtod(number.c_str(), &end);
    // strtod must use up the whole number text, and `!(bar >= 1)` also rejects NaN; fractional
    // bars such as 1.5 pass.
    if (number.empty() || *end != 0 || !(bar >= 1) || !std::isfinite(bar)) {
      *error = "'" + item + "': the bar must be a number from 1 (bars count from 1)";
      return false;
    }
    // Four beats per bar whatever the layout's beatsPerBar: at 120 bpm, bar 3 starts at 2*4*60/120
    // = 4 s.
    double seconds = (bar - 1) * 4 * 60.0 / tempo;
    // Starts must strictly increase, so a repeated bar number is rejected.
    if (!sections->empty() && seconds <= sections->back().startSeconds) {
      *error = "'" + item + "' does not start after '" + sections->back().name + "'; list sections in ascending bars";
      return false;
    }
    sections->push_back({item.substr(0, colon), seconds});
    at = comma + 1;
    if (comma == text.size()) break;
  }
  return true;
}

// The mask has only bit `channel` set, so channel must lie in 0..15 to fit 16 bits.
Song SoloSong(const Song& song, int channel) { return WithChannels(song, uint16_t(1u << channel)); }

uint32_t FirstNoteFrame(const Song& song, int channel) {
  uint32_t first = UINT32_MAX;
  TrackView track;
  for (TrackReader tracks(song.tracks.data()); tracks.Next(&track);) {
    const TrackHeader& h = track.header;
    // Note-on tracks and trigger controllers from kFirstTriggerController up count; ordinary
    // controllers and note-offs are skipped.
    bool startsNotes = h.IsNoteOn() || (h.IsController() && h.controller >= kFirstTriggerController);
    if (int(h.channel) != channel || !startsNotes) continue;
    for (uint32_t i = 0; i < h.eventCount; ++i) {
      if (track.Value(i) == 0) continue;  // a trigger controller set to 0 starts nothing
      first = std::min(first, track.Tick(i) * song.framesPerTick);
    }
  }
  return first;
}

Song ShortenedSong(const Song& song, uint32_t frames) {
  Song s = song;
  // The length is rounded up to whole ticks, then capped at the song's own: 1000 frames at 256 per
  // tick gives 4 ticks, 1024 frames.
  uint32_t blocks = (frames + song.framesPerTick - 1) / song.framesPerTick;
  s.totalFrames = std::min(song.totalFrames, blocks * song.framesPerTick);
  return s;
}

bool ReadWav(const char* path, std::vector<float>* frames, std::string* error) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  uint8_t h[44];
  bool ok = std::fread(h, 1, sizeof h, f) == sizeof h;
  // The header must match one fixed 44-byte layout: fmt size 16, format 3 (float), 2 channels,
  // rate kFrameRate, 32 bits, and "data" right after. This is checked only when all 44 bytes were
  // read.
  if (ok && (std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVEfmt ", 8) || ReadU32(h + 16) != 16 ||
             (h[20] | h[21] << 8) != 3 || (h[22] | h[23] << 8) != 2 || ReadU32(h + 24) != kFrameRate ||
             (h[34] | h[35] << 8) != 32 || std::memcmp(h + 36, "data", 4))) {
    std::fclose(f);
    *error = "not a 44,100 Hz stereo 32-bit float WAV file with a 44-byte header";
    return false;
  }
  // A short read skips the format test above and is reported here instead.
  if (!ok) {
    std::fclose(f);
    *error = "shorter than a WAV header";
    return false;
  }
  // The data chunk size is in bytes, at four bytes per float sample.
  uint32_t bytes = ReadU32(h + 40);
  frames->assign(bytes / 4, 0.0f);
  size_t got = std::fread(frames->data(), 4, frames->size(), f);
  std::fclose(f);
  if (got != frames->size()) {
    *error = "the data chunk is shorter than its header says";
    return false;
  }
  // Dropping an odd last sample leaves whole stereo frames only.
  frames->resize(frames->size() & ~size_t(1));
  return true;
}

namespace {

const char* const kPitchNames[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"};

// The three strongest pitch classes of a range, strongest first.
std::string StrongestNotes(const RangeFigures& f) {
  int order[12];
  for (int i = 0; i < 12; ++i) order[i] = i;
  // Sorted by power, strongest first; the stable sort keeps C-first order among ties.
  std::stable_sort(order, order + 12, [&](int a, int b) { return f.chroma[a] > f.chroma[b]; });
  std::string out;
  // Listing stops at zero power, so a range with fewer tonal notes shows fewer names, or none.
  for (int i = 0; i < 3 && f.chroma[order[i]] > 0; ++i) out += std::string(i ? " " : "") + kPitchNames[order[i]];
  return out;
}

// A one-character mark column keeps the table lines aligned whether or not a figure is marked.
const char* Mark(bool bad) { return bad ? "!" : " "; }

}  // namespace

std::string FormatRange(const std::string& name, const RangeFigures& f, bool hasKey, bool judged) {
  std::string out;
  char line[512];
  int n = std::snprintf(line, sizeof line, "%-10s %7.1f %7.1f %7.2f %6.2f%s %5.2f%s |", name.c_str(), f.startSeconds,
                        f.endSeconds, f.lufs, f.correlation, Mark(judged && f.correlation < kMinCorrelation),
                        f.monoLossDb, Mark(judged && f.monoLossDb > kMaxMonoLossDb));
  out.append(line, size_t(n));
  for (int b = 0; b < kOctaveBands; ++b) {
    // A minus-infinity band level prints as -99 so the column holds a number.
    n = std::snprintf(line, sizeof line, " %4.0f", std::max(-99.0, f.bandDb[b]));
    out.append(line, size_t(n));
  }
  n = std::snprintf(line, sizeof line, " | %6.1f %6.1f", std::max(-99.0, f.highDb), std::max(-99.0, f.lowShareDb));
  out.append(line, size_t(n));
  if (hasKey) {
    // %% prints a literal percent sign after the share.
    n = std::snprintf(line, sizeof line, " %5.1f%%%s", 100.0 * f.outOfKeyShare,
                      Mark(judged && f.outOfKeyShare > kMaxOutOfKeyShare));
    out.append(line, size_t(n));
  }
  out += "  " + StrongestNotes(f);
  // root is -1 when the range has no tonal power; no note is named then.
  if (f.root >= 0) out += std::string(" (on ") + kPitchNames[f.root] + ")";
  out += "\n";
  return out;
}

std::string RangeHeader(const char* first, bool hasKey) {
  char line[512];
  // Column widths match those FormatRange prints, so headings sit above their figures.
  std::snprintf(line, sizeof line,
                "%-10s %7s %7s %7s %7s %6s |   31   63  125  250  500   1k   2k   4k   8k  16k | %6s %6s%s  %s\n", first,
                "from s", "to s", "LUFS", "corr", "mono", "4-16k", "<120", hasKey ? "  out" : "", "notes");
  return line;
}

std::string FormatReport(const Report& r, bool bars) {
  std::string out;
  char line[256];
  // Each formatted piece is cut at 255 characters by snprintf.
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  add("frames            %zu (%.2f s)\n", r.frames, double(r.frames) / kFrameRate);
  add("integrated        %.2f LUFS\n", r.integratedLufs);
  add("true peak         %.2f dBTP\n", r.truePeakDb);
  add("sample peak       %.4f (%.2f dBFS)\n", r.samplePeak, 20.0 * std::log10(r.samplePeak));
  add("DC offset         %.6f %.6f\n", r.dcOffset[0], r.dcOffset[1]);
  add("non-finite        %zu\n", r.nonFinite);
  add("sound             %.2f s to %.2f s\n", r.firstSoundSeconds, r.lastSoundSeconds);
  add("longest silence   %.2f s at %.2f s\n", r.longestSilenceSeconds, r.longestSilenceStart);
  // Ranges more than kSignalBelowSongLu below the song count as without signal and are not judged:
  // a song at -14 LUFS makes a section at -50 LUFS unjudged. A silent range at minus infinity is
  // never judged.
  double signal = r.integratedLufs - kSignalBelowSongLu;
  out += '\n';
  out += RangeHeader("section", r.hasKey);
  for (const SectionFigures& s : r.sections)
    out += FormatRange(s.name, s.figures, r.hasKey, s.figures.lufs >= signal);
  if (bars) {
    out += '\n';
    out += RangeHeader("bar", r.hasKey);
    for (size_t b = 0; b < r.bars.size(); ++b)
      out += FormatRange(std::to_string(b + 1), r.bars[b], r.hasKey, false);
    out += '\n';
    out += RangeHeader("bars", r.hasKey);
    for (size_t p = 0; p < r.barPairs.size(); ++p) {
      const RangeFigures& f = r.barPairs[p];
      // Span p covers bars 2p+1 and 2p+2, so p = 0 is named "1-2".
      std::string name = std::to_string(2 * p + 1);
      name += '-';
      name += std::to_string(2 * p + 2);
      out += FormatRange(name, f, r.hasKey, f.lufs >= signal);
    }
  }
  out += "\ncorr: L/R correlation, energy-weighted over 400 ms windows; mono: dB lost by a mono fold-down;\n"
         "31..16k: octave bands, dB of the total; 4-16k: dB of a full-scale sine; <120: dB of the total below 120 Hz;\n";
  out += "notes: the strongest notes in 170-2100 Hz (overtones left out), and the note heard most with octaves\n"
         "and overtones from 40 Hz up;\n";
  if (r.hasKey) out += "out: share of the tonal energy in 170-2100 Hz on notes outside the key; ";
  out += "'!' marks a figure past its limit.\n";
  return out;
}

namespace {

std::string CsvRow(const char* kind, const std::string& name, const RangeFigures& f) {
  std::string out = std::string(kind) + "," + name;
  char v[64];
  auto add = [&](double x) {
    // Non-finite figures, such as the minus-infinity loudness of a silent range, are written as
    // -999.
    std::snprintf(v, sizeof v, ",%.6g", std::isfinite(x) ? x : -999.0);
    out += v;
  };
  add(f.startSeconds);
  add(f.endSeconds);
  add(f.lufs);
  add(f.correlation);
  add(f.monoLossDb);
  for (double b : f.bandDb) add(b);
  add(f.highDb);
  add(f.lowShareDb);
  add(f.outOfKeyShare);
  for (double c : f.chroma) add(c);
  add(f.root);
  return out + "\n";
}

}  // namespace

std::string FormatCsv(const Report& r) {
  // The heading follows CsvRow's order: band0..band9, then the pitch classes C..B.
  std::string out = "kind,name,start,end,lufs,correlation,monoloss";
  for (int b = 0; b < kOctaveBands; ++b) out += ",band" + std::to_string(b);
  out += ",high,low,outside";
  for (const char* n : kPitchNames) out += std::string(",") + n;
  out += ",root\n";
  for (const SectionFigures& s : r.sections) out += CsvRow("section", s.name, s.figures);
  for (size_t b = 0; b < r.bars.size(); ++b) out += CsvRow("bar", std::to_string(b + 1), r.bars[b]);
  // Pair rows are named by their first bar only: "3" stands for bars 3-4.
  for (size_t p = 0; p < r.barPairs.size(); ++p) out += CsvRow("pair", std::to_string(2 * p + 1), r.barPairs[p]);
  return out;
}

}  // namespace corvanelle::meter
