// The song linter: musical and technical checks on a compiled song's score.

#include "tools/songtool/lint.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "tools/songtool/harmony.h"

namespace corvanelle::songtool {
namespace {

// A note counts as held against a chord when it sounds with it this long;
// shorter ones are passing and neighbour notes of a melody.
const Rational kHeldBeats{2, 1};
// Bass notes are those below this note (C4), the lowest sounding at the time.
constexpr int kBassBelow = 60;

// Rational is compared here only through operator<, so these two build min and max from it; on a
// tie Min returns b and Max returns a, which hold the same value.
Rational Min(Rational a, Rational b) { return a < b ? a : b; }
Rational Max(Rational a, Rational b) { return a < b ? b : a; }

// Pitch-class names indexed 0 to 11 from C; the two tables differ only at the five black keys, and
// ChooseSpelling counts the distinct letters a key's notes take in each.
const char* const kSharpNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
const char* const kFlatNames[] = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};

// Runs every check over one compiled song and gathers what they find. s_ and f_ are held by
// reference and plan_ keeps pointers into s_.chords, so the song source and facts must outlive the
// Linter. Findings sit in a map keyed by check number, reported place and other place, so Run
// emits them grouped by check and then by place, each once, however many bars it occurred in.
class Linter {
 public:
  Linter(const SongSource& source, const SongFacts& facts) : s_(source), f_(facts) {}

  // Spelling and the chord plan come first because the messages go through PitchText, which reads
  // flats_, and the harmony checks read plan_. KeyCheck also runs without a chord plan, judging
  // notes by the key alone; the semitone and bass checks need chords and are skipped when the plan
  // is empty.
  std::vector<Diagnostic> Run() {
    ChooseSpelling();
    BuildChordPlan();
    if (s_.key.declared) KeyCheck();
    if (!plan_.empty()) {
      HeldSemitoneCheck();
      BassCheck();
    }
    OverlapCheck();
    VoiceCheck();
    ControllerCheck();
    std::vector<Diagnostic> out;
    // A message holding the placeholder gets the whole bar list spliced in; any other message
    // already names its first bar, so only the remaining bars are appended: bars {58, 74} with
    // first bar 58 add "; also at bar 74", and a single bar adds nothing.
    for (const auto& [key, finding] : findings_) {
      std::string message = finding.message;
      size_t at = message.find(kBarsHere);
      if (at != std::string::npos) {
        message.replace(at, std::strlen(kBarsHere), BarList(finding.bars));
      } else {
        std::set<int> others = finding.bars;
        others.erase(finding.firstBar);
        if (!others.empty()) message += "; also at " + BarList(others);
      }
      // The reported place is the key's second element; its file index picks the name from
      // f_.files.
      const Loc& loc = std::get<1>(key);
      out.push_back({f_.files[size_t(loc.file)], loc.line, loc.col, message, true});
    }
    return out;
  }

 private:
  // A chord of the plan over the half-open beat range [start, end).
  struct ChordSpan {
    Rational start, end;
    const ChordSymbol* chord;
  };
  // message and firstBar come from the first report of a key; later reports only add to bars.
  struct Finding {
    std::string message;  // may hold kBarsHere, which becomes the list of every bar found
    int firstBar;
    std::set<int> bars;
  };
  static constexpr const char* kBarsHere = "{bars}";
  using FindingKey = std::tuple<int, Loc, Loc>;  // check, place reported, other place

  // One finding per check and source place; later occurrences add bars.
  void Report(int check, const Loc& at, const Loc& other, const std::string& message, int firstBar, int lastBar) {
    // A repeated key keeps its first message and first bar and gains every bar from firstBar to
    // lastBar inclusive: a report for bars 57 to 60 adds 57, 58, 59 and 60 to what the key already
    // had.
    auto key = FindingKey{check, at, other};
    auto it = findings_.find(key);
    if (it == findings_.end()) it = findings_.emplace(key, Finding{message, firstBar, {}}).first;
    for (int bar = firstBar; bar <= lastBar; ++bar) it->second.bars.insert(bar);
  }
  void Report(int check, const Loc& at, const Loc& other, const std::string& message, int bar) {
    Report(check, at, other, message, bar, bar);
  }

  // "bar 58", "bars 58 and 74", "bars 57-60 and 73-76".
  static std::string BarList(const std::set<int>& bars) {
    // Collapses consecutive bars into runs, then joins them with commas and a final "and": {1, 3,
    // 4, 5, 9} gives "bars 1, 3-5 and 9". The singular word appears only for a set of one bar; two
    // adjacent bars read "bars 3-4".
    std::vector<std::string> runs;
    for (auto it = bars.begin(); it != bars.end();) {
      int first = *it, last = *it;
      while (++it != bars.end() && *it == last + 1) last = *it;
      runs.push_back(first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last));
    }
    std::string out = bars.size() == 1 ? "bar " : "bars ";
    for (size_t i = 0; i < runs.size(); ++i) out += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
    return out;
  }

  // Bars count from 1 and are f_.meter beats long; in 4 beats a bar, beat 9/2 gives 9 / (2 × 4) =
  // 1 by integer division, so bar 2.
  int BarOf(Rational beat) const { return int(Normalize(beat).num / (Normalize(beat).den * f_.meter)) + 1; }
  // The last bar a span reaches into, its end excluded.
  int LastBar(Rational start, Rational end) const {
    // An empty or reversed span counts only its start's bar. A span ending exactly on a barline
    // does not reach the next bar: beats 0 to 8 in 4 beats a bar give BarOf(8) = 3, minus one for
    // the barline, so bar 2.
    if (!(start < end)) return BarOf(start);
    Rational e = Normalize(end);
    int last = BarOf(e);
    if (e.num % (e.den * f_.meter) == 0) last -= 1;  // ends on a barline
    return std::max(BarOf(start), last);
  }
  // "bar 57" or "bars 57-60" for a span, its end excluded.
  std::string Bars(Rational start, Rational end) const {
    // With the rules of BarOf and LastBar, beats 0 to 8 in 4 beats a bar read "bars 1-2".
    int first = BarOf(start), last = LastBar(start, end);
    return first == last ? "bar " + std::to_string(first) : "bars " + std::to_string(first) + "-" + std::to_string(last);
  }
  // "line 905", or "file:905" in another file than `from`.
  std::string LineText(const Loc& at, const Loc& from) const {
    if (at.file == from.file) return "line " + std::to_string(at.line);
    return f_.files[size_t(at.file)] + ":" + std::to_string(at.line);
  }
  // " (pattern 'bassBar' placed at line 396, in 'bassBuild' placed at line
  // 880)" for a note inside a pattern: its own placement and the score's.
  std::string PlacedText(const SongFacts::Note& n) const {
    // A negative placement means the note is written directly in the score, so no suffix.
    // Otherwise the parent chain is climbed to the placement whose parent is negative, and that
    // outer placement is named too unless it is the note's own.
    if (n.placement < 0) return "";
    const SongFacts::Placement& p = f_.placements[size_t(n.placement)];
    std::string text = " (pattern '" + p.pattern + "' placed at " + LineText(p.loc, n.loc);
    int top = n.placement;
    while (f_.placements[size_t(top)].parent >= 0) top = f_.placements[size_t(top)].parent;
    if (top != n.placement) {
      const SongFacts::Placement& outer = f_.placements[size_t(top)];
      text += ", in '" + outer.pattern + "' placed at " + LineText(outer.loc, n.loc);
    }
    return text + ")";
  }
  // Notes are spelt with flats where the key's notes read better so (D minor
  // has Bb, not A#), or, without a key, where the chord plan writes flats.
  void ChooseSpelling() {
    // With a key, flats win when the flat table gives its notes more distinct letters: D minor
    // through the sharp table has both A and A# (six letters), through the flat table A and Bb
    // (seven). A tie goes to flats when the key name's second character is 'b'. Without a key, any
    // chord name with 'b' as its second character turns flats on.
    if (s_.key.declared) {
      auto letters = [&](const char* const* names) {
        std::set<char> seen;
        for (int pc = 0; pc < 12; ++pc)
          if (Contains(s_.key.notes, pc)) seen.insert(names[pc][0]);
        return seen.size();
      };
      size_t sharps = letters(kSharpNames), flats = letters(kFlatNames);
      flats_ = flats > sharps || (flats == sharps && s_.key.name.size() > 1 && s_.key.name[1] == 'b');
      return;
    }
    for (const ChordLine& line : s_.chords)
      for (const ChordSymbol& c : line.chords) flats_ |= c.name.size() > 1 && c.name[1] == 'b';
  }
  // Notes outside the key are spelt with sharps, as raised notes mostly are.
  std::string PitchText(int pc) const {
    // The pitch class is first brought into 0..11, so -1 reads as B. With no key declared every
    // note counts as in the key, and flats_ alone decides.
    pc = ((pc % 12) + 12) % 12;
    bool inKey = !s_.key.declared || Contains(s_.key.notes, pc);
    return (flats_ && inKey ? kFlatNames : kSharpNames)[pc];
  }
  // The octave is note / 12 - 1, so note 60 reads C4 and 61 reads C#4 or Db4.
  std::string NoteText(int note) const { return PitchText(note) + std::to_string(note / 12 - 1); }
  // "Bb D F": a chord's notes from its root up.
  std::string ChordText(const ChordSymbol& chord) const {
    // The root is the name's first character, plus a following '#' or 'b'; a root that does not
    // parse counts as C. Walking twelve semitones up from it lists the chord's notes root first,
    // whatever order the set holds them in.
    size_t rootLength = chord.name.size() > 1 && (chord.name[1] == '#' || chord.name[1] == 'b') ? 2 : 1;
    int root = ParsePitchClass(chord.name.substr(0, rootLength)).value_or(0);
    std::string out;
    for (int step = 0; step < 12; ++step)
      if (Contains(chord.notes, root + step)) out += (out.empty() ? "" : " ") + PitchText(root + step);
    return out;
  }

  // A negative instrument index means no instrument took the note. Pitch indexes f_.instruments,
  // so it is only called on notes that passed Pitched.
  bool Pitched(const SongFacts::Note& n) const { return n.instrument >= 0 && f_.instruments[size_t(n.instrument)].pitched; }
  int Pitch(const SongFacts::Note& n) const { return n.note + f_.instruments[size_t(n.instrument)].transpose; }

  // ---- The chord plan ----

  Rational AbsoluteBeat(const TimeExpr& t) const {
    // A time with a bar counts from the song's start: bar 3, beat 2 in 4 beats a bar gives 2 + (3
    // - 1) × 4 = 10.
    Rational b = t.beat;
    if (t.hasBar) b = b + Rational{(t.bar - 1) * f_.meter, 1};
    return b;
  }

  void BuildChordPlan() {
    // Each line repeats its chords `times` times, each chord `every` beats after the one before.
    // After a stable sort by beat, a chord lasts until the next point and the last one until the
    // song's end. Points without notes, or with zero length, make no span but still end the chord
    // before them; of two chords at one beat only the later in source order remains.
    std::vector<std::pair<Rational, const ChordSymbol*>> points;
    for (const ChordLine& line : s_.chords) {
      Rational at = AbsoluteBeat(line.time);
      for (int r = 0; r < line.times; ++r)
        for (const ChordSymbol& c : line.chords) {
          points.push_back({at, &c});
          at = at + line.every;
        }
    }
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < points.size(); ++i) {
      Rational end = i + 1 < points.size() ? points[i + 1].first : Max(f_.songBeats, points[i].first);
      if (points[i].second->notes && points[i].first < end) plan_.push_back({points[i].first, end, points[i].second});
    }
  }

  // A linear scan for the span whose half-open range holds the beat; null between or outside
  // chords.
  const ChordSpan* ChordAt(Rational beat) const {
    for (const ChordSpan& c : plan_)
      if (!(beat < c.start) && beat < c.end) return &c;
    return nullptr;
  }

  // ---- Harmony ----

  void KeyCheck() {
    // A pitched note is flagged when its pitch class is in neither the key nor the chord sounding
    // at its start. The finding is keyed by the note's source place, so a pattern note played in
    // many bars gives one warning that lists them.
    for (const SongFacts::Note& n : f_.notes) {
      if (!Pitched(n)) continue;
      int pc = Pitch(n) % 12;
      if (Contains(s_.key.notes, pc)) continue;
      const ChordSpan* chord = ChordAt(n.start);
      if (chord && Contains(chord->chord->notes, pc)) continue;
      std::string where = BarBeatText(n.start, f_.meter);
      std::string message = NoteText(Pitch(n)) + " is outside the key of " + s_.key.name + " at " + where;
      if (chord) message += ", and the chord there, " + chord->chord->name + ", does not hold it either";
      else if (!plan_.empty()) message += ", where the chord plan has no chord";
      Report(0, n.loc, {}, message + PlacedText(n), BarOf(n.start));
    }
  }

  // A note held against a chord tone a semitone away from it.
  void HeldSemitoneCheck() {
    // Every chord span the note overlaps is checked, not only the one at its start, and a chord
    // tone a semitone above is preferred to one below. A note on beats 0 to 4 against a chord on
    // beats 2 to 6 overlaps from 2 to 4, two beats, which reaches kHeldBeats, so it is reported
    // from beat 2.
    for (const SongFacts::Note& n : f_.notes) {
      if (!Pitched(n)) continue;
      int pc = Pitch(n) % 12;
      for (const ChordSpan& c : plan_) {
        if (!(c.start < n.end) || !(n.start < c.end)) continue;
        if (Contains(c.chord->notes, pc)) continue;
        int clash = Contains(c.chord->notes, pc + 1) ? pc + 1 : Contains(c.chord->notes, pc + 11) ? pc + 11 : -1;
        if (clash < 0) continue;
        Rational from = Max(n.start, c.start), to = Min(n.end, c.end);
        // to minus from, formed by adding the negated numerator.
        Rational held = to + Rational{-from.num, from.den};
        if (held < kHeldBeats) continue;
        std::string message = NoteText(Pitch(n)) + " is held for " + BeatsText(held) + " against " +
                              PitchText(clash) + " of the chord " + c.chord->name + " (" +
                              ChordText(*c.chord) + "), a semitone away, from " + BarBeatText(from, f_.meter);
        Report(1, n.loc, {}, message + PlacedText(n), BarOf(from));
      }
    }
  }

  static std::string BeatsText(Rational beats) {
    return BeatCountText(beats) + (Normalize(beats) == Rational{1, 1} ? " beat" : " beats");
  }

  // On the first and, in even meters from 4 up, the middle beat of every bar
  // the lowest sounding note (if it is a bass note) belongs to the chord.
  void BassCheck() {
    // Strong beats are gathered per span from the barline at or before its start: each barline
    // and, in even meters of 4 or more, each mid-bar beat inside the span. In 4 beats a bar a
    // chord on beats 2 to 9 gives 2, 4, 6 and 8; beat 0 lies before it and 10 after.
    std::vector<Rational> strong;
    for (const ChordSpan& c : plan_) {
      int64_t bar = BarOf(c.start) - 1;
      for (Rational beat{bar * f_.meter, 1}; beat < c.end; beat = beat + Rational{f_.meter, 1}) {
        if (!(beat < c.start)) strong.push_back(beat);
        Rational middle = beat + Rational{f_.meter / 2, 1};
        if (f_.meter >= 4 && f_.meter % 2 == 0 && !(middle < c.start) && middle < c.end) strong.push_back(middle);
      }
    }
    // At each strong beat the lowest pitched note sounding then is found; the early break needs
    // f_.notes in start order. It is reported, at its own source place, only when it lies below
    // kBassBelow and outside the chord.
    for (Rational t : strong) {
      const ChordSpan* chord = ChordAt(t);
      if (!chord) continue;
      const SongFacts::Note* lowest = nullptr;
      for (const SongFacts::Note& n : f_.notes) {
        if (t < n.start) break;  // notes are in order of their start
        if (!Pitched(n) || !(t < n.end)) continue;
        if (!lowest || Pitch(n) < Pitch(*lowest)) lowest = &n;
      }
      if (!lowest || Pitch(*lowest) >= kBassBelow || Contains(chord->chord->notes, Pitch(*lowest) % 12)) continue;
      std::string message = "the bass note " + NoteText(Pitch(*lowest)) + " at " + BarBeatText(t, f_.meter) +
                            " is not in the chord " + chord->chord->name + " (" + ChordText(*chord->chord) + ")";
      Report(2, lowest->loc, {}, message + PlacedText(*lowest), BarOf(t));
    }
  }

  // ---- Placements ----

  // Placements of patterns that play one instrument at the same time: two
  // lines at once, or a pattern that runs past the next placement.
  void OverlapCheck() {
    // Only pattern notes of positive length are compared, per instrument. The sweep relies on
    // start order: active holds the notes still sounding when the next starts, and each is paired
    // with it, so every overlapping pair reaches Conflict once.
    std::map<int, std::vector<const SongFacts::Note*>> byInstrument;
    for (const SongFacts::Note& n : f_.notes)
      if (n.instrument >= 0 && n.placement >= 0 && n.start < n.end) byInstrument[n.instrument].push_back(&n);
    for (auto& [instrument, notes] : byInstrument) {
      std::vector<const SongFacts::Note*> active;
      for (const SongFacts::Note* n : notes) {
        active.erase(std::remove_if(active.begin(), active.end(), [&](const SongFacts::Note* a) { return !(n->start < a->end); }),
                     active.end());
        for (const SongFacts::Note* a : active) Conflict(*a, *n, instrument);
        active.push_back(n);
      }
    }
  }

  void Conflict(const SongFacts::Note& x, const SongFacts::Note& y, int instrument) {
    // The lowest common ancestor comes from collecting x's ancestors and climbing from y; it is -1
    // when the two share no placement.
    if (x.placement == y.placement) return;
    std::set<int> ancestors;
    for (int p = x.placement; p >= 0; p = f_.placements[size_t(p)].parent) ancestors.insert(p);
    int lca = y.placement;
    while (lca >= 0 && !ancestors.count(lca)) lca = f_.placements[size_t(lca)].parent;
    if (lca == x.placement || lca == y.placement) return;  // a note written next to the other's play line
    // Climbs to the ancestor directly under lca (with lca = -1, the top placement); these two
    // sibling placements are the ones reported.
    auto childUnder = [&](int p) {
      while (f_.placements[size_t(p)].parent != lca) p = f_.placements[size_t(p)].parent;
      return p;
    };
    const SongFacts::Placement& a = f_.placements[size_t(childUnder(x.placement))];
    const SongFacts::Placement& b = f_.placements[size_t(childUnder(y.placement))];
    Rational from = Max(x.start, y.start), to = Min(x.end, y.end);
    const std::string& name = f_.instruments[size_t(instrument)].name;
    std::string bars = kBarsHere;
    int firstBar = BarOf(from), lastBar = LastBar(from, to);
    // Siblings at one source place are repetitions of a single placement line.
    if (a.loc == b.loc) {
      Report(3, a.loc, a.loc,
             "the repetitions of pattern '" + a.pattern + "' placed here overlap on '" + name + "' (" + bars +
                 "): the pattern is longer than the spacing of its repetitions",
             firstBar, lastBar);
      return;
    }
    // `first` is the placement starting earlier, ties broken by source place. When their starts
    // differ, the earlier is reported as running past the later; when they start together, the
    // report goes to the later source place.
    const SongFacts::Placement& first = b.lineStart < a.lineStart || (!(a.lineStart < b.lineStart) && b.loc < a.loc) ? b : a;
    const SongFacts::Placement& second = &first == &a ? b : a;
    if (first.lineStart < second.lineStart)
      Report(3, first.loc, second.loc,
             "pattern '" + first.pattern + "' placed here (" + Bars(first.lineStart, first.lineEnd) +
                 ") runs past the placement of '" + second.pattern + "' at " + LineText(second.loc, first.loc) + " (" +
                 BarBeatText(second.lineStart, f_.meter) + "): both play '" + name + "' in " + bars,
             firstBar, lastBar);
    else
      Report(3, second.loc, first.loc,
             "pattern '" + second.pattern + "' placed here plays '" + name + "' at the same time as '" + first.pattern +
                 "' placed at " + LineText(first.loc, second.loc) + " (" + bars + ")",
             firstBar, lastBar);
  }

  // ---- Voices and controllers ----

  void VoiceCheck() {
    // Legato instruments and zero-length notes are skipped. held keeps the instrument's notes
    // still sounding at each note's start, plus that note; once the count passes ins.voices the
    // note that pushed it over is reported, so with 2 voices a third overlapping note reads "holds
    // 3 notes".
    std::map<int, std::vector<const SongFacts::Note*>> byInstrument;
    for (const SongFacts::Note& n : f_.notes)
      if (n.instrument >= 0 && !f_.instruments[size_t(n.instrument)].legato && n.start < n.end)
        byInstrument[n.instrument].push_back(&n);
    for (auto& [instrument, notes] : byInstrument) {
      const SongFacts::Instrument& ins = f_.instruments[size_t(instrument)];
      std::vector<const SongFacts::Note*> held;
      for (const SongFacts::Note* n : notes) {
        held.erase(std::remove_if(held.begin(), held.end(), [&](const SongFacts::Note* a) { return !(n->start < a->end); }),
                   held.end());
        held.push_back(n);
        if (int(held.size()) <= ins.voices) continue;
        std::string where = BarBeatText(n->start, f_.meter);
        Report(4, n->loc, {},
               "'" + ins.name + "' holds " + std::to_string(held.size()) + " notes at once at " + where + ", more than its " +
                   std::to_string(ins.voices) + " voices: the oldest voice is stolen" + PlacedText(*n),
               BarOf(n->start));
      }
    }
  }

  void ControllerCheck() {
    // Channel × 128 + controller number is the key f_.controllersRead is looked up with; a change
    // nobody reads is reported at its own place, in the bar of its time.
    for (const SongFacts::Controller& c : f_.controllers) {
      if (f_.controllersRead.count(c.channel * 128 + c.controller)) continue;
      Report(5, c.loc, {},
             "controller " + std::to_string(c.controller) + " of channel " + std::to_string(c.channel) +
                 " changes here, but no ControllerInput reads it (ch " + std::to_string(c.channel) + " ctl " +
                 std::to_string(c.controller) + "), so the change does nothing",
             BarOf(c.at));
    }
  }

  const SongSource& s_;
  const SongFacts& f_;
  // Spans in start order, none overlapping, built by BuildChordPlan.
  std::vector<ChordSpan> plan_;
  bool flats_ = false;
  std::map<FindingKey, Finding> findings_;
};

}  // namespace

bool CheckSong(const std::vector<SourceFile>& sources, std::vector<Diagnostic>* errors,
               std::vector<Diagnostic>* warnings, const ReadSource& read) {
  // All sources parse into one SongSource in the given order; any parse error stops the check
  // before compiling.
  SongSource song;
  for (const SourceFile& f : sources) ParseSource(f.name, f.text, &song, errors, read);
  if (!errors->empty()) return false;
  std::vector<uint8_t> bytes;
  SongFacts facts;
  std::vector<Diagnostic> found;
  if (!CompileParsed(song, &bytes, errors, &found, &facts)) return false;
  std::vector<Diagnostic> lint = Linter(song, facts).Run();
  found.insert(found.end(), lint.begin(), lint.end());
  // A file's position in song.files; a name not found gets the list's size and sorts last.
  auto fileIndex = [&](const std::string& name) {
    return int(std::find(song.files.begin(), song.files.end(), name) - song.files.begin());
  };
  // Sorts by file, line and column; being stable, it keeps compiler warnings ahead of lint
  // findings at one place.
  std::stable_sort(found.begin(), found.end(), [&](const Diagnostic& a, const Diagnostic& b) {
    return std::make_tuple(fileIndex(a.file), a.line, a.col) < std::make_tuple(fileIndex(b.file), b.line, b.col);
  });
  warnings->insert(warnings->end(), found.begin(), found.end());
  return true;
}

}  // namespace corvanelle::songtool
