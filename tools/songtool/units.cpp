// Readable input values: the mappings of the engine's inputs, inverted.

#include "tools/songtool/units.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "engine/node.h"
#include "song/format.h"
#include "tools/songtool/node_types.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {
namespace {

// One step of 1/128 on the level law 2^((x - 0.75) × 128 / 6) is this many dB.
const double kDbPerUnit = 20.0 * std::log10(2.0) * 128.0 / 6.0;

// The engine's beat table, in beats (the engine stores the thirds as the
// nearest floats).
const Rational kBeatTable[kBeatTableSize] = {
    {1, 32}, {1, 24}, {3, 64}, {1, 16}, {1, 12}, {3, 32}, {1, 8},  {1, 6},  {3, 16}, {1, 4}, {1, 3},
    {3, 8},  {1, 2},  {2, 3},  {3, 4},  {1, 1},  {4, 3},  {3, 2},  {2, 1},  {8, 3},  {3, 1}, {4, 1},
    {6, 1},  {3, 2},  {5, 2},  {7, 2},  {9, 2},  {11, 2}, {13, 2}, {15, 2}, {3, 1},  {5, 1}, {7, 1},
};

// The smallest input that picks `beats` from the beat table (index / 32),
// or -1 when the table has no such length.
int BeatTableIndex(Rational beats) {
  // Turns a value written with a unit into the plain number that a node input reads, by inverting
  // that input's mapping. ConvertUnit picks a case by node type, input index and the mode bits in
  // the node's first parameter, then converts through helpers: Seconds and Semitones normalise
  // time and pitch, LevelOfDb and CutoffOf invert the level and cutoff laws, and BeatTableIndex
  // looks lengths up in kBeatTable. When no case matches, the error message names the units the
  // input accepts, or says that it takes plain numbers only.
  for (int i = 0; i < kBeatTableSize; ++i)
    if (kBeatTable[i] == beats) return i;
  return -1;
}

// Lists each distinct table length once, in table order, normalised and joined by commas.
// Duplicates such as 3/2 and 3 are skipped by comparing against every earlier entry.
std::string BeatTableLengths() {
  std::string out;
  for (int i = 0; i < kBeatTableSize; ++i) {
    bool again = false;
    for (int j = 0; j < i; ++j) again |= kBeatTable[j] == kBeatTable[i];
    if (again) continue;
    Rational r = Normalize(kBeatTable[i]);
    out += (out.empty() ? "" : ", ") + std::to_string(r.num) + (r.den == 1 ? "" : "/" + std::to_string(r.den));
  }
  return out;
}

double Seconds(const RefExpr& v, double tempo) {
  // Anything other than ms or beats is taken as seconds already. Beats use the tempo, so 2 beats
  // at 120 bpm are 1 s.
  if (v.unit == "ms") return v.amount / 1000.0;
  if (v.unit == "beats") return v.amount * 60.0 / tempo;
  return v.amount;
}

// 50 cents become 0.5 semitones, and any other unit passes through as semitones.
double Semitones(const RefExpr& v) { return v.unit == "cents" ? v.amount / 100.0 : v.amount; }

// The level law's input for a gain in dB: 0.75 is unity.
double LevelOfDb(double db) { return 0.75 + db / kDbPerUnit; }

// The cutoff input for a frequency, through the default mapping
// 2^(-(1 - x) × 10) of the Nyquist frequency, or its square.
double CutoffOf(double normalised, bool squared) {
  // Unsquared, half the Nyquist frequency (0.5) gives 1 + (-1)/10 = 0.9. Squared, 0.25 gives 0.5.
  return squared ? std::sqrt(normalised) : 1.0 + std::log2(normalised) / 10.0;
}

}  // namespace

// Returns the entry as stored, without normalising it.
Rational BeatTableEntry(int index) { return kBeatTable[index]; }

bool ConvertUnit(const UnitSite& site, const RefExpr& v, double tempo, int meter, double* out, std::string* error) {
  (void)meter;
  const TypeInfo* type = TypeOfId(site.type);
  // Names the input and node for error messages, falling back to the raw input index when the type
  // is unknown.
  std::string where = "input '" + (type ? InputName(*type, site.input) : std::to_string(site.input)) + "' of " +
                      (type ? type->name : "this node");
  const std::string& u = v.unit;
  bool time = u == "s" || u == "ms", beats = u == "beats", hz = u == "Hz", db = u == "dB",
       pitch = u == "st" || u == "cents";
  std::string accepts;  // what the input takes, for the message
  // On a value of 0 or less, this sets the error and returns false. The && in the callers then
  // short-circuits, so *out is left untouched.
  auto positive = [&](double x) {
    if (x > 0) return true;
    *error = "'" + v.text + "' must be above 0 here";
    return false;
  };
  switch (site.type) {
    case kUnisonOscillator:
      if (site.input == 0) {
        accepts = "Hz (2 × Hz / 44100)";
        if (hz) return *out = 2.0 * v.amount / kFrameRate, true;
      } else if (site.input == 3 || site.input == 4) {
        accepts = "st or cents";
        // 12 st give 12/128 = 0.09375 on input 3, but 12/1.28 = 9.375 on input 4.
        if (pitch) return *out = Semitones(v) / (site.input == 3 ? 128.0 : 1.28), true;
      }
      break;
    case kLfo:
      if (site.input != 0) break;
      if (site.param & 0x800) {
        accepts = "a period in beats, bars or as a note value (1/4 is one beat)";
        // A 1-beat period maps to 0.5, and each doubling subtracts 12/128, so 2 beats give
        // 0.40625.
        if (beats) return positive(v.amount) && (*out = 0.5 - 12.0 * std::log2(v.amount) / 128.0, true);
      } else {
        accepts = "Hz";
        if (hz) return positive(v.amount) && (*out = std::pow(v.amount / 44.1, 0.2), true);
      }
      break;
    case kEnvelope:
      if (site.input == 2 || site.input == 3 || site.input == 5) {
        accepts = "s, ms or beats";
        if (time || beats) {
          double frames = Seconds(v, tempo) * kFrameRate;
          // Times of one frame or less clamp to an input of 0.
          return *out = std::cbrt(std::max(frames - 1.0, 0.0) / 418381.75), true;
        }
      } else if (site.input == 6) {
        accepts = "dB";
        // Parameter bit 0x80 selects the level law, so -6 dB gives about 0.703. Without it the
        // result is a linear amplitude, so -6 dB gives about 0.501.
        if (db) return *out = (site.param & 0x80) ? LevelOfDb(v.amount) : std::pow(10.0, v.amount / 20.0), true;
      }
      break;
    case kBiquad:
    case kStateVariableFilter:
      // The Hz form applies only while parameter bit 0x80 is clear, and bit 0x40 selects the
      // squared cutoff mapping.
      if (site.input == 1 && !(site.param & 0x80)) {
        accepts = "Hz";
        if (!hz) break;
        if (!positive(v.amount)) return false;
        double normalised = v.amount / (kFrameRate / 2);
        if (site.type == kStateVariableFilter) {
          // The filter runs twice per frame: F = 2 sin(pi f / 88200).
          normalised = 2 * std::sin(std::numbers::pi * v.amount / (2 * kFrameRate));
        }
        return *out = CutoffOf(normalised, site.param & 0x40), true;
      }
      if (site.type == kBiquad && site.input == 3) {
        accepts = "dB (the peak's or shelf's gain)";
        if (db) return *out = LevelOfDb(v.amount), true;
      }
      break;
    case kDelay:
    case kAllpassDelay:
    case kFeedbackDelay: {
      if (site.input != 1) break;
      uint32_t mode = site.param & 15;
      if (mode == 0) {
        accepts = "a length from the beat table, as a note value (1/16, 1/8 dotted, 1/4 triplet) or in beats";
        if (!beats) break;
        // For a repeated length, the first matching index is used, which is the smaller input. One
        // beat, for example, is index 15, giving 15/32 = 0.46875.
        int index = BeatTableIndex(v.beats);
        if (index < 0) {
          *error = "the beat table has no length of " + BeatCountText(v.beats) + " beats ('" + v.text +
                   "'); its lengths in beats are " + BeatTableLengths();
          return false;
        }
        return *out = index / 32.0, true;
      }
      accepts = "s or ms";
      if (!time) break;
      // The low four parameter bits pick the divisor. Mode 3 yields half the time in seconds, and
      // modes 4 and above leave a plain frame count.
      double scale = mode == 1 ? 1640.0 : mode == 2 ? 5644.796875 : mode == 3 ? 2.0 * kFrameRate : 1.0;
      return *out = Seconds(v, tempo) * kFrameRate / scale, true;
    }
    case kGraphicEq:
    case kThreeBandEq:
      if (site.input >= 1) {
        accepts = "dB";
        if (db) return *out = LevelOfDb(v.amount), true;
      }
      break;
    case kCompressor:
      if (site.input == 2) {
        accepts = "dB (0 dB is full scale)";
        if (db) return *out = LevelOfDb(v.amount), true;
      } else if (site.input == 4 || site.input == 5) {
        accepts = "s or ms";
        // The release input (5) is divided by a further 10 compared with input 4.
        if (time) return *out = Seconds(v, tempo) * kFrameRate / 5644.796875 / (site.input == 5 ? 10.0 : 1.0), true;
      }
      break;
    case kInstrument:
      if (site.input == 1) {
        accepts = "st or cents";
        if (pitch) return *out = Semitones(v) / 128.0, true;
      } else if (site.input == 2) {
        accepts = "a glide length from the beat table, as a note value (1/16, 1/8 dotted, 1/4 triplet) or in beats";
        if (!beats) break;
        int index = BeatTableIndex(v.beats);
        // Index 32 is refused because 32/32 = 1.0 would mean a one-frame glide rather than 7
        // beats.
        if (index < 0 || index == 32) {
          *error = "the glide cannot be " + BeatCountText(v.beats) + " beats ('" + v.text +
                   "'); glide lengths in beats are " + BeatTableLengths() + ", except 7 (1.0 means a one-frame glide)";
          return false;
        }
        return *out = index / 32.0, true;
      }
      break;
    case kChannelGate:
      if (site.input == 1) {
        accepts = "dB";
        if (db) return *out = std::pow(10.0, v.amount / 20.0), true;
      }
      break;
    default:
      break;
  }
  // An empty accepts means that no case for this input takes any unit.
  if (accepts.empty())
    *error = "'" + v.text + "' has a unit, but " + where + " takes plain numbers only";
  else
    *error = "'" + v.text + "' does not fit " + where + ", which takes " + accepts;
  return false;
}

}  // namespace corvanelle::songtool
