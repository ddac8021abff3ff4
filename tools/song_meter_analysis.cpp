// Spectral, stereo and score figures of a song: octave bands, the tonal
// energy per pitch class against a key, L/R correlation and mono fold-down
// loss per range, the pitch fall of a drum note, and repeated bars in the
// score.

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "tools/song_meter.h"
#include "tools/song_meter_internal.h"

namespace corvanelle::meter {
namespace {

constexpr size_t kWindow = 16384;  // 2.7 Hz bins: semitones apart down to 170 Hz
constexpr size_t kHop = 4096;
constexpr double kBinHz = kFrameRate / double(kWindow);
// A spectral peak counts as tonal when it stands 15 dB above the median of
// the bins around it, 6 dB above the bins five away (a sine's main lobe is
// four bins wide; a burst of noise, a snare's say, makes lobes three times
// wider), and is at most 70 dB below the block's strongest bin. Any local
// maximum, prominent or not, can be the fundamental whose overtones are left
// out: a bass note riding on a kick's broad tail is no peak of its own
// surroundings, yet its fifth harmonic is no wrong note.
constexpr double kProminence = 31.6;
constexpr size_t kMedianSpan = 24;
constexpr double kNarrowness = 4.0;
constexpr size_t kLobeBins = 5;
constexpr double kPeakFloor = 1e-7;
// A peak is an overtone when it lies within this many cents of harmonic
// 2..kMaxHarmonic of a stronger, lower series.
constexpr double kOvertoneCents = 30.0;
constexpr int kMaxHarmonic = 10;
constexpr double kLowestFundamentalHz = 30.0;
constexpr double kRootLowHz = 40.0;
constexpr double kHighLowHz = 4000.0, kHighHighHz = 16000.0, kLowShareHz = 120.0;
constexpr size_t kCorrelationWindow = 17640;  // 400 ms

struct Peak {
  double hz, power;
  bool tonal;  // narrow and prominent: counted as a note; other peaks only explain overtones
};

double Db(double ratio) { return ratio > 0 ? 10.0 * std::log10(ratio) : -std::numeric_limits<double>::infinity(); }

// The spectral figures of one analysis block.
struct Block {
  double band[kOctaveBands] = {};
  double total = 0, high = 0, low = 0;
  double chroma[12] = {};
  double allPartials[12] = {};  // every tonal peak from 40 Hz up, by pitch class
};

class Fft {
 public:
  Fft() : in_(fftw_alloc_real(kWindow)), out_(fftw_alloc_complex(kWindow / 2 + 1)) {
    plan_ = fftw_plan_dft_r2c_1d(int(kWindow), in_, out_, FFTW_ESTIMATE);
  }
  ~Fft() {
    fftw_destroy_plan(plan_);
    fftw_free(in_);
    fftw_free(out_);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;
  double* in() { return in_; }
  // |X_k|^2 added to power[k], k = 0 .. kWindow / 2.
  void AddPower(double* power) {
    fftw_execute(plan_);
    for (size_t k = 0; k <= kWindow / 2; ++k) power[k] += out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
  }

 private:
  double* in_;
  fftw_complex* out_;
  fftw_plan plan_;
};

// Local maxima of a power spectrum, with their frequency refined between
// bins, their power summed over the main lobe and whether they count as
// notes, from the lowest fundamental up to the top of the tonal range.
std::vector<Peak> TonalPeaks(const std::vector<double>& power) {
  std::vector<Peak> peaks;
  double strongest = *std::max_element(power.begin(), power.end());
  if (strongest <= 0) return peaks;
  size_t lo = size_t(kLowestFundamentalHz / kBinHz), hi = size_t(kChromaHighHz * 1.03 / kBinHz);
  std::vector<double> around;
  for (size_t k = std::max<size_t>(lo, kLobeBins); k <= hi && k + kMedianSpan < power.size(); ++k) {
    double p = power[k];
    if (!(p > power[k - 1] && p >= power[k + 1]) || p < strongest * kPeakFloor) continue;
    // Near the bottom of the spectrum the surroundings are cut at bin 1.
    size_t from = k > kMedianSpan ? k - kMedianSpan : 1;
    around.assign(power.begin() + long(from), power.begin() + long(k + kMedianSpan + 1));
    std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
    double median = around[around.size() / 2];
    bool tonal = p >= median * kProminence && p >= kNarrowness * std::max(power[k - kLobeBins], power[k + kLobeBins]);
    double a = std::log(power[k - 1] + 1e-300), b = std::log(p), c = std::log(power[k + 1] + 1e-300);
    double bend = a - 2 * b + c;
    double offset = bend < 0 ? 0.5 * (a - c) / bend : 0.0;
    // The power of the whole lobe, three bins either way, so that a note
    // with vibrato is not weaker than its own overtones.
    double lobe = 0;
    for (size_t j = k - 3; j <= k + 3; ++j) lobe += power[j];
    peaks.push_back({(double(k) + offset) * kBinHz, lobe, tonal});
  }
  return peaks;
}

int PitchClass(double hz) {
  long note = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
  return int(((note % 12) + 12) % 12);
}

// Adds the power of every tonal peak from 40 Hz up to `partials`.
void AddPartials(const std::vector<Peak>& peaks, double* partials) {
  for (const Peak& p : peaks)
    if (p.tonal && p.hz >= kRootLowHz && p.hz <= kChromaHighHz) partials[PitchClass(p.hz)] += p.power;
}

// Adds the tonal power of the peaks in the tonal range to `chroma`, by the
// note each peak sounds, leaving out overtones of stronger, lower peaks: p
// is an overtone when a stronger peak q below it is the fundamental or the
// second harmonic of a series that p also belongs to (harmonic 2..10). The
// second harmonic matters for short bass notes, whose fundamental smears
// over several bins while their upper harmonics stay sharp.
void AddChroma(const std::vector<Peak>& peaks, double* chroma) {
  for (size_t i = 0; i < peaks.size(); ++i) {
    const Peak& p = peaks[i];
    if (!p.tonal || p.hz < kChromaLowHz || p.hz > kChromaHighHz) continue;
    bool overtone = false;
    for (size_t j = 0; j < i && !overtone; ++j) {
      const Peak& q = peaks[j];
      if (q.power <= p.power) continue;
      for (int below = 1; below <= 2 && !overtone; ++below) {
        double fundamental = q.hz / below;
        if (fundamental < kLowestFundamentalHz) continue;
        double n = std::round(p.hz / fundamental);
        overtone = n > below && n <= kMaxHarmonic &&
                   std::fabs(1200.0 * std::log2(p.hz / (n * fundamental))) < kOvertoneCents;
      }
    }
    if (overtone) continue;
    chroma[PitchClass(p.hz)] += p.power;
  }
}

std::vector<Block> AnalyseBlocks(const float* frames, size_t frameCount) {
  std::vector<Block> blocks;
  std::vector<double> taper(kWindow);
  double taperPower = 0;
  for (size_t i = 0; i < kWindow; ++i) {
    taper[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(kWindow));
    taperPower += taper[i] * taper[i];
  }
  // Scaled so that a full-scale sine in both channels has power 1.
  const double scale = 2.0 / (double(kWindow) * taperPower);
  Fft fft;
  std::vector<double> power(kWindow / 2 + 1);
  for (size_t start = 0; start < frameCount; start += kHop) {
    std::fill(power.begin(), power.end(), 0.0);
    for (int c = 0; c < 2; ++c) {
      double* in = fft.in();
      for (size_t i = 0; i < kWindow; ++i) {
        size_t f = start + i;
        float v = f < frameCount ? frames[2 * f + c] : 0.0f;
        in[i] = std::isfinite(v) ? double(v) * taper[i] : 0.0;
      }
      fft.AddPower(power.data());
    }
    Block b;
    for (size_t k = 1; k < power.size(); ++k) {
      power[k] *= scale;
      double hz = double(k) * kBinHz;
      b.total += power[k];
      if (hz < kLowShareHz) b.low += power[k];
      if (hz >= kHighLowHz && hz < kHighHighHz) b.high += power[k];
      if (hz >= kOctaveLowHz) {
        int band = int(std::floor(std::log2(hz / kOctaveLowHz)));
        if (band < kOctaveBands) b.band[band] += power[k];
      }
    }
    std::vector<Peak> peaks = TonalPeaks(power);
    AddChroma(peaks, b.chroma);
    AddPartials(peaks, b.allPartials);
    blocks.push_back(b);
  }
  return blocks;
}

using Ebur128 = std::unique_ptr<ebur128_state, void (*)(ebur128_state*)>;
void Destroy(ebur128_state* state) { ebur128_destroy(&state); }

// Integrated loudness of a range, as it is or folded down to mono.
double RangeLoudness(const float* frames, size_t first, size_t end, bool mono) {
  Ebur128 state(ebur128_init(2, unsigned(kFrameRate), EBUR128_MODE_I), Destroy);
  if (!state) return std::nan("");
  constexpr size_t kPiece = 4410;
  float piece[2 * kPiece];
  for (size_t at = first; at < end; at += kPiece) {
    size_t n = std::min(kPiece, end - at);
    for (size_t i = 0; i < n; ++i) {
      float l = frames[2 * (at + i)], r = frames[2 * (at + i) + 1];
      if (!std::isfinite(l)) l = 0;
      if (!std::isfinite(r)) r = 0;
      if (mono) l = r = 0.5f * (l + r);
      piece[2 * i] = l;
      piece[2 * i + 1] = r;
    }
    ebur128_add_frames_float(state.get(), piece, n);
  }
  double lufs = -std::numeric_limits<double>::infinity();
  ebur128_loudness_global(state.get(), &lufs);
  return lufs;
}

double Correlation(const float* frames, size_t first, size_t end) {
  double weighted = 0, weights = 0;
  for (size_t at = first; at < end; at += kCorrelationWindow) {
    size_t stop = std::min(end, at + kCorrelationWindow);
    double ll = 0, rr = 0, lr = 0;
    for (size_t f = at; f < stop; ++f) {
      double l = frames[2 * f], r = frames[2 * f + 1];
      if (!std::isfinite(l) || !std::isfinite(r)) continue;
      ll += l * l;
      rr += r * r;
      lr += l * r;
    }
    double energy = ll + rr;
    if (energy <= 0) continue;
    double correlation = ll > 0 && rr > 0 ? lr / std::sqrt(ll * rr) : 0.0;
    weighted += correlation * energy;
    weights += energy;
  }
  return weights > 0 ? weighted / weights : 0.0;
}

}  // namespace

struct Analysis::Blocks {
  std::vector<Block> blocks;
};

Analysis::Analysis(const float* frames, size_t frameCount, const Key& key)
    : frames_(frames), frameCount_(frameCount), key_(key), blocks_(std::make_unique<Blocks>()) {
  blocks_->blocks = AnalyseBlocks(frames, frameCount);
}

Analysis::~Analysis() = default;

RangeFigures Analysis::Range(double startSeconds, double endSeconds) const {
  RangeFigures r;
  size_t first = std::min(frameCount_, size_t(std::max(0.0, startSeconds) * kFrameRate + 0.5));
  size_t end = std::min(frameCount_, size_t(std::max(0.0, endSeconds) * kFrameRate + 0.5));
  r.startSeconds = double(first) / kFrameRate;
  r.endSeconds = double(end) / kFrameRate;
  r.lufs = -std::numeric_limits<double>::infinity();
  if (end <= first) return r;
  r.lufs = RangeLoudness(frames_, first, end, false);
  r.monoLossDb = std::isfinite(r.lufs) ? r.lufs - RangeLoudness(frames_, first, end, true) : 0.0;
  r.correlation = Correlation(frames_, first, end);

  // Blocks whose centre lies in the range.
  Block sum;
  size_t count = 0;
  for (size_t i = 0; i < blocks_->blocks.size(); ++i) {
    size_t centre = i * kHop + kWindow / 2;
    if (centre < first || centre >= end) continue;
    const Block& b = blocks_->blocks[i];
    for (int k = 0; k < kOctaveBands; ++k) sum.band[k] += b.band[k];
    sum.total += b.total;
    sum.high += b.high;
    sum.low += b.low;
    for (int k = 0; k < 12; ++k) sum.chroma[k] += b.chroma[k];
    for (int k = 0; k < 12; ++k) sum.allPartials[k] += b.allPartials[k];
    ++count;
  }
  if (count == 0) return r;
  for (int k = 0; k < kOctaveBands; ++k) r.bandDb[k] = Db(sum.band[k] / sum.total);
  r.highDb = Db(sum.high / double(count));
  r.lowShareDb = Db(sum.low / sum.total);
  double tonal = 0, outside = 0;
  for (int k = 0; k < 12; ++k) {
    r.chroma[k] = sum.chroma[k];
    tonal += sum.chroma[k];
    if (key_.outside[k]) outside += sum.chroma[k];
  }
  r.outOfKeyShare = tonal > 0 ? outside / tonal : 0.0;
  double loudest = 0;
  for (int k = 0; k < 12; ++k) {
    if (sum.allPartials[k] > loudest) {
      loudest = sum.allPartials[k];
      r.root = k;
    }
  }
  return r;
}

bool ParseKey(const std::string& text, Key* key) {
  static const int kLetters[7] = {9, 11, 0, 2, 4, 5, 7};  // A .. G
  std::string t;
  for (char c : text)
    if (c != ' ') t += c;
  if (t.empty()) return false;
  char letter = char(std::toupper(static_cast<unsigned char>(t[0])));
  if (letter < 'A' || letter > 'G') return false;
  int tonic = kLetters[letter - 'A'];
  size_t at = 1;
  if (at < t.size() && (t[at] == '#' || t[at] == 'b')) tonic += t[at++] == '#' ? 1 : -1;
  std::string mode = t.substr(at);
  for (char& c : mode) c = char(std::tolower(static_cast<unsigned char>(c)));
  bool minor;
  if (mode == "m" || mode == "min" || mode == "minor") {
    minor = true;
  } else if (mode.empty() || mode == "maj" || mode == "major") {
    minor = false;
  } else {
    return false;
  }
  // Natural minor plus the raised seventh of the harmonic minor; major.
  static const int kMinor[8] = {0, 2, 3, 5, 7, 8, 10, 11};
  static const int kMajor[7] = {0, 2, 4, 5, 7, 9, 11};
  Key k;
  k.name = text;
  for (bool& o : k.outside) o = true;
  if (minor) {
    for (int step : kMinor) k.outside[(tonic + step + 12) % 12] = false;
  } else {
    for (int step : kMajor) k.outside[(tonic + step + 12) % 12] = false;
  }
  *key = k;
  return true;
}

RangeFigures MeasureBars(const float* frames, size_t frameCount, const Layout& layout, int firstBar, int lastBar) {
  double bar = layout.BarSeconds();
  // Only the frames of the range (and one analysis window on) are analysed.
  size_t first = std::min(frameCount, size_t((firstBar - 1) * bar * kFrameRate));
  size_t end = std::min(frameCount, size_t(lastBar * bar * kFrameRate) + kWindow);
  Analysis analysis(frames + 2 * first, end - first, layout.key);
  double offset = double(first) / kFrameRate;
  RangeFigures r = analysis.Range((firstBar - 1) * bar - offset, lastBar * bar - offset);
  r.startSeconds += offset;
  r.endSeconds += offset;
  return r;
}

PitchFall MeasurePitchFall(const float* frames, size_t frameCount) {
  PitchFall fall;
  // The mono sum through a two-pole low-pass near 300 Hz, so that a click
  // does not add crossings.
  std::vector<double> x(frameCount);
  const double a = std::exp(-2.0 * M_PI * 300.0 / kFrameRate);
  double s1 = 0, s2 = 0, peak = 0;
  for (size_t f = 0; f < frameCount; ++f) {
    double v = double(frames[2 * f]) + double(frames[2 * f + 1]);
    if (!std::isfinite(v)) v = 0;
    s1 = (s1 - v) * a + v;
    s2 = (s2 - s1) * a + s1;
    x[f] = s2;
    peak = std::max(peak, std::fabs(v));
  }
  if (peak <= 0) return fall;
  size_t onset = 0;
  while (onset < frameCount && std::fabs(double(frames[2 * onset]) + frames[2 * onset + 1]) < peak * 1e-3) ++onset;
  // Upward zero crossings, placed between samples.
  std::vector<double> crossings;
  for (size_t f = onset + 1; f < frameCount; ++f)
    if (x[f - 1] < 0 && x[f] >= 0) crossings.push_back(double(f - 1) + x[f - 1] / (x[f - 1] - x[f]));
  static const double kTimesMs[5] = {10, 20, 40, 60, 100};
  for (size_t i = 0; i + 1 < crossings.size(); ++i) {
    double from = (crossings[i] - double(onset)) / kFrameRate * 1000.0;
    double to = (crossings[i + 1] - double(onset)) / kFrameRate * 1000.0;
    double hz = kFrameRate / (crossings[i + 1] - crossings[i]);
    for (int t = 0; t < 5; ++t)
      if (from <= kTimesMs[t] && kTimesMs[t] < to) fall.hzAt[t] = hz;
    if (fall.below60Ms < 0 && hz < 60.0) fall.below60Ms = from;
  }
  // Ring: the last 5 ms window whose peak is within 40 dB of the loudest.
  constexpr size_t kPiece = 220;
  size_t last = onset;
  for (size_t at = onset; at < frameCount; at += kPiece) {
    double m = 0;
    for (size_t f = at; f < std::min(frameCount, at + kPiece); ++f)
      m = std::max(m, std::fabs(double(frames[2 * f]) + frames[2 * f + 1]));
    if (m >= peak * 0.01) last = at + kPiece;
  }
  fall.ringMs = double(last - onset) / kFrameRate * 1000.0;
  return fall;
}

Song NoteSong(const Song& song, int channel, int note, int velocity, double beats, double seconds) {
  uint32_t offTick = uint32_t(std::lround(beats * 60.0 / song.tempo * kFrameRate / song.framesPerTick));
  std::vector<uint8_t> kept;
  TrackView track;
  for (TrackReader tracks(song.tracks.data()); tracks.Next(&track);) {
    const TrackHeader& h = track.header;
    if (!h.PlaysNotes()) {
      kept.insert(kept.end(), track.Start(), track.End());
    } else if (!h.IsController() && int(h.channel) == channel) {
      // One event: the note at tick 0, its note-off `beats` later.
      uint32_t tick = h.IsNoteOn() ? 0 : offTick;
      AppendTrack(&kept, h.kind, h.channel, h.controller, {{tick, uint8_t(note), uint8_t(velocity)}});
    } else {
      AppendTrack(&kept, h.kind, h.channel, h.controller, {});
    }
  }
  Song s = song;
  s.SetTracks(std::move(kept));
  return ShortenedSong(s, uint32_t(seconds * kFrameRate));
}

std::vector<ScoreNote> ScoreNotes(const Song& song) {
  std::vector<ScoreNote> notes;
  TrackView track;
  for (TrackReader tracks(song.tracks.data()); tracks.Next(&track);) {
    const TrackHeader& h = track.header;
    int channel = int(h.channel);
    for (uint32_t i = 0; i < h.eventCount; ++i) {
      if (h.IsNoteOn()) notes.push_back({track.Tick(i), channel, track.Value(i), track.Velocity(i)});
      if (h.IsController() && h.controller >= kFirstTriggerController && track.Value(i) != 0)
        notes.push_back({track.Tick(i), channel, int(h.controller) - 52, track.Value(i)});
    }
  }
  std::stable_sort(notes.begin(), notes.end(), [](const ScoreNote& a, const ScoreNote& b) { return a.tick < b.tick; });
  return notes;
}

int LongestRepeat(const Song& song, int channel, int beatsPerBar, int* firstBar) {
  double beatTicks = 60.0 / song.tempo * kFrameRate / song.framesPerTick;
  double barTicks = beatTicks * beatsPerBar, grid = beatTicks / 64.0;
  std::map<int, std::vector<std::vector<int>>> bars;  // bar index from 0 -> (place, note, velocity)
  for (const ScoreNote& n : ScoreNotes(song)) {
    if (n.channel != channel) continue;
    int bar = int(std::floor((n.tick + grid / 2) / barTicks));
    int place = int(std::lround((n.tick - bar * barTicks) / grid));
    bars[bar].push_back({place, n.note, n.velocity});
  }
  for (auto& [bar, events] : bars) std::sort(events.begin(), events.end());
  int best = 0, run = 0, runStart = 0, previous = -2;
  const std::vector<std::vector<int>>* last = nullptr;
  for (const auto& [bar, events] : bars) {
    if (last && bar == previous + 1 && events == *last) {
      ++run;
    } else {
      run = 1;
      runStart = bar;
    }
    if (run > best) {
      best = run;
      if (firstBar) *firstBar = runStart + 1;
    }
    last = &events;
    previous = bar;
  }
  return best;
}

}  // namespace corvanelle::meter
