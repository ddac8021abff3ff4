// The MIDI importer: pairs note-ons with their note-offs per track, channel
// and key, converts MIDI ticks to song beats (exactly at a constant tempo,
// at their real times under a tempo map), and writes patterns whose every
// event lands on the song tick the summary promises.

#include "tools/songtool/midi_import.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "tools/songtool/node_types.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {

// Song channel c for MIDI channel c + 1, except that indexes 0 and 9 (MIDI channels 1 and 10) swap
// song channels 9 and 0.
std::array<int, 16> DefaultChannelMap() {
  std::array<int, 16> map;
  for (int c = 0; c < 16; ++c) map[c] = c;
  map[9] = 0;
  map[0] = 9;
  return map;
}

bool ParseChannelMap(const std::string& text, std::array<int, 16>* map, std::string* error) {
  // Comma-separated MIDI:SONG entries are applied over the current map, later ones winning:
  // "10:3,1:0" sets index 9 to 3 and index 0 to 0 and leaves the rest. The map changes only if
  // every entry parses; an empty text or entry is an error. Numbers have at most two digits, so
  // stoi stays in range.
  std::array<int, 16> result = *map;
  auto number = [](const std::string& s, int lo, int hi, int* out) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoi(s);
    return *out >= lo && *out <= hi;
  };
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    std::string entry = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = entry.find(':');
    int midi = 0, song = 0;
    if (colon == std::string::npos || !number(entry.substr(0, colon), 1, 16, &midi) ||
        !number(entry.substr(colon + 1), 0, 15, &song)) {
      *error = "'" + entry + "' in the channel map is not MIDI:SONG (a MIDI channel 1 to 16, a song channel 0 to 15)";
      return false;
    }
    result[midi - 1] = song;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *map = result;
  return true;
}

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kTickSize = 64;          // frames per tick: the song's default, which the import keeps
constexpr uint64_t kLastTick = 0xFFFFFF;    // the last tick a track event can hold
constexpr uint64_t kTrackEvents = 65535;    // events a track holds
constexpr size_t kScoreEvents = size_t(1) << 23;  // events the compiler expands at most
constexpr int64_t kFractionDen = 64;        // finer positions are written as decimals
constexpr int kQueueEntries = 32;           // note-ons (or note-offs) an Instrument takes between ControlTicks
constexpr uint32_t kDefaultTempo = 500000;  // microseconds per quarter note until a tempo event
// Decimal places Decimal tries, from 0 up.
constexpr int kMaxDigits = 6;

// on and off are equal until the note-off arrives; offset is the note-on's byte, for messages.
struct Note {
  uint64_t on = 0, off = 0;  // in the file's ticks × the quantizer's scale
  uint8_t key = 0, velocity = 0;
  size_t offset = 0;
};

struct Controller {
  uint64_t at = 0;
  uint8_t number = 0, value = 0;
  size_t offset = 0;
};

// The notes and controllers of one MIDI channel in one track: one pattern.
struct Part {
  int track = 0, midiChannel = 0, songChannel = 0;
  std::vector<Note> notes;
  std::vector<Controller> controllers;
  std::string name;
};

// Segments are kept in increasing `at`, the first at 0.
struct TempoSegment {
  uint64_t at;      // scaled ticks
  uint32_t tempo;   // microseconds per quarter note
  u128 before;      // microseconds × division × scale up to `at`
};

struct Written {
  Rational beat;  // the position as written
  uint64_t tick;  // the song tick the compiler gives it
};

// Rounds to milliseconds and writes m:ss.mmm, with an hours field from one hour up: 75.5 s gives
// "1:15.500".
std::string TimeText(double seconds) {
  long long ms = std::llround(seconds * 1000);
  char text[48];
  if (ms >= 3600000)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
  return text;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A rational number of beats as the source writes it: "3", "2.5", "1+1/3",
// "0.347", "7/12".
std::string BeatsText(Rational r) {
  // Decimals are used when the denominator divides 1000, or divides 10^6 and exceeds kFractionDen;
  // digits grow until 10^digits is a multiple of it. 5/2 gives "2.5", 3/8 "0.375", 1/20 "0.05"
  // after zero-padding; 7/12 and 4/3 stay fractions, "7/12" and "1+1/3".
  int64_t whole = r.num / r.den, rest = r.num % r.den;
  std::string w = std::to_string(whole);
  if (rest == 0) return w;
  bool decimal = 1000 % r.den == 0 || (r.den > kFractionDen && 1000000 % r.den == 0);
  if (!decimal) return (whole ? w + "+" : "") + std::to_string(rest) + "/" + std::to_string(r.den);
  int digits = 1;
  int64_t scale = 10;
  while (scale % r.den) ++digits, scale *= 10;
  std::string frac = std::to_string(rest * (scale / r.den));
  frac.insert(0, size_t(digits) - frac.size(), '0');
  // A large whole part is written apart, so that no number in the source
  // runs past the digits the parser takes.
  return whole >= 1000000 ? w + "+0." + frac : w + "." + frac;
}

// A name the source accepts: lower case letters, digits and '_', from a letter.
std::string Identifier(const std::string& text) {
  // Keeps ASCII letters and digits, lower-cased, and turns each run of other bytes after the first
  // kept one into one '_': "Lead Synth #2" becomes "lead_synth_2". Copying stops at 40 characters,
  // trailing '_' go, and a leading digit gets a "track_" prefix.
  std::string id;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) id += char(std::tolower(c));
    else if (!id.empty() && id.back() != '_') id += '_';
    if (id.size() >= 40) break;
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  if (!id.empty() && !std::isalpha(static_cast<unsigned char>(id[0]))) id = "track_" + id;
  return id;
}

// Text safe inside a comment: printable ASCII.
std::string Printable(const std::string& text) {
  // Keeps the first 60 bytes; every byte outside 0x20..0x7E, each byte of a multi-byte character
  // included, becomes '?'.
  std::string out;
  for (unsigned char c : text.substr(0, 60)) out += c >= 0x20 && c < 0x7F ? char(c) : '?';
  return out;
}

// Turns a read MidiFile into song source and a summary. Run's steps feed each other in order:
// TempoMap builds the segments Meter reads for the song tempo, Collect pairs notes, Quantize moves
// their starts, Place turns times into written beats, song ticks and the song's length, and Write
// and Summarize render what Place found. A failing step sets *error_ and ends the import.
class Importer {
 public:
  Importer(const MidiFile& file, const ImportOptions& options, ImportResult* result, MidiMessage* error)
      : file_(file), options_(options), result_(result), error_(error), warnings_(&result->warnings) {}

  bool Run() {
    // Only formats 0 and 1 pass, and only a nonzero division in ticks per quarter note, from which
    // every time here is computed.
    if (file_.format > 1) {
      Fail(8, file_.format == 2 ? "format 2 (independent sequences) cannot be imported; export the song as format 1"
                                : "unknown format " + std::to_string(file_.format) + "; Standard MIDI Files are 0, 1 or 2");
      return false;
    }
    if (file_.division & 0x8000) {
      Fail(12, "the file counts time in SMPTE frames; export it with a division in ticks per quarter note");
      return false;
    }
    if (file_.division == 0) {
      Fail(12, "a division of 0 ticks per quarter note");
      return false;
    }
    // With quantizing every tick is multiplied by the quantize value q, so the 1/q grid, 4 ×
    // division / q file ticks, lies on whole scaled ticks (4 × division) even when division is no
    // multiple of q.
    scale_ = options_.quantize > 0 ? uint64_t(options_.quantize) : 1;
    TempoMap();
    Meter();
    if (!Collect()) return false;
    Quantize();
    if (!Place()) return false;
    Write();
    Summarize();
    return true;
  }

 private:
  void Fail(size_t offset, std::string text) { *error_ = {offset, std::move(text)}; }

  // ---- Time ----

  void TempoMap() {
    // Tempo events of all tracks are stably sorted by tick, so at one tick the later track wins. A
    // change at a segment's own tick replaces its tempo (the default at tick 0 included), a change
    // to the same tempo adds nothing, and neighbours made equal by replacements are merged. before
    // then sums ticks × tempo up to each segment.
    struct Change {
      uint64_t tick;
      int track;
      size_t index;
      uint32_t tempo;
    };
    std::vector<Change> changes;
    for (size_t t = 0; t < file_.tracks.size(); ++t)
      for (size_t i = 0; i < file_.tracks[t].events.size(); ++i) {
        const MidiEvent& e = file_.tracks[t].events[i];
        if (e.kind == MidiKind::kTempo) changes.push_back({e.tick, int(t), i, e.value});
      }
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.tick < b.tick; });
    segments_.push_back({0, kDefaultTempo, 0});
    for (const Change& c : changes) {
      uint64_t at = c.tick * scale_;
      if (at == segments_.back().at) segments_.back().tempo = c.tempo;
      else if (c.tempo != segments_.back().tempo) segments_.push_back({at, c.tempo, 0});
      tempoEvents_++;
    }
    // Equal neighbours after replacements at one tick.
    std::vector<TempoSegment> merged;
    for (const TempoSegment& s : segments_)
      if (merged.empty() || merged.back().tempo != s.tempo) merged.push_back(s);
    segments_ = merged;
    for (size_t i = 1; i < segments_.size(); ++i)
      segments_[i].before =
          segments_[i - 1].before + u128(segments_[i].at - segments_[i - 1].at) * segments_[i - 1].tempo;
    constant_ = segments_.size() == 1;
  }

  // Microseconds × division × scale from the start to `at` (scaled ticks).
  u128 Elapsed(uint64_t at) const {
    // upper_bound finds the first segment after `at`; the one before it holds `at` and exists
    // since the first starts at 0. With division 480, scale 1 and tempo 500000, `at` = 960 gives
    // 480,000,000, and Seconds divides by 480 × 10^6 for 1 second.
    auto s = std::upper_bound(segments_.begin(), segments_.end(), at,
                              [](uint64_t v, const TempoSegment& seg) { return v < seg.at; }) - 1;
    return s->before + u128(at - s->at) * s->tempo;
  }
  double Seconds(uint64_t at) const { return double(Elapsed(at)) / (double(file_.division) * double(scale_) * 1e6); }

  void Meter() {
    // Out-of-range signatures are dropped with a warning. The last signature at tick 0 sets the
    // meter; every signature differing from it is counted, the first described, but the song keeps
    // one meter.
    struct Signature {
      uint64_t tick;
      int numerator, power;
      size_t offset;
    };
    std::vector<Signature> signatures;
    for (const MidiTrack& t : file_.tracks)
      for (const MidiEvent& e : t.events) {
        if (e.kind != MidiKind::kTimeSignature) continue;
        if (e.a == 0 || e.a > 64 || e.b > 5) {
          warnings_->Add(e.offset, "time signature " + std::to_string(e.a) + "/2^" + std::to_string(e.b) +
                                       " is out of range (1 to 64 beats, notes of 1 to 1/32); ignored");
          continue;
        }
        signatures.push_back({e.tick, e.a, e.b, e.offset});
      }
    std::stable_sort(signatures.begin(), signatures.end(),
                     [](const Signature& a, const Signature& b) { return a.tick < b.tick; });
    numerator_ = 4, power_ = 2;
    for (const Signature& s : signatures)
      if (s.tick == 0) numerator_ = s.numerator, power_ = s.power;
    for (const Signature& s : signatures)
      if (s.numerator != numerator_ || s.power != power_) {
        if (changes_.empty())
          changes_ = std::to_string(s.numerator) + "/" + std::to_string(1 << s.power) + " at tick " + std::to_string(s.tick);
        ++signatureChanges_;
      }
    // Whole quarter notes per bar: the song's beat is a quarter note.
    // Otherwise (7/8, 5/16) it is the signature's own note value.
    int quartersTimesDenominator = numerator_ * 4;
    int denominator = 1 << power_;
    if (quartersTimesDenominator % denominator == 0) {
      meter_ = quartersTimesDenominator / denominator;
      beatPower_ = 0;
    } else {
      meter_ = numerator_;
      beatPower_ = power_ - 2;
    }
    // Bars of over 64 beats fall back to 4/4.
    if (meter_ > 64) {
      warnings_->Add(0, "time signature " + std::to_string(numerator_) + "/" + std::to_string(1 << power_) +
                            " has bars of more than 64 beats; the song counts bars of 4");
      numerator_ = 4, power_ = 2, meter_ = 4;
    }
    // The song's tempo: the tempo at the start, in the song's beats.
    double bpm = 60e6 / double(segments_[0].tempo) * double(1 << beatPower_);
    tempo_ = float(bpm);
    char bits[32];
    uint32_t raw;
    std::memcpy(&raw, &tempo_, 4);
    std::snprintf(bits, sizeof bits, "f32:0x%08X", raw);
    tempoText_ = bits;  // the float's bits, if no decimal reads back as the same float
    // The shortest text with 0 to 9 decimals that strtof reads back as exactly tempo_, so the
    // source gives the same float: 120.0f writes "120". The hex form stays only when none does.
    for (int decimals = 0; decimals <= 9; ++decimals) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", decimals, double(tempo_));
      if (std::strtof(text, nullptr) == tempo_) {
        tempoText_ = text;
        break;
      }
    }
  }

  // The exact song tick of a time, as numerator and denominator.
  void ExactTick(uint64_t at, u128* p, u128* q) const {
    // At a constant tempo the tick is beat × kFramesPerMinute / (tempo × kTickSize). The float
    // tempo is split exactly into an odd mantissa times a power of two so all of it stays in
    // integers: 120 is 15 × 2^3, so q gains 15 and a shift of 3; a negative exponent shifts p
    // instead.
    if (!constant_) {
      // Real time: microseconds × 44100 / 10^6 frames, / 64 frames per tick.
      *p = Elapsed(at) * 441;
      *q = u128(file_.division) * scale_ * 640000;
      return;
    }
    Rational beat = BeatOf(at);
    int exponent;
    double m = std::frexp(double(tempo_), &exponent);
    uint64_t mantissa = uint64_t(std::ldexp(m, 24));
    exponent -= 24;
    while (!(mantissa & 1)) mantissa >>= 1, ++exponent;
    *p = u128(uint64_t(beat.num)) * kFramesPerMinute;
    *q = u128(uint64_t(beat.den)) * mantissa * kTickSize;
    if (exponent < 0) *p <<= -exponent;
    else *q <<= exponent;
  }

  // The exact song beat of a time at a constant tempo.
  Rational BeatOf(uint64_t at) const {
    // File ticks × 2^beatPower_ / (division × scale), normalized: 720 ticks at division 480 and
    // scale 1 is 3/2 beats.
    return Normalize({int64_t(at) << beatPower_, int64_t(uint64_t(file_.division) * scale_)});
  }

  uint64_t NearestTick(uint64_t at) const {
    // At a constant tempo TickOfBeat of the exact beat gives the tick; otherwise p/q rounds half
    // up as (2p + q) / (2q).
    if (constant_) return TickOfBeat(BeatOf(at), tempo_, kTickSize);
    u128 p, q;
    ExactTick(at, &p, &q);
    return uint64_t((2 * p + q) / (2 * q));
  }

  // Rounding figures of a time placed on `tick`.
  void CountRounding(uint64_t at, uint64_t tick) {
    // diff is the distance between the exact time and `tick` in 1/q ticks; any nonzero distance
    // counts one rounded event and, in milliseconds via the tick size and kFrameRate, may raise
    // the largest shift.
    u128 p, q;
    ExactTick(at, &p, &q);
    u128 whole = u128(tick) * q;
    u128 diff = p > whole ? p - whole : whole - p;
    if (diff == 0) return;
    ++rounded_;
    double ms = double(diff) / double(q) * kTickSize * 1000.0 / kFrameRate;
    maxShiftMs_ = std::max(maxShiftMs_, ms);
  }

  long double ExactBeat(uint64_t at) const {
    // The exact tick back in beats at tempo_, in long double; Place keeps the largest as the last
    // beat the music reaches.
    u128 p, q;
    ExactTick(at, &p, &q);
    return (long double)p / (long double)q * kTickSize * (long double)tempo_ / (long double)kFramesPerMinute;
  }

  long double BeatOfTick(uint64_t tick) const {
    return (long double)tick * kTickSize * (long double)tempo_ / (long double)kFramesPerMinute;
  }

  // `base` + a decimal near `target` beats, with as few digits as land the
  // sum on `tick`.
  bool Decimal(Rational base, long double target, uint64_t tick, Rational* out) const {
    // Tries 0 to kMaxDigits decimal places, rounding `target` to each, and takes the first
    // positive value that TickOfBeat, added to `base`, puts on `tick`. A target of 2.3456 tries 2,
    // then 23/10, then 47/20 and so on.
    int64_t scale = 1;
    for (int digits = 0; digits <= kMaxDigits; ++digits, scale *= 10) {
      int64_t units = std::llround(target * scale);
      if (units <= 0) continue;
      Rational r = Normalize({units, scale});
      if (TickOfBeat(base + r, tempo_, kTickSize) == tick) {
        *out = r;
        return true;
      }
    }
    return false;
  }

  // Where an event at `at` is written; false if no decimal of up to six
  // digits lands on its tick (which the tick's width in beats rules out).
  bool Position(uint64_t at, size_t offset, Written* w) {
    // At a constant tempo a beat with a denominator of at most kFractionDen is written exactly.
    // Other events are written as a short decimal of their rounded tick's beat, from 0; tick 0 is
    // beat 0 without a search. The rounding is counted either way.
    w->tick = NearestTick(at);
    CountRounding(at, w->tick);
    if (constant_) {
      Rational beat = BeatOf(at);
      if (beat.den <= kFractionDen) {
        w->beat = beat;
        return true;
      }
    }
    w->beat = {0, 1};
    if (w->tick == 0 || Decimal({0, 1}, BeatOfTick(w->tick), w->tick, &w->beat)) return true;
    Fail(offset, "cannot place the event on a song tick (tick " + std::to_string(w->tick) + ")");
    return false;
  }

  // ---- Events ----

  bool Collect() {
    // One Part per (track, MIDI channel), made by the first event needing it, controllers
    // included. Notes pair first-in, first-out per channel and key: on C4 at 0, on C4 at 10, off
    // at 20 and off at 30 give notes 0-20 and 10-30. A note-off with nothing open is warned about
    // and ignored.
    std::map<std::pair<int, int>, size_t> partOf;
    auto part = [&](int track, int channel) -> Part& {
      auto [it, added] = partOf.emplace(std::make_pair(track, channel), parts_.size());
      if (added) {
        parts_.emplace_back();
        parts_.back().track = track;
        parts_.back().midiChannel = channel;
        parts_.back().songChannel = options_.channelMap[channel];
      }
      return parts_[it->second];
    };
    for (size_t t = 0; t < file_.tracks.size(); ++t) {
      const MidiTrack& track = file_.tracks[t];
      const std::string ordinal = "track " + std::to_string(t + 1);
      // Sounding notes per channel and key, oldest first.
      std::map<int, std::deque<Note>> open;
      auto end = [&](int channel, int key, uint64_t at) {
        std::deque<Note>& q = open[channel * 128 + key];
        Note n = q.front();
        q.pop_front();
        n.off = at;
        part(int(t), channel).notes.push_back(n);
      };
      for (const MidiEvent& e : track.events) {
        uint64_t at = e.tick * scale_;
        switch (e.kind) {
          case MidiKind::kNoteOn:
            open[e.channel * 128 + e.a].push_back({at, at, e.a, e.b, e.offset});
            break;
          case MidiKind::kNoteOff:
            if (open[e.channel * 128 + e.a].empty()) {
              warnings_->Add(e.offset, "note-off of " + NoteName(e.a) + " on MIDI channel " +
                                           std::to_string(e.channel + 1) + " in " + ordinal +
                                           " without a note-on; ignored");
              break;
            }
            end(e.channel, e.a, at);
            break;
          case MidiKind::kController:
            // Controllers 0 to 111 are kept; 112 to 127 are counted and skipped, and 120 or 123
            // also end every note still sounding on the channel.
            if (e.a < 112) {
              part(int(t), e.channel).controllers.push_back({at, e.a, e.b, e.offset});
            } else {
              ++skippedModes_;
              if (e.a == 120 || e.a == 123)  // all sound off, all notes off
                for (int key = 0; key < 128; ++key)
                  while (!open[e.channel * 128 + key].empty()) end(e.channel, key, at), ++endedByModes_;
            }
            break;
          case MidiKind::kPitchBend: ++skippedBends_; break;
          case MidiKind::kKeyPressure:
          case MidiKind::kChannelPressure: ++skippedPressure_; break;
          case MidiKind::kProgram: ++skippedPrograms_; break;
          case MidiKind::kSysex: ++skippedSysex_; break;
          case MidiKind::kMeta: ++skippedMeta_; break;
          default: break;
        }
      }
      // Notes never ended close at the track's end tick, each warned about at its note-on.
      for (auto& [index, q] : open)
        while (!q.empty()) {
          warnings_->Add(q.front().offset, "note " + NoteName(index % 128) + " on MIDI channel " +
                                               std::to_string(index / 128 + 1) + " is still held at the end of " +
                                               ordinal + "; it ends there");
          end(index / 128, index % 128, track.endTick * scale_);
        }
    }
    // Patterns in the order of the file: by track, then MIDI channel.
    std::sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) {
      return a.track != b.track ? a.track < b.track : a.midiChannel < b.midiChannel;
    });
    // Notes sort by start then key; controllers sort stably by time, so equal times keep file
    // order.
    for (Part& p : parts_) {
      std::sort(p.notes.begin(), p.notes.end(),
                [](const Note& a, const Note& b) { return a.on != b.on ? a.on < b.on : a.key < b.key; });
      std::stable_sort(p.controllers.begin(), p.controllers.end(),
                       [](const Controller& a, const Controller& b) { return a.at < b.at; });
    }
    // The song's end: every event must fit into the ticks a score can hold,
    // with a bar of tail.
    double last = 0;
    // Measured in real seconds: the last note end or controller must come at least 60 seconds
    // before the time of the last tick a score holds.
    for (const Part& p : parts_) {
      for (const Note& n : p.notes) last = std::max(last, Seconds(n.off));
      for (const Controller& c : p.controllers) last = std::max(last, Seconds(c.at));
    }
    double limit = double(kLastTick) * kTickSize / kFrameRate;
    if (last > limit - 60) {
      Fail(0, "the music lasts until " + TimeText(last) + "; a song holds at most " + TimeText(limit - 60));
      return false;
    }
    return true;
  }

  void Quantize() {
    // Each start rounds half up to the nearest grid line and its end moves as far; controllers
    // stay. With division 480 and quantize 16, file tick 130 is 2080 scaled ticks, and (2080 +
    // 960) / 1920 × 1920 = 1920, file tick 120.
    if (!options_.quantize) return;
    // Grid lines every 4 × division / quantize ticks: every 4 × division
    // scaled ticks, as the scale is the quantize value.
    uint64_t grid = 4 * uint64_t(file_.division);
    for (Part& p : parts_)
      for (Note& n : p.notes) {
        uint64_t snapped = (n.on + grid / 2) / grid * grid;
        if (snapped == n.on) continue;
        ++quantized_;
        n.off = n.off + snapped - n.on;  // keeps the length
        n.on = snapped;
      }
  }

  // ---- Placement and the source ----

  struct Line {
    // One line of a pattern, a note or a controller; tick is the song tick it lands on.
    Rational beat;
    uint64_t tick = 0;
    bool note = false;
    int key = 0, velocity = 0;
    std::string length;  // notes
    int controller = 0, value = 0;
  };

  bool Place() {
    // ons and offs collect (song channel, tick) pairs for the queue warning; channelNotes and
    // channelControllers count per channel for the track limits, events the expanded total.
    std::vector<std::pair<int, uint64_t>> ons, offs;  // (song channel, tick)
    std::vector<uint64_t> channelNotes(16), channelControllers(16 * 112);
    size_t events = 0;
    for (Part& part : parts_) {
      std::vector<Line>& lines = lines_.emplace_back();
      for (const Note& n : part.notes) {
        Line l;
        l.note = true;
        l.key = n.key;
        l.velocity = n.velocity;
        Written on;
        if (!Position(n.on, n.offset, &on)) return false;
        l.beat = on.beat;
        l.tick = on.tick;
        // The end is rounded on its own; the written length is whatever takes the written start to
        // that tick.
        uint64_t offTick = NearestTick(n.off);
        CountRounding(n.off, offTick);
        Rational offBeat = constant_ ? BeatOf(n.off) : Rational{0, 1};
        // The length is written exactly only at a constant tempo, when the start was written
        // exactly and the end's beat has a denominator of at most kFractionDen; otherwise Decimal
        // finds a length that, from the written start, lands on offTick.
        bool exact = constant_ && on.beat == BeatOf(n.on) && offBeat.den <= kFractionDen;
        if (offTick <= on.tick) {
          offTick = on.tick + 1;  // a note-off on its note-on's tick would come first and leave the note held
          ++lengthened_;
          exact = false;
        }
        Rational length;
        if (exact) {
          // off minus on, formed by adding the negated start.
          length = offBeat + Rational{-on.beat.num, on.beat.den};
        } else if (!Decimal(on.beat, BeatOfTick(offTick) - (long double)on.beat.num / on.beat.den, offTick, &length)) {
          Fail(n.offset, "cannot place the note's end on a song tick (tick " + std::to_string(offTick) + ")");
          return false;
        }
        l.length = BeatsText(length);
        lines.push_back(l);
        ons.push_back({part.songChannel, on.tick});
        offs.push_back({part.songChannel, offTick});
        lastTick_ = std::max(lastTick_, offTick);
        lastBeat_ = std::max(lastBeat_, ExactBeat(n.off));
        firstTick_ = std::min(firstTick_, on.tick);
        ++channelNotes[part.songChannel];
        ++result_->notes;
        events += 2;
      }
      for (const Controller& c : part.controllers) {
        Line l;
        l.controller = c.number;
        l.value = c.value;
        Written w;
        if (!Position(c.at, c.offset, &w)) return false;
        l.beat = w.beat;
        l.tick = w.tick;
        lines.push_back(l);
        lastTick_ = std::max(lastTick_, w.tick);
        lastBeat_ = std::max(lastBeat_, ExactBeat(c.at));
        firstTick_ = std::min(firstTick_, w.tick);
        ++channelControllers[part.songChannel * 112 + c.number];
        ++result_->controllerEvents;
        ++events;
      }
      // At one beat controllers precede notes and notes go by key; two controllers compare equal,
      // so the stable sort keeps their time order. Write needs the notes of one beat adjacent to
      // join them into chords.
      std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        if (!(a.beat == b.beat)) return a.beat < b.beat;
        if (a.note != b.note) return !a.note;  // controllers first
        return a.note && a.key < b.key;
      });
    }
    // What the score and its tracks can hold.
    if (events > kScoreEvents) {
      Fail(0, "the import makes " + std::to_string(events) + " events; a score is compiled from at most " +
                  std::to_string(kScoreEvents));
      return false;
    }
    for (int c = 0; c < 16; ++c) {
      if (channelNotes[c] > kTrackEvents) {
        Fail(0, "song channel " + std::to_string(c) + " gets " + std::to_string(channelNotes[c]) +
                    " notes; its note tracks hold at most " + std::to_string(kTrackEvents));
        return false;
      }
      for (int n = 0; n < 112; ++n)
        if (channelControllers[c * 112 + n] > kTrackEvents) {
          Fail(0, "song channel " + std::to_string(c) + " gets " + std::to_string(channelControllers[c * 112 + n]) +
                      " events of controller " + std::to_string(n) + "; a track holds at most " +
                      std::to_string(kTrackEvents));
          return false;
        }
    }
    // The Instrument queues: a warning, since which instrument takes a note
    // depends on the key ranges the song gives them.
    for (auto* list : {&ons, &offs}) {
      // Sorting groups equal (channel, tick) pairs; a group over kQueueEntries warns once per
      // channel in each list.
      std::sort(list->begin(), list->end());
      std::set<int> warned;
      for (size_t i = 0; i < list->size();) {
        size_t j = i;
        while (j < list->size() && (*list)[j] == (*list)[i]) ++j;
        int channel = (*list)[i].first;
        if (j - i > size_t(kQueueEntries) && warned.insert(channel).second)
          warnings_->Add(0, "song channel " + std::to_string(channel) + " gets " + std::to_string(j - i) + " note-" +
                                (list == &ons ? "ons" : "offs") + " at tick " + std::to_string((*list)[i].second) +
                                "; an instrument takes at most 32 between two ControlTicks, so the compile fails if "
                                "they reach one instrument");
        i = j;
      }
    }
    // The song's length: the bars up to the last event and one more for the
    // release tails, and past the last event's tick in any case.
    int64_t bars = int64_t(std::ceil(lastBeat_ / meter_ - 1e-9L)) + 1;
    uint64_t frames = 0;
    for (;; ++bars) {
      frames = FramesOfBeats(Rational{bars * meter_, 1}, tempo_);
      if (frames > (lastTick_ + 1) * kTickSize) break;
    }
    lengthBars_ = bars;
    lengthFrames_ = frames;
    if (lastTick_ > kLastTick || frames > 0x7FFFFFFFu) {
      Fail(0, "the music lasts until tick " + std::to_string(lastTick_) + "; a song holds at most " +
                  std::to_string(kLastTick) + " ticks");
      return false;
    }
    return true;
  }

  std::string At(Rational beat) const {
    // Bars and beats count from 1: beat 9/2 in 4 beats a bar is bar index 1 and in-bar beat 9/2 -
    // 4 + 1 = 3/2, so "2:1.5".
    int64_t bar = beat.num / (beat.den * meter_);
    Rational inBar = Normalize({beat.num - bar * meter_ * beat.den + beat.den, beat.den});
    return std::to_string(bar + 1) + ":" + BeatsText(inBar);
  }

  void Names() {
    // The track's name as an identifier, else "track" and its number; a track split over channels
    // adds "_ch" and the MIDI channel, and a name already used gets "_2", "_3" and so on.
    std::map<int, int> channelsOfTrack;
    for (const Part& p : parts_) ++channelsOfTrack[p.track];
    std::set<std::string> used;
    for (Part& p : parts_) {
      std::string base = Identifier(file_.tracks[p.track].name);
      if (base.empty()) base = "track" + std::to_string(p.track + 1);
      if (channelsOfTrack[p.track] > 1) base += "_ch" + std::to_string(p.midiChannel + 1);
      std::string name = base;
      for (int n = 2; !used.insert(name).second; ++n) name = base + "_" + std::to_string(n);
      p.name = name;
    }
  }

  void Write() {
    Names();
    std::string& s = result_->source;
    s += "# Score imported by corvanelle-song import from " + Printable(options_.sourceName) + " (format " +
         std::to_string(file_.format) + ", " + std::to_string(file_.division) + " ticks per quarter note).\n";
    s += "# Give each song channel below instruments whose keys cover its notes.\n";
    // For each used song channel the header names its MIDI channels and the key range of its
    // notes.
    for (int c = 0; c < 16; ++c) {
      int low = 128, high = -1;
      size_t notes = 0;
      std::string from;
      for (const Part& p : parts_) {
        if (p.songChannel != c) continue;
        for (const Note& n : p.notes) low = std::min<int>(low, n.key), high = std::max<int>(high, n.key), ++notes;
        std::string midi = "MIDI channel " + std::to_string(p.midiChannel + 1);
        if (from.find(midi) == std::string::npos) from += (from.empty() ? "" : ", ") + midi;
      }
      if (from.empty()) continue;
      s += "#   channel " + std::to_string(c) + ": " + from;
      if (notes) s += ", " + Plural(notes, "note", "notes") + ", keys " + NoteName(low) + (low < high ? ".." + NoteName(high) : "");
      s += "\n";
    }
    s += "tempo " + tempoText_ + "\n";
    s += "meter " + std::to_string(meter_);
    if (beatPower_) s += "  # a beat is a 1/" + std::to_string(4 << beatPower_) + " note";
    s += "\nlength " + std::to_string(lengthBars_) + " bars\n";
    for (size_t i = 0; i < parts_.size(); ++i) {
      const Part& p = parts_[i];
      const MidiTrack& track = file_.tracks[p.track];
      // The pattern's vel is its most frequent velocity, the lowest on a tie since the map runs
      // upward and only a larger count replaces it; without notes it is 100. Only notes of another
      // velocity write their own.
      std::map<int, size_t> velocities;
      for (const Note& n : p.notes) ++velocities[n.velocity];
      int vel = 100;
      size_t most = 0;
      for (auto [v, count] : velocities)
        if (count > most) most = count, vel = v;
      s += "\n# MIDI track " + std::to_string(p.track + 1);
      if (!track.name.empty()) s += " \"" + Printable(track.name) + "\"";
      s += ", MIDI channel " + std::to_string(p.midiChannel + 1) + "\n";
      s += "pattern " + p.name + " channel " + std::to_string(p.songChannel) + " vel " + std::to_string(vel) + " {\n";
      const std::vector<Line>& lines = lines_[i];
      std::vector<std::string> at(lines.size());
      size_t width = 0;
      // Positions are padded to the widest in the pattern so the events line up.
      for (size_t k = 0; k < lines.size(); ++k) width = std::max(width, (at[k] = At(lines[k].beat)).size());
      for (size_t k = 0; k < lines.size();) {
        const Line& l = lines[k];
        std::string text = "  " + at[k] + std::string(width - at[k].size(), ' ') + " ";
        if (!l.note) {
          s += text + "ctl " + std::to_string(l.controller) + " " + std::to_string(l.value) + "\n";
          ++k;
          continue;
        }
        // Notes that start, last and sound alike make a chord.
        std::string keys = NoteName(l.key);
        size_t j = k + 1;
        // Consecutive notes with the same position text, length and velocity join with '+' on one
        // line.
        for (; j < lines.size() && lines[j].note && at[j] == at[k] && lines[j].length == l.length &&
               lines[j].velocity == l.velocity;
             ++j)
          keys.append("+").append(NoteName(lines[j].key));
        s += text + keys + " " + l.length + (l.velocity != vel ? " " + std::to_string(l.velocity) : "") + "\n";
        k = j;
      }
      s += "}\n";
    }
    if (!parts_.empty()) {
      s += "\nscore {\n";
      // Every pattern is placed once at 1:1, since its positions are absolute.
      for (const Part& p : parts_) s += "  1:1 play " + p.name + "\n";
      s += "}\n";
    }
  }

  void Summarize() {
    // Reports per track and per song channel what was imported, then tempo, meter and time range,
    // and counts of what was skipped, quantized, rounded and lengthened.
    std::string& s = result_->summary;
    s += "imported " + options_.sourceName + ": format " + std::to_string(file_.format) + ", " +
         std::to_string(file_.division) + " ticks per quarter note, " +
         Plural(file_.tracks.size(), "track", "tracks") + "\n";
    for (size_t t = 0; t < file_.tracks.size(); ++t) {
      s += "track " + std::to_string(t + 1);
      if (!file_.tracks[t].name.empty()) s += " \"" + Printable(file_.tracks[t].name) + "\"";
      std::string names;
      size_t n = 0, k = 0;
      for (const Part& p : parts_)
        if (p.track == int(t)) names += (names.empty() ? "" : ", ") + p.name, n += p.notes.size(), k += p.controllers.size();
      if (names.empty()) s += ": no notes or controllers\n";
      else s += ": " + Plural(n, "note", "notes") + ", " + Plural(k, "controller event", "controller events") +
                (names.find(',') != std::string::npos ? "; patterns " : "; pattern ") + names + "\n";
    }
    double bpmLow = 1e300, bpmHigh = 0;
    // The range of tempos over the segments, in quarter notes per minute.
    for (const TempoSegment& seg : segments_) {
      double bpm = 60e6 / seg.tempo;
      bpmLow = std::min(bpmLow, bpm), bpmHigh = std::max(bpmHigh, bpm);
    }
    char text[160];
    std::string beatNote = beatPower_ ? "; a beat is a 1/" + std::to_string(4 << beatPower_) + " note" : "";
    if (constant_) {
      s += "tempo " + tempoText_ + (tempoEvents_ ? " (constant" : " (the MIDI default; the file sets none") + beatNote +
           ")\n";
    } else {
      std::snprintf(text, sizeof text, "%.6g to %.6g", bpmLow, bpmHigh);
      s += "tempo map: " + Plural(segments_.size(), "tempo", "tempos") + " (" + text +
           " quarter notes per minute); the song runs at its tempo at the start, " + tempoText_ +
           (beatPower_ ? " (a beat is a 1/" + std::to_string(4 << beatPower_) + " note)" : "") +
           ", and every event sits at its real time\n";
    }
    s += "meter " + std::to_string(meter_) + " (time signature " + std::to_string(numerator_) + "/" +
         std::to_string(1 << power_) + ")";
    if (signatureChanges_)
      s += "; " + Plural(signatureChanges_, "later change", "later changes") + " (first " + changes_ +
           ") not carried over: the song's bars all have " + std::to_string(meter_) + " beats";
    s += "\n";
    size_t notes = 0;
    for (const Part& p : parts_) notes += p.notes.size();
    if (parts_.empty()) {
      s += "the file holds no notes and no controllers\n";
    } else {
      // The first and last song ticks in seconds, through the tick size and kFrameRate.
      double first = double(firstTick_) * kTickSize / kFrameRate, last = double(lastTick_) * kTickSize / kFrameRate;
      s += "time range " + TimeText(first) + " to " + TimeText(last) + "; song length " +
           std::to_string(lengthBars_) + " bars (" + TimeText(double(lengthFrames_) / kFrameRate) + ")\n";
    }
    for (int c = 0; c < 16; ++c) {
      size_t n = 0, k = 0;
      std::string names;
      std::set<int> midi;
      for (const Part& p : parts_) {
        if (p.songChannel != c) continue;
        n += p.notes.size(), k += p.controllers.size();
        names += (names.empty() ? "" : ", ") + p.name;
        midi.insert(p.midiChannel + 1);
      }
      if (names.empty()) continue;
      std::string from;
      for (int m : midi) from += (from.empty() ? "" : ", ") + std::to_string(m);
      s += "song channel " + std::to_string(c) + " (MIDI channel" + (midi.size() > 1 ? "s " : " ") + from + "): " +
           Plural(n, "note", "notes") + ", " + Plural(k, "controller event", "controller events") + "; pattern" +
           (names.find(',') != std::string::npos ? "s " : " ") + names + "\n";
    }
    std::string skipped;
    auto add = [&](size_t n, const char* one, const char* many) {
      if (n) skipped += (skipped.empty() ? "" : ", ") + Plural(n, one, many);
    };
    add(skippedBends_, "pitch bend", "pitch bends");
    add(skippedPressure_, "aftertouch event", "aftertouch events");
    add(skippedPrograms_, "program change", "program changes");
    add(skippedModes_, "event of controllers 112-127 (they would play notes in the song)",
        "events of controllers 112-127 (they would play notes in the song)");
    add(skippedSysex_, "sysex block", "sysex blocks");
    add(skippedMeta_, "other meta event", "other meta events");
    if (!skipped.empty()) s += "skipped: " + skipped + "\n";
    if (endedByModes_) s += Plural(endedByModes_, "note", "notes") + " ended by all-notes-off\n";
    if (options_.quantize)
      s += "quantized: " + std::to_string(quantized_) + " of " + Plural(notes, "note start", "note starts") +
           " moved to the 1/" + std::to_string(options_.quantize) + " grid\n";
    if (rounded_) {
      std::snprintf(text, sizeof text, "%.3f", maxShiftMs_);
      s += "rounding: " + std::to_string(rounded_) + " event times fall between song ticks and moved to the nearest (at most " +
           text + " ms)\n";
    } else if (!parts_.empty()) {
      s += "rounding: none, every event is on a song tick\n";
    }
    if (lengthened_)
      s += "lengthened: " + Plural(lengthened_, "note", "notes") + " shorter than a song tick now last one tick (1.451 ms)\n";
  }

  const MidiFile& file_;
  const ImportOptions& options_;
  ImportResult* result_;
  MidiMessage* error_;
  MidiWarnings* warnings_;

  uint64_t scale_ = 1;
  std::vector<TempoSegment> segments_;
  bool constant_ = true;
  size_t tempoEvents_ = 0;
  int numerator_ = 4, power_ = 2, meter_ = 4, beatPower_ = 0;
  size_t signatureChanges_ = 0;
  std::string changes_;
  float tempo_ = 120;
  std::string tempoText_ = "120";

  std::vector<Part> parts_;
  std::vector<std::vector<Line>> lines_;
  size_t skippedBends_ = 0, skippedPressure_ = 0, skippedPrograms_ = 0, skippedModes_ = 0, skippedSysex_ = 0,
         skippedMeta_ = 0, endedByModes_ = 0, quantized_ = 0, rounded_ = 0, lengthened_ = 0;
  double maxShiftMs_ = 0;
  uint64_t firstTick_ = UINT64_MAX, lastTick_ = 0;
  long double lastBeat_ = 0;
  int64_t lengthBars_ = 1;
  uint64_t lengthFrames_ = 0;
};

}  // namespace

// The result is reset and the bytes read; only a file read without error reaches the Importer, and
// warnings of both steps go into result->warnings.
bool ImportMidi(const uint8_t* data, size_t size, const ImportOptions& options, ImportResult* result,
                MidiMessage* error) {
  *result = ImportResult{};
  MidiFile file;
  if (!ReadMidiFile(data, size, &file, &result->warnings, error)) return false;
  return Importer(file, options, result, error).Run();
}

}  // namespace corvanelle::songtool
