// The song compiler: resolves names, lays out the word pool, pools the
// constants, expands the score's patterns into tracks and writes the song
// file bytes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "engine/node.h"
#include "tools/songtool/songtool.h"
#include "tools/songtool/units.h"

namespace corvanelle::songtool {

namespace {

using u128 = unsigned __int128;

// tempo = mantissa × 2^exponent exactly, mantissa a whole number.
void SplitTempo(float tempo, int64_t* mantissa, int* exponent) {
  // A float's significand has 24 bits, so m × 2^24 is a whole number and the split is exact. For
  // example, 120 = 0.9375 × 2^7, which gives mantissa 15728640 and exponent -17.
  int e;
  double m = std::frexp(double(tempo), &e);  // tempo = m × 2^e, 0.5 <= m < 1
  *mantissa = int64_t(std::ldexp(m, 24));
  *exponent = e - 24;
}

// round(beat × 60 × 44100 / (tempo × unit)), halves up, exactly.
uint64_t RoundBeats(Rational beat, float tempo, uint64_t unit) {
  int64_t mantissa;
  int exponent;
  // The tempo's power of two is kept apart from the mantissa, so the division below can be done in
  // 128-bit integers with no floating-point rounding.
  SplitTempo(tempo, &mantissa, &exponent);
  // value = beat.num × kFramesPerMinute × 2^-exponent / (beat.den × mantissa × unit)
  u128 num = u128(uint64_t(beat.num)) * kFramesPerMinute;
  // Both products fit in 128 bits, because each factor is at most 64 bits wide. The power of two
  // is then folded in by shifting the numerator (negative exponent) or the denominator (positive
  // exponent), only while the shifted side stays below 2^120.
  u128 den = u128(uint64_t(beat.den)) * uint64_t(mantissa) * unit;
  while (exponent < 0 && num < (u128(1) << 120)) num <<= 1, ++exponent;
  while (exponent > 0 && den < (u128(1) << 120)) den <<= 1, --exponent;
  // (2·num + den) / (2·den) rounds halves up. At 120 bpm, one beat with unit 1 gives 2646000·2^17
  // / 15728640 = 22050 frames. Results above 64 bits are clamped to UINT64_MAX.
  u128 q = (2 * num + den) / (2 * den);
  if (q > u128(UINT64_MAX)) return UINT64_MAX;
  return uint64_t(q);
}

}  // namespace

// A beat's tick is its frame count divided by the frames per tick, rounded once. At 120 bpm with
// 441 frames per tick, beat 1 gives 22050 / 441 = 50.
uint64_t TickOfBeat(Rational beat, float tempo, uint32_t framesPerTick) { return RoundBeats(beat, tempo, framesPerTick); }
// With a unit of 1 the result is plain frames, for example 22050 frames per beat at 120 bpm.
uint64_t FramesOfBeats(Rational beats, float tempo) { return RoundBeats(beats, tempo, 1); }

namespace {

// A resolved input: a node definition, a pooled constant, or a raw word number, each given by
// index. kNull marks a reference that failed to resolve, and WordOf turns it into word 0.
struct Target {
  enum Kind { kNull, kDef, kConst, kWord } kind = kNull;
  int index = 0;
};

// One node in the word pool, whether written in the source or made by the compiler. It collects
// its type, id and parameter words while being resolved, its inputs, and finally its word.
struct Def {
  Loc loc;
  std::string name;  // empty for inline nodes
  // False for per-voice nodes. A shared node may not reach one through its inputs;
  // CheckSharedInputs enforces this, except for an Instrument's voice root.
  bool shared = true;
  const NodeExpr* expr = nullptr;  // null for nodes the compiler makes
  const TypeInfo* type = nullptr;
  // The node id written into the header. EncodeModifiers sets it for source nodes, and the
  // compiler sets it directly for the gates, mixes, instruments, the sum and the added root.
  uint32_t id = 0;
  // Copied from the node expression; it sets NodeHeader::kReservedBit in the header, and a marked
  // node is never used directly as the root.
  bool mark = false;
  std::vector<Target> inputs;
  std::vector<Loc> inputLocs;
  std::vector<uint16_t> params;
  // Only used with the explicit layout, where `position` becomes the node's word.
  bool hasPosition = false;
  uint32_t position = 0;
  int scope = -1;  // instrument body scope
  // The first word of the node in the pool, set by Layout: the header, then one word per input,
  // then the parameter words.
  uint32_t word = 0;
  // The channel of an instrument definition, or -1 for every other node.
  int instrumentChannel = -1;
  int holder = -1;      // the definition an inline node is written in
  std::string context;  // where a node outside any definition is written ("channel 3 signal")
};

struct Constant {
  // A mono constant takes two words and keeps `right` equal to `left`. A stereo one takes four
  // words. `left` and `right` are 32-bit float patterns.
  bool stereo;
  uint32_t left, right;
  uint32_t word = 0;
};

// One scheduled score event. `kind` is 0 for a note-off, 1 for a note-on and 3 for a controller
// change. `beat` keeps the exact time for messages and facts, and `tick` is the rounded tick used
// for tracks.
struct Event {
  uint64_t tick;
  int channel, kind, controller, value, velocity;
  Loc loc;
  Rational beat;
  // Index into placements_ of the pattern play that made the event, or -1.
  int placement;
};

}  // namespace

// Whole beats print as integers. A fraction prints as a decimal when at most six digits end it
// exactly; otherwise it prints as whole+num/den. So 9/4 gives "2.25" and 7/3 gives "2+1/3".
std::string BeatCountText(Rational r) {
  r = Normalize(r);
  int64_t whole = r.num / r.den;
  Rational rest = Normalize({r.num - whole * r.den, r.den});
  if (rest.num == 0) return std::to_string(whole);
  // Decimal when a few digits say it exactly (0.25, 0.03125).
  int digits = 0;
  // Multiplies the fractional numerator by 10 until the denominator divides it. For 1/4 this stops
  // at 100 with digits = 2, while for 1/3 it runs past 6 and falls through to the fraction form.
  for (int64_t scaled = rest.num; digits <= 6 && scaled % rest.den != 0; ++digits) scaled *= 10;
  if (digits <= 6) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, double(r.num) / double(r.den));
    return text;
  }
  return (whole ? std::to_string(whole) + "+" : std::string()) + std::to_string(rest.num) + "/" + std::to_string(rest.den);
}

// Bars and beats are counted from 1. With meter 4, beat 9/2 is in bar index 1 with 1/2 beat left,
// so the text is "bar 2 beat 1.5".
std::string BarBeatText(Rational beat, int meter) {
  beat = Normalize(beat);
  int64_t bar = beat.num / (beat.den * meter);
  Rational inBar = beat + Rational{-bar * meter, 1};
  return "bar " + std::to_string(bar + 1) + " beat " + BeatCountText(inBar + Rational{1, 1});
}

namespace {

// Compiles one parsed song in a fixed order of phases: definitions, name resolution, layout,
// words, score, then facts, map and bytes. Each phase appends to the shared error list, and Run
// stops at the first phase that leaves errors.
class Compiler {
 public:
  Compiler(const SongSource& src, std::vector<Diagnostic>* errors, std::vector<Diagnostic>* warnings, SongFacts* facts,
           std::string* map)
      : s_(src), errors_(errors), warnings_(warnings), facts_(facts), map_(map) {}

  // Fills `bytes` only when every phase passes, then reloads the result with LoadSong. A song that
  // does not load is turned into an error, and `bytes` is cleared.
  bool Run(std::vector<uint8_t>* bytes) {
    std::memcpy(&tempo_, &s_.tempoBits, 4);
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(tempo_ > 0.0f && tempo_ < 1e30f)) Error(s_.tempoLoc, "the tempo must be a positive number of beats per minute");
    CollectDefinitions();
    if (!errors_->empty()) return false;
    ResolveAll();
    CheckSharedInputs();
    if (!errors_->empty()) return false;
    Layout();
    if (!errors_->empty()) return false;
    std::vector<uint16_t> words = WriteWords();
    if (!errors_->empty()) return false;
    std::vector<uint8_t> stream = Score(words);
    if (!errors_->empty()) return false;
    if (facts_) CollectFacts(words);
    if (map_) *map_ = NodeMap();
    *bytes = Bytes(words, stream);
    Song check;
    std::string message;
    if (!LoadSong(bytes->data(), bytes->size(), &check, &message)) {
      Error(Loc{0, 1, 1}, "the compiled song does not load: " + message);
      bytes->clear();
      return false;
    }
    return true;
  }

 private:
  void Error(const Loc& loc, const std::string& message) {
    // Converts a source location into a diagnostic carrying that file's name. With no files
    // recorded, the file name is empty.
    errors_->push_back({s_.files.empty() ? "" : s_.files[size_t(loc.file)], loc.line, loc.col, message});
  }
  void Warning(const Loc& loc, const std::string& message) {
    if (warnings_) warnings_->push_back({s_.files.empty() ? "" : s_.files[size_t(loc.file)], loc.line, loc.col, message, true});
  }

  // ---- Names and definitions ----

  struct Symbol {
    // A name stands either for a node, through `def`, or for another reference, through `alias`,
    // which may be a constant, unit value or name and is resolved lazily in `scope`.
    int def = -1;                  // a node
    const RefExpr* alias = nullptr;  // a constant or another name
    int scope = -1;
    Loc loc;
  };

  // Refuses names that are node types, and names already in the table. On a duplicate, emplace
  // keeps the first entry, whose line goes into the message.
  bool Declare(std::map<std::string, Symbol>& table, const std::string& name, Symbol sym) {
    if (FindType(name)) {
      Error(sym.loc, "'" + name + "' is a node type; choose another name");
      return false;
    }
    auto [it, fresh] = table.emplace(name, sym);
    if (!fresh) {
      Error(sym.loc, "'" + name + "' is defined twice (first at line " + std::to_string(it->second.loc.line) + ")");
      return false;
    }
    return true;
  }

  // Returns the new index. Indices stay valid because defs_ only ever grows.
  int NewDef(Def d) {
    defs_.push_back(std::move(d));
    return int(defs_.size()) - 1;
  }

  // Creates the definitions of a node expression and of its inline inputs.
  int DefineNode(const NodeExpr& e, const std::string& name, bool shared, int scope, const Loc& loc) {
    // The outer node is created before its inline inputs, so a holder always has a lower index
    // than the nodes written inside it. Each inline input inherits the holder's sharing and scope.
    Def d;
    d.loc = loc;
    d.name = name;
    d.shared = shared;
    d.expr = &e;
    d.scope = scope;
    d.mark = e.mark;
    int index = NewDef(std::move(d));
    for (const Arg& a : e.args)
      if (a.value.kind == RefExpr::kNode) {
        int inner = DefineNode(*a.value.node, "", shared, scope, a.value.loc);
        defs_[size_t(inner)].holder = index;
        // Resolve finds an inline node by the address of its RefExpr, so the parsed source must
        // outlive the compiler.
        inlineOf_[&a.value] = inner;
      }
    return index;
  }

  // Only inline node expressions need a definition of their own. Names, constants and units are
  // resolved later, directly from the reference.
  void DefineRef(const RefExpr& r, bool shared, int scope, const std::string& context) {
    if (r.kind != RefExpr::kNode) return;
    inlineOf_[&r] = DefineNode(*r.node, "", shared, scope, r.loc);
    defs_[size_t(inlineOf_[&r])].context = context;
  }

  void DefineStatement(const Definition& d, std::map<std::string, Symbol>& table, int scope) {
    Symbol sym;
    sym.loc = d.loc;
    sym.scope = scope;
    if (d.value.kind == RefExpr::kNode) {
      // A node defined with perVoice becomes a per-voice node, so `shared` is its negation.
      sym.def = DefineNode(*d.value.node, d.name, !d.perVoice, scope, d.loc);
      defs_[size_t(sym.def)].hasPosition = d.hasPosition;
      defs_[size_t(sym.def)].position = d.position;
      inlineOf_[&d.value] = sym.def;
    } else {
      // Only node definitions can carry a word position. A value definition becomes an alias,
      // resolved each time it is used.
      if (d.hasPosition) Error(d.loc, "only a node can be placed at a word; '" + d.name + "' names a value");
      sym.alias = &d.value;
    }
    Declare(table, d.name, sym);
  }

  void CollectDefinitions() {
    bool automatic = !s_.explicitLayout;
    if (automatic) {
      // In the automatic layout, the 16 channel gates and 16 channel mixes exist before any user
      // definition. Their names gate0..gate15 and mix0..mix15 then count as taken when Declare
      // checks user names.
      for (int c = 0; c < 16; ++c) {
        Def g;
        g.name = "gate" + std::to_string(c);
        g.type = FindType("ChannelGate");
        g.id = kChannelGate;
        gates_[c] = NewDef(g);
        Symbol sym;
        sym.def = gates_[c];
        globals_["gate" + std::to_string(c)] = sym;
      }
      for (int c = 0; c < 16; ++c) {
        Def m;
        m.name = "mix" + std::to_string(c);
        m.type = FindType("Sum");
        m.id = kSum;
        mixes_[c] = NewDef(m);
        Symbol sym;
        sym.def = mixes_[c];
        globals_["mix" + std::to_string(c)] = sym;
      }
    } else {
      // The explicit layout has no gates, mixes or instruments made by the compiler, so every
      // statement that needs them is rejected.
      for (const Channel& c : s_.channels)
        Error(c.loc, "channel statements need the automatic layout; with 'layout explicit' define the ChannelGate nodes at words 3 + 3c");
      for (const Instrument& i : s_.instruments)
        Error(i.loc, "instrument statements need the automatic layout; with 'layout explicit' define Instrument nodes and the channel mixes at their words");
      if (s_.hasOutput) Error(s_.output.loc, "'output' needs the automatic layout; with 'layout explicit' define the root at word 0");
    }
    for (const Definition& d : s_.definitions) {
      if (automatic && d.hasPosition) Error(d.loc, "a node can be placed at a word (@" + std::to_string(d.position) + ") only with 'layout explicit nodewords N'");
      if (!automatic && d.value.kind == RefExpr::kNode && !d.hasPosition)
        Error(d.loc, "with 'layout explicit' every node needs its word: '" + d.name + " @W = ...'");
      DefineStatement(d, globals_, -1);
    }
    // The explicit layout stops after the global definitions. Instruments, channels and output
    // were already reported above.
    if (!automatic) return;
    for (const RawWords& r : s_.rawWords) Error(r.loc, "raw words need 'layout explicit nodewords N'");
    // Instruments: their voice sub-graphs in their own scopes.
    for (size_t i = 0; i < s_.instruments.size(); ++i) {
      const Instrument& ins = s_.instruments[i];
      // Scope i is scopes_[i], because exactly one table is appended per instrument, in instrument
      // order.
      int scope = int(i);
      scopes_.emplace_back();
      for (const Definition& d : ins.body) {
        if (d.hasPosition) Error(d.loc, "nodes inside an instrument cannot be placed at a word");
        DefineStatement(d, scopes_.back(), scope);
      }
      // Pitch, glide and the extra input feed the shared Instrument node, so they are defined as
      // shared nodes in global scope. The voice root is per-voice and lives in the instrument's
      // scope.
      DefineRef(ins.pitch, true, -1, "the pitch of " + ins.name);
      DefineRef(ins.glide, true, -1, "the glide of " + ins.name);
      DefineRef(ins.extra, true, -1, "the extra input of " + ins.name);
      DefineRef(ins.root, false, scope, "the voice of " + ins.name);
      Def d;
      d.loc = ins.loc;
      d.name = ins.name;
      d.type = FindType("Instrument");
      d.id = kInstrument;
      d.instrumentChannel = ins.channel;
      int index = NewDef(d);
      instrumentDefs_.push_back(index);
      Symbol sym;
      sym.def = index;
      sym.loc = ins.loc;
      Declare(globals_, ins.name, sym);
    }
    for (const Channel& c : s_.channels) {
      // A second channel statement for the same channel is reported, but its references are still
      // defined so that the later phases can run.
      if (channelSeen_[c.channel]) Error(c.loc, "channel " + std::to_string(c.channel) + " is declared twice");
      channelSeen_[c.channel] = true;
      DefineRef(c.signal, true, -1, "channel " + std::to_string(c.channel) + " signal");
      DefineRef(c.gain, true, -1, "channel " + std::to_string(c.channel) + " gain");
    }
    if (s_.hasOutput) DefineRef(s_.output, true, -1, "output");
  }

  // Resolves a reference; `site` is the input it feeds, which gives a value
  // with a unit its number.
  Target Resolve(const RefExpr& r, int scope, const UnitSite* site = nullptr) {
    // A unit value, a mono or stereo literal, and a default all end up as deduplicated pool
    // constants. Names follow their alias chain until they reach a node or a non-name value.
    switch (r.kind) {
      case RefExpr::kUnit: {
        // A unit's number depends on the input it feeds, so a unit value reached without an input
        // site has no meaning.
        if (!site) {
          Error(r.loc, "'" + r.text + "' has a unit, so it must be an input of a node, an instrument's pitch or glide, "
                                     "or a channel's gain, where the unit has a meaning");
          return {};
        }
        double value = 0;
        std::string message;
        if (!ConvertUnit(*site, r, tempo_, s_.meter, &value, &message)) {
          Error(r.loc, message);
          return {};
        }
        // The converted value is stored as a single-precision float bit pattern in a mono
        // constant.
        float f = float(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return {Target::kConst, ConstantIndex(false, bits, bits)};
      }
      case RefExpr::kNode:
        return {Target::kDef, inlineOf_.at(&r)};
      case RefExpr::kMono:
      case RefExpr::kStereo:
        return {Target::kConst, ConstantIndex(r.kind == RefExpr::kStereo, r.left, r.right)};
      case RefExpr::kWord:
        return {Target::kWord, int(r.word)};
      case RefExpr::kName: {
        std::set<const RefExpr*> seen;
        const RefExpr* at = &r;
        int atScope = scope;
        while (true) {
          const Symbol* sym = nullptr;
          // A name is looked up in the current instrument scope first, then among the globals, so
          // body definitions shadow global ones.
          if (atScope >= 0) {
            auto it = scopes_[size_t(atScope)].find(at->name);
            if (it != scopes_[size_t(atScope)].end()) sym = &it->second;
          }
          if (!sym) {
            auto it = globals_.find(at->name);
            if (it != globals_.end()) sym = &it->second;
          }
          if (!sym) {
            std::string hint = FindType(at->name) ? " (a node type needs its inputs in parentheses)" : "";
            Error(at->loc, "undefined name '" + at->name + "'" + hint);
            return {};
          }
          if (sym->def >= 0) return {Target::kDef, sym->def};
          // `seen` records each alias already followed. If `a = b` and `b = a`, the second visit
          // to an alias reports the cycle instead of looping forever.
          if (!seen.insert(sym->alias).second) {
            Error(r.loc, "'" + r.name + "' is defined through itself");
            return {};
          }
          // A non-name alias is resolved in the scope where it was defined, with the same input
          // site, so a unit value still gets its meaning from the input that uses it.
          if (sym->alias->kind != RefExpr::kName) return Resolve(*sym->alias, sym->scope, site);
          at = sym->alias;
          atScope = sym->scope;
        }
      }
      default:
        return {};
    }
  }

  // A linear search deduplicates constants. Mono entries compare only `left`, and the stored
  // `right` is set equal to it, so equal literals share one pool entry.
  int ConstantIndex(bool stereo, uint32_t left, uint32_t right) {
    for (size_t i = 0; i < constants_.size(); ++i)
      if (constants_[i].stereo == stereo && constants_[i].left == left && (!stereo || constants_[i].right == right))
        return int(i);
    constants_.push_back({stereo, left, stereo ? right : left});
    return int(constants_.size()) - 1;
  }

  void ResolveNode(Def& d) {
    const NodeExpr& e = *d.expr;
    // Looks up the type, encodes modifiers into id and parameter words, places each argument into
    // an input slot, then resolves the slots or fills them from the type's defaults.
    d.type = FindType(e.type);
    if (!d.type) {
      Error(e.loc, "unknown node type '" + e.type + "'");
      return;
    }
    const TypeInfo& t = *d.type;
    const Modifier* bad = nullptr;
    std::string message = EncodeModifiers(t, e.mods, &d.id, &d.params, &bad);
    if (!message.empty()) Error(bad ? Loc{e.loc.file, bad->line, bad->col} : e.loc, message);
    // Slots are indexed by input number. An argument can be positional, given by a numeric key
    // such as "3", or given by an input name.
    std::vector<const Arg*> slots(kMaxInputs, nullptr);
    int positional = 0, count = 0;
    bool failed = false;
    for (const Arg& a : e.args) {
      int index;
      if (a.key.empty()) {
        index = positional++;
        // Positional arguments past a fixed type's inputs are errors. A variadic type accepts any
        // number of them, up to kMaxInputs.
        if (!t.variadic && index >= int(t.inputs.size())) {
          Error(a.loc, std::string("wrong input count: ") + t.name + " takes " + std::to_string(t.inputs.size()) + " input" +
                           (t.inputs.size() == 1 ? "" : "s") + " (" + InputList(t) + "), and this is input " +
                           std::to_string(index + 1));
          failed = true;
          continue;
        }
      } else if (std::isdigit(static_cast<unsigned char>(a.key[0]))) {
        index = std::atoi(a.key.c_str());
      } else {
        index = InputIndex(t, a.key);
        if (index < 0) {
          Error(a.loc, "unknown input '" + a.key + "' of " + t.name +
                           (t.variadic ? "; its inputs have no names" : "; its inputs are " + InputList(t)));
          failed = true;
          continue;
        }
      }
      if (index >= kMaxInputs) {
        Error(a.loc, std::string("wrong input count: a node has at most 16 inputs"));
        failed = true;
        continue;
      }
      if (slots[size_t(index)]) {
        Error(a.loc, "input '" + InputName(t, index) + "' of " + t.name + " is given twice");
        failed = true;
        continue;
      }
      slots[size_t(index)] = &a;
      // `count` becomes the highest slot used plus one. Gaps below it are filled from the
      // defaults.
      count = std::max(count, index + 1);
    }
    if (failed) return;
    // A fixed type always gets all of its declared inputs, even when fewer were written.
    if (!t.variadic) count = std::max(count, int(t.inputs.size()));
    d.inputs.assign(size_t(count), Target{});
    d.inputLocs.assign(size_t(count), e.loc);
    for (int i = 0; i < count; ++i) {
      if (slots[size_t(i)]) {
        // The first parameter word, or 0, goes into the unit site with the node id and input
        // index, so ConvertUnit can tell what the input means.
        UnitSite site{d.id, i, d.params.empty() ? uint16_t(0) : d.params[0]};
        d.inputs[size_t(i)] = Resolve(slots[size_t(i)]->value, d.scope, &site);
        d.inputLocs[size_t(i)] = slots[size_t(i)]->loc;
        continue;
      }
      // A NaN default, or a missing one, marks a required input.
      double fallback = i < int(t.defaults.size()) ? t.defaults[size_t(i)] : NAN;
      if (std::isnan(fallback)) {
        Error(e.loc, std::string("wrong input count: ") + t.name + " needs input '" + InputName(t, i) + "' (" +
                         InputList(t) + ")");
        continue;
      }
      float f = float(fallback);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      d.inputs[size_t(i)] = {Target::kConst, ConstantIndex(false, bits, bits)};
    }
  }

  // Joins the type's input names with commas, for use in messages.
  static std::string InputList(const TypeInfo& t) {
    std::string out;
    for (const char* n : t.inputs) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
  }

  void ResolveAll() {
    // Explicit pool order first, so that literals find these entries.
    for (const ConstantEntry& c : s_.constants) constants_.push_back({c.stereo, c.left, c.right});
    // Only source nodes have an expression. Gates, mixes and instruments get their inputs below.
    for (Def& d : defs_)
      if (d.expr) ResolveNode(d);
    if (s_.explicitLayout) return;
    // Instruments.
    for (size_t i = 0; i < s_.instruments.size(); ++i) {
      const Instrument& ins = s_.instruments[i];
      Def& d = defs_[size_t(instrumentDefs_[i])];
      Target root;
      if (ins.root.kind != RefExpr::kNone) {
        // Without an explicit root, the body's last definition is the voice root; it must be a
        // node.
        root = Resolve(ins.root, int(i));
      } else {
        const Definition& last = ins.body.back();
        if (last.value.kind != RefExpr::kNode) Error(last.loc, "the last line of an instrument is its voice's root and must be a node");
        else root = {Target::kDef, inlineOf_.at(&last.value)};
      }
      // An instrument input that was left out becomes the constant 0.
      auto orZero = [&](const RefExpr& r, int input) {
        UnitSite site{kInstrument, input, 0};
        return r.kind == RefExpr::kNone ? Target{Target::kConst, ConstantIndex(false, 0, 0)} : Resolve(r, -1, &site);
      };
      // The Instrument's inputs are, in order: voice root, pitch, glide, extra.
      d.inputs = {root, orZero(ins.pitch, 1), orZero(ins.glide, 2), orZero(ins.extra, 3)};
      d.inputLocs.assign(4, ins.loc);
      const Modifier* bad = nullptr;
      std::string message = EncodeModifiers(*d.type, ins.mods, &d.id, &d.params, &bad);
      if (!message.empty()) Error(bad ? Loc{ins.loc.file, bad->line, bad->col} : ins.loc, message);
      // Each instrument is appended to its channel's mix, so mix inputs follow instrument order.
      // Route relies on that order.
      defs_[size_t(mixes_[ins.channel])].inputs.push_back({Target::kDef, instrumentDefs_[i]});
    }
    uint32_t one;
    float fOne = 1.0f;
    std::memcpy(&one, &fOne, 4);
    for (int c = 0; c < 16; ++c) {
      const Channel* decl = nullptr;
      for (const Channel& ch : s_.channels)
        if (ch.channel == c) decl = &ch;
      Def& g = defs_[size_t(gates_[c])];
      Target signal{Target::kDef, mixes_[c]};
      // A channel's gate takes its channel's mix as signal and a gain of 1.0, unless a channel
      // statement gives either one.
      Target gain{Target::kConst, 0};
      UnitSite signalSite{kChannelGate, 0, 0}, gainSite{kChannelGate, 1, 0};
      if (decl && decl->signal.kind != RefExpr::kNone) signal = Resolve(decl->signal, -1, &signalSite);
      if (decl && decl->gain.kind != RefExpr::kNone) gain = Resolve(decl->gain, -1, &gainSite);
      else gain = {Target::kConst, ConstantIndex(false, one, one)};
      g.inputs = {signal, gain};
      g.inputLocs.assign(2, decl ? decl->loc : Loc{});
    }
    // The root: a shared two-input node without parameter words at word 0.
    Target out;
    Loc outLoc;
    if (s_.hasOutput) {
      out = Resolve(s_.output, -1);
      outLoc = s_.output.loc;
    } else {
      Def all;
      all.name = "";
      all.type = FindType("Sum");
      all.id = kSum;
      for (int c = 0; c < 16; ++c) all.inputs.push_back({Target::kDef, gates_[c]});
      all.inputLocs.assign(16, Loc{});
      all.context = "the sum of all channels";
      out = {Target::kDef, NewDef(all)};
    }
    // The root stays as it is only when it is a shared two-input node with no parameter words, no
    // mark, and not a ChannelGate. Anything else, such as the 16-input Sum of all channels, is
    // wrapped in Add(out, 0).
    bool usable = out.kind == Target::kDef && defs_[size_t(out.index)].shared &&
                  defs_[size_t(out.index)].inputs.size() == 2 && defs_[size_t(out.index)].params.empty() &&
                  defs_[size_t(out.index)].type && std::string(defs_[size_t(out.index)].type->name) != "ChannelGate" &&
                  !defs_[size_t(out.index)].mark;
    if (usable) {
      root_ = out.index;
    } else {
      Def add;
      add.loc = outLoc;
      add.type = FindType("Add");
      add.id = kAdd;
      add.inputs = {out, {Target::kConst, ConstantIndex(false, 0, 0)}};
      add.inputLocs.assign(2, outLoc);
      add.context = "output";
      root_ = NewDef(add);
    }
    // A channel without instruments may keep its mix slot filled with
    // references to the root; nothing may reach such a mix.
    for (const Channel& ch : s_.channels) {
      // rootRefs is the number of root references that fill an instrument-less mix. Filling a mix
      // that already has instruments is an error.
      if (ch.rootRefs == 0) continue;
      Def& mix = defs_[size_t(mixes_[ch.channel])];
      if (!mix.inputs.empty()) {
        Error(ch.loc, "channel " + std::to_string(ch.channel) + " has instruments; 'unused' is for a channel without any");
        continue;
      }
      mix.inputs.assign(size_t(ch.rootRefs), Target{Target::kDef, root_});
      mix.inputLocs.assign(size_t(ch.rootRefs), ch.loc);
    }
  }

  void CheckSharedInputs() {
    for (const Def& d : defs_) {
      // Only shared nodes are checked; per-voice nodes may use each other freely.
      if (!d.shared) continue;
      for (size_t i = 0; i < d.inputs.size(); ++i) {
        const Target& t = d.inputs[i];
        if (t.kind != Target::kDef || defs_[size_t(t.index)].shared) continue;
        // Input 0 of an Instrument is its per-voice voice root, which is the one allowed link from
        // a shared node to a per-voice one.
        if (d.id == kInstrument && i == 0) continue;  // the voice root, instantiated per voice
        const Def& target = defs_[size_t(t.index)];
        std::string who = d.name.empty() ? std::string("a shared ") + (d.type ? d.type->name : "node")
                                         : "shared node '" + d.name + "'";
        Error(d.inputLocs[i], who + " reaches per-voice node " +
                                  (target.name.empty() ? std::string("(") + (target.type ? target.type->name : "?") + ")"
                                                       : "'" + target.name + "'") +
                                  " through input '" + InputName(*d.type, int(i)) +
                                  "'; per-voice nodes can only be used inside a voice");
      }
    }
  }

  // ---- Layout and words ----

  uint32_t Span(const Def& d) const { return 1 + uint32_t(d.inputs.size() + d.params.size()); }

  void Layout() {
    // With the explicit layout, every node's word comes from its '@W' position.
    if (s_.explicitLayout) {
      nodeWords_ = s_.nodeWords;
      for (Def& d : defs_) {
        if (!d.hasPosition) {
          Error(d.loc, "with 'layout explicit' every node needs its word; write it as a named node 'name @W = ...'");
          continue;
        }
        d.word = d.position;
      }
    } else {
      // A definition takes its parameter words as given: a shorter raw
      // 'params' list lets the type read on into the next definition's
      // words, as a ChannelSelect's 32-bit test reads the next header.
      std::vector<bool> placed(defs_.size(), false);
      // The automatic layout places nodes one after another. The root comes first at word 0 with 3
      // words, then the 16 two-input gates at words 3, 6, ..., 48, then the mixes from word 51,
      // then every other definition in index order.
      uint32_t w = 0;
      auto place = [&](int index) {
        defs_[size_t(index)].word = w;
        w += Span(defs_[size_t(index)]);
        placed[size_t(index)] = true;
      };
      place(root_);
      for (int c = 0; c < 16; ++c) place(gates_[c]);
      for (int c = 0; c < 16; ++c) place(mixes_[c]);
      for (size_t i = 0; i < defs_.size(); ++i)
        if (!placed[i]) place(int(i));
      nodeWords_ = w;
    }
    // Constants that only literals added are pooled after the explicit ones,
    // mono and stereo each in order of first use.
    uint32_t w = nodeWords_;
    for (Constant& c : constants_)
      if (!c.stereo) c.word = w, w += 2;
    monoEnd_ = w;
    for (Constant& c : constants_)
      if (c.stereo) c.word = w, w += 4;
    totalWords_ = w;
    if (totalWords_ > kMaxWords)
      Error(Loc{0, 1, 1}, "the song needs " + std::to_string(totalWords_) + " words (" + std::to_string(nodeWords_) +
                              " for nodes, " + std::to_string(totalWords_ - nodeWords_) +
                              " for constants); a word pool holds at most 65536");
  }

  // This is the 16-bit word an input slot holds: a node's header word, a constant's first word, or
  // the raw word number.
  uint32_t WordOf(const Target& t) const {
    switch (t.kind) {
      case Target::kDef: return defs_[size_t(t.index)].word;
      case Target::kConst: return constants_[size_t(t.index)].word;
      case Target::kWord: return uint32_t(t.index);
      default: return 0;
    }
  }

  std::vector<uint16_t> WriteWords() {
    // -1 marks a word nobody has written. Writing the same value twice is allowed; writing a
    // different one is an error naming the first writer's line.
    std::vector<int32_t> value(totalWords_, -1);
    std::vector<Loc> by(totalWords_);
    auto put = [&](uint32_t w, uint16_t v, const Loc& loc, const std::string& what) {
      if (w >= totalWords_) {
        Error(loc, what + " writes word " + std::to_string(w) + ", past the end of the pool (" +
                       std::to_string(totalWords_) + " words)");
        return false;
      }
      if (value[w] >= 0 && uint16_t(value[w]) != v) {
        char text[128];
        std::snprintf(text, sizeof text, "word %u is written twice: 0x%04X here, 0x%04X by line %d", w, v,
                      uint16_t(value[w]), by[w].line);
        Error(loc, what + ": " + text);
        return false;
      }
      value[w] = v;
      by[w] = loc;
      return true;
    };
    for (const Constant& c : constants_) {
      uint32_t bits[2] = {c.left, c.right};
      for (int k = 0; k < (c.stereo ? 2 : 1); ++k) {
        // Each 32-bit constant takes two words, low half first.
        put(c.word + 2 * uint32_t(k), uint16_t(bits[k]), Loc{0, 1, 1}, "a constant");
        put(c.word + 2 * uint32_t(k) + 1, uint16_t(bits[k] >> 16), Loc{0, 1, 1}, "a constant");
      }
    }
    for (const Def& d : defs_) {
      std::string what = d.name.empty() ? std::string(d.type ? d.type->name : "node") : "'" + d.name + "'";
      if (d.inputs.size() > size_t(kMaxInputs)) {
        Error(d.loc, "wrong input count: " + what + " has " + std::to_string(d.inputs.size()) +
                         " inputs; a node holds at most 16");
        continue;
      }
      // With the explicit layout, a node placed at or past the node words would overlap the
      // constant pool.
      if (s_.explicitLayout && d.word >= nodeWords_) {
        Error(d.loc, what + " is placed at word " + std::to_string(d.word) + ", outside the node words (0 to " +
                         std::to_string(nodeWords_) + ")");
        continue;
      }
      // The header packs id, input count and the shared flag, and the mark sets the reserved bit.
      uint16_t header = uint16_t(NodeHeader::Make(d.id, uint32_t(d.inputs.size()), d.shared) |
                                 (d.mark ? NodeHeader::kReservedBit : 0u));
      if (!put(d.word, header, d.loc, what)) continue;
      for (size_t i = 0; i < d.inputs.size(); ++i) {
        uint32_t r = WordOf(d.inputs[i]);
        if (d.inputs[i].kind == Target::kWord && r >= totalWords_)
          Error(d.inputLocs[i], "@" + std::to_string(r) + " is outside the pool (" + std::to_string(totalWords_) + " words)");
        // Writing stops at the first failed word of a node, so one bad node gives one message.
        if (!put(d.word + 1 + uint32_t(i), uint16_t(r), d.loc, what)) break;
      }
      for (size_t i = 0; i < d.params.size(); ++i)
        if (!put(d.word + 1 + uint32_t(d.inputs.size() + i), d.params[i], d.loc, what)) break;
    }
    for (const RawWords& r : s_.rawWords) {
      if (r.at >= nodeWords_) {
        Error(r.loc, "raw words start at word " + std::to_string(r.at) + ", outside the node words (0 to " +
                         std::to_string(nodeWords_) + ")");
        continue;
      }
      for (size_t i = 0; i < r.words.size(); ++i)
        if (!put(r.at + uint32_t(i), r.words[i], r.loc, "these raw words")) break;
    }
    std::vector<uint16_t> words(totalWords_);
    // Words that nothing wrote become 0.
    for (uint32_t w = 0; w < totalWords_; ++w) words[w] = value[w] < 0 ? 0 : uint16_t(value[w]);
    return words;
  }

  // ---- Score ----

  struct Context {
    Rational start;
    int channel;
    int transpose;
    int placement = -1;  // index into placements_ of the play line being expanded
  };

  // Converts a tick back into approximate bars and beats for messages. At 120 bpm with 1 frame per
  // tick and meter 4, tick 22050 is 1 beat, so the text is "about bar 1 beat 2.00".
  std::string Where(uint64_t tick) const {
    char text[96];
    double beats = double(tick) * double(s_.ticksize) * double(tempo_) / double(kFramesPerMinute);
    std::snprintf(text, sizeof text, "tick %llu, about bar %lld beat %.2f", (unsigned long long)tick,
                  (long long)(beats / s_.meter) + 1, std::fmod(beats, double(s_.meter)) + 1);
    return text;
  }

  // Bars count from 1. With meter 4, bar 3 beat 1/2 is 8 + 1/2 beats past `start`.
  Rational AbsoluteBeat(const TimeExpr& t, Rational start) const {
    Rational b = t.beat;
    if (t.hasBar) b = b + Rational{(t.bar - 1) * s_.meter, 1};
    return start + b;
  }

  // The length is the time the pattern's latest line ends, rounded up to whole bars, with at least
  // one bar. An end at 9/2 with meter 4 gives 2 bars, that is 8 beats.
  Rational PatternLength(const Pattern& p) {
    if (p.hasLength) return p.length;
    auto cached = lengths_.find(&p);
    if (cached != lengths_.end()) return cached->second;
    // A pattern that plays itself, directly or indirectly, meets this one-bar entry instead of
    // recursing forever; Expand reports the loop itself.
    lengths_[&p] = Rational{s_.meter, 1};  // while computing: cuts recursion
    Rational end{0, 1};
    for (const PatternLine& l : p.lines) {
      Rational at = AbsoluteBeat(l.time, {0, 1});
      Rational e = at;
      if (l.kind == PatternLine::kNote || l.kind == PatternLine::kHit || (l.kind == PatternLine::kCtl && l.ramp))
        e = at + l.length;
      if (l.kind == PatternLine::kPlay) {
        const Pattern* inner = FindPattern(l.pattern);
        if (inner) {
          // A nested play lasts `times` repetitions of its step; the step is 'every' or the inner
          // pattern's own length.
          Rational every = l.hasEvery ? l.every : PatternLength(*inner);
          e = at + every * Rational{l.times, 1};
        }
      }
      if (end < e) end = e;
    }
    // Ceiling division of end/meter, done in integers.
    int64_t bars = (end.num + end.den * s_.meter - 1) / (end.den * s_.meter);
    Rational length{std::max<int64_t>(bars, 1) * s_.meter, 1};
    lengths_[&p] = length;
    return length;
  }

  // Returns the first pattern with the name. Duplicate names are reported separately in Score.
  const Pattern* FindPattern(const std::string& name) const {
    for (const Pattern& p : s_.patterns)
      if (p.name == name) return &p;
    return nullptr;
  }

  // A score that would make more events than this is certainly a mistake
  // (say, a large repeat count inside another); expanding stops there.
  static constexpr size_t kMaxGeneratedEvents = size_t(1) << 23;

  // What an event is, for messages: "the note-off of D4".
  static std::string EventText(int kind, int controller, int value) {
    // Controller 0 values are stored shifted by +128, so they are shown back in their signed form.
    if (kind == 0) return "the note-off of " + NoteName(value);
    if (kind == 1) return "the note-on of " + NoteName(value);
    if (controller >= 112)
      return value ? "the hit of trigger controller " + std::to_string(controller)
                   : "the end of trigger controller " + std::to_string(controller) + "'s hit";
    return "controller " + std::to_string(controller) + "'s change to " +
           std::to_string(controller == 0 ? value - 128 : value);
  }

  // Turns a beat into its tick and stores the event. An event past 24-bit ticks, or at or after
  // the rendered end, is reported once per source line and dropped.
  void Emit(Rational beat, int channel, int kind, int controller, int value, int velocity, const Loc& loc,
            int placement = -1) {
    // Once the event limit is hit, all later emits are silently dropped, because the error has
    // already been given.
    if (tooManyEvents_) return;
    if (events_.size() >= kMaxGeneratedEvents) {
      tooManyEvents_ = true;
      Error(loc, "the score makes more than " + std::to_string(kMaxGeneratedEvents) +
                     " events; check the repeat counts ('x N') of the patterns played here");
      return;
    }
    uint64_t tick = TickOfBeat(beat, tempo_, s_.ticksize);
    if (tick > 0xFFFFFF || tick * s_.ticksize >= renderedFrames_) {
      if (reportedOutside_.insert({loc.file, loc.line}).second) {
        uint64_t endTick = renderedFrames_ / s_.ticksize;
        // Suggests a length in bars that covers the event: with meter 4, an event at beat 9/2
        // suggests 'length 2 bars'.
        int64_t bars = beat.num / (beat.den * s_.meter) + 1;  // whole bars that hold the event
        std::string fix = kind == 0 ? "end the note a little earlier" : "place it earlier";
        Error(loc, EventText(kind, controller, value) + (kind == 0 ? " (the end of the note placed here)" : "") +
                       " is outside the song: it falls at " + BarBeatText(beat, s_.meter) + " (tick " +
                       std::to_string(tick) + "), at or after the song's end (tick " + std::to_string(endTick) +
                       "); every event must come before the song's last block ends. To fix it, " + fix +
                       ", or make the song longer, for example 'length " + std::to_string(bars) +
                       " bars' (a ring-out after the last notes also lets the reverbs decay)");
      }
      return;
    }
    events_.push_back({tick, channel, kind, controller, value, velocity, loc, beat, placement});
  }

  // Walks a pattern's lines, turning each into events at absolute beats. `stack` holds the
  // patterns being expanded, so a pattern that plays itself is found.
  void Expand(const Pattern& p, const Context& ctx, std::vector<const Pattern*>& stack) {
    for (const PatternLine& l : p.lines) {
      if (tooManyEvents_) return;
      Rational at = AbsoluteBeat(l.time, ctx.start);
      // A channel given by the outer play overrides the pattern's own channel, and a line's own
      // channel overrides both for that line.
      int channel = ctx.channel >= 0 ? ctx.channel : p.channel;
      if (l.kind != PatternLine::kPlay && l.channel >= 0) channel = l.channel;
      if (l.kind == PatternLine::kPlay) {
        const Pattern* inner = FindPattern(l.pattern);
        if (!inner) {
          Error(l.loc, "undefined pattern '" + l.pattern + "'");
          continue;
        }
        if (std::find(stack.begin(), stack.end(), inner) != stack.end()) {
          Error(l.loc, "pattern '" + l.pattern + "' plays itself");
          continue;
        }
        Rational every = l.hasEvery ? l.every : PatternLength(*inner);
        stack.push_back(inner);
        // Each repetition gets its own placement, recording its span, the span of the whole play
        // line and the parent placement. Its events carry that placement's index.
        for (int r = 0; r < l.times && !tooManyEvents_; ++r) {
          SongFacts::Placement placement;
          placement.loc = l.loc;
          placement.pattern = l.pattern;
          placement.start = at + every * Rational{r, 1};
          placement.end = placement.start + every;
          placement.lineStart = at;
          placement.lineEnd = at + every * Rational{l.times, 1};
          placement.parent = ctx.placement;
          placements_.push_back(placement);
          // Transposes add up through nesting, and the nested start is the start of this
          // repetition.
          Context inner_ctx{at + every * Rational{r, 1}, l.channel >= 0 ? l.channel : channel, ctx.transpose + l.transpose,
                            int(placements_.size()) - 1};
          if (inner_ctx.channel < 0 && l.channel < 0 && ctx.channel < 0) inner_ctx.channel = -1;
          Expand(*inner, inner_ctx, stack);
        }
        stack.pop_back();
        continue;
      }
      if (channel < 0) {
        if (reportedChannel_.insert({l.loc.file, l.loc.line}).second)
          Error(l.loc, "this event has no channel: give its pattern 'channel C' or play it with 'ch C'");
        continue;
      }
      int velocity = l.velocity >= 0 ? l.velocity : p.velocity;
      // A note after transposing must lie between 0 and 127. A note outside that range is reported
      // once per source line and skipped.
      auto note = [&](int n) {
        int t = n + ctx.transpose;
        if (t < 0 || t > 127) {
          if (!reportedRange_.insert({l.loc.file, l.loc.line}).second) return -1;
          Error(l.loc, "note " + std::to_string(n) + " transposed by " + std::to_string(ctx.transpose) + " gives " +
                           std::to_string(t) + ", outside 0 to 127");
          return -1;
        }
        return t;
      };
      // Controller 0 takes -128..127 and is stored as v + 128, so -1 becomes 127. Other
      // controllers take 0..255 as written.
      auto stored = [&](int controller, int v) {
        if (controller == 0) {
          if (v < -128 || v > 127) {
            if (!reportedRange_.insert({l.loc.file, l.loc.line}).second) return -1;
            Error(l.loc, "controller 0 is signed: its values are -128 to 127");
            return -1;
          }
          return v + 128;
        }
        if (v < 0 || v > 255) {
          if (!reportedRange_.insert({l.loc.file, l.loc.line}).second) return -1;
          Error(l.loc, "controller values are 0 to 255 (only controller 0 is signed)");
          return -1;
        }
        return v;
      };
      switch (l.kind) {
        case PatternLine::kNote:
          // A note line makes an on at its time and an off `length` beats later for each note of
          // the chord.
          for (int n : l.notes) {
            int t = note(n);
            if (t < 0) continue;
            Emit(at, channel, 1, 0, t, velocity, l.loc, ctx.placement);
            Emit(at + l.length, channel, 0, 0, t, 0, l.loc, ctx.placement);
          }
          break;
        case PatternLine::kOn:
          if (int t = note(l.notes[0]); t >= 0) Emit(at, channel, 1, 0, t, velocity, l.loc, ctx.placement);
          break;
        case PatternLine::kOff:
          if (int t = note(l.notes[0]); t >= 0) Emit(at, channel, 0, 0, t, 0, l.loc, ctx.placement);
          break;
        case PatternLine::kCtl: {
          int a = stored(l.controller, l.value);
          if (a < 0) break;
          if (!l.ramp) {
            Emit(at, channel, 3, l.controller, a, 0, l.loc, ctx.placement);
            break;
          }
          int b = stored(l.controller, l.value2);
          if (b < 0) break;
          // Steps of `step` beats (at least one), each value rounded to the
          // nearest whole number; repeated values are left out.
          Rational steps = l.length * Rational{l.step.den, l.step.num};
          int64_t n = std::max<int64_t>(1, steps.num / steps.den);
          if (n > 65535) {
            if (reportedRange_.insert({l.loc.file, l.loc.line}).second)
              Error(l.loc, "the ramp has " + std::to_string(n) + " steps; at most 65535 (make 'step' longer)");
            break;
          }
          int last = -1;
          for (int64_t k = 0; k <= n; ++k) {
            // The interpolation uses exact integers scaled by n, rounded half away from zero. From
            // 0 to 10 with n = 4, the values are 0, 3, 5, 8, 10.
            int64_t scaled = int64_t(a) * n + int64_t(b - a) * k;  // value × n
            int64_t v = (2 * scaled + n) / (2 * n);
            if (scaled < 0) v = -((-2 * scaled + n) / (2 * n));
            // Points that repeat the last emitted value are skipped, so a slow ramp emits only its
            // changes.
            if (int(v) == last) continue;
            last = int(v);
            Emit(at + l.length * Rational{k, n}, channel, 3, l.controller, int(v), 0, l.loc, ctx.placement);
          }
          break;
        }
        case PatternLine::kHit:
          // A hit emits its value, and after `length` beats emits 0 to end it.
          Emit(at, channel, 3, l.controller, l.value, 0, l.loc, ctx.placement);
          if (l.hasLength) Emit(at + l.length, channel, 3, l.controller, 0, 0, l.loc, ctx.placement);
          break;
        default:
          break;
      }
    }
  }

  struct Track {
    uint32_t kind, channel, controller;
    std::vector<Event> events;
  };

  // Works out the song's length in frames, expands the scores into events, groups the events into
  // tracks, checks the Instrument queues, then encodes the tracks into the stream.
  std::vector<uint8_t> Score(const std::vector<uint16_t>& words) {
    // Song length.
    if (!s_.hasLength) {
      Error(Loc{0, 1, 1}, "the song has no length; add for example 'length 96 bars' or 'length 9927936 frames'");
      return {};
    }
    uint64_t frames = 0;
    Rational len = s_.length;
    if (s_.lengthUnit == "frames" || s_.lengthUnit == "ticks") {
      if (len.den != 1) Error(s_.lengthLoc, "a length in " + s_.lengthUnit + " is a whole number");
      // A length in ticks is multiplied by the tick size; a length in frames is taken as it is.
      frames = uint64_t(len.num) * (s_.lengthUnit == "ticks" ? s_.ticksize : 1);
    } else {
      // A length in bars is converted to beats first. With meter 4 at 120 bpm, 96 bars is 384
      // beats, or 8467200 frames.
      if (s_.lengthUnit == "bars") len = len * Rational{s_.meter, 1};
      frames = FramesOfBeats(len, tempo_);
    }
    if (frames > 0x7FFFFFFFu) {
      Error(s_.lengthLoc, "the song is too long: " + std::to_string(frames) + " frames; at most 2147483647");
      return {};
    }
    totalFrames_ = uint32_t(frames);
    // The render runs in whole ticks, so the length is rounded up: 1000 frames with 64-frame ticks
    // renders 1024 frames.
    renderedFrames_ = (uint64_t(totalFrames_) + s_.ticksize - 1) / s_.ticksize * s_.ticksize;
    if (renderedFrames_ > 0x7FFFFFFFu) Error(s_.lengthLoc, "the song rounded up to whole ticks is longer than 2147483647 frames");

    std::vector<const Pattern*> stack;
    // Each score starts at beat 0 with no channel and no transpose, so its lines need their own
    // channels.
    for (const Pattern& p : s_.scores) Expand(p, Context{{0, 1}, -1, 0}, stack);
    std::set<std::string> names;
    for (const Pattern& p : s_.patterns)
      if (!names.insert(p.name).second) Error(p.loc, "pattern '" + p.name + "' is defined twice");
    if (!errors_->empty()) return {};

    // Tracks: raw ones as written, then per channel the note-offs, the
    // note-ons and the controllers by number, so that at one tick a
    // channel's note-offs come before its note-ons.
    std::vector<Track> tracks;
    for (const RawTrack& r : s_.tracks) {
      // Raw tracks keep their ticks and order as written. Their events have no beat and no
      // placement.
      Track t{r.kind, r.channel, r.controller, {}};
      for (const RawEvent& e : r.events) t.events.push_back({e.tick, int(r.channel), int(r.kind), int(r.controller), e.value, e.velocity, e.loc, Rational{}, -1});
      if (r.kind == 3 && r.controller > 127) Error(r.loc, "controller tracks use controllers 0 to 127");
      if (t.events.size() > 0xFFFF) Error(r.loc, "a track holds at most 65535 events; this one has " + std::to_string(t.events.size()));
      tracks.push_back(std::move(t));
    }
    size_t firstGenerated = tracks.size();
    auto byTick = [](const Event& a, const Event& b) { return a.tick < b.tick; };
    for (int c = 0; c < 16; ++c) {
      // The off and on tracks of a channel are written as a pair whenever either has events. The
      // std::map keeps controller tracks in ascending controller order.
      Track off{0, uint32_t(c), 0, {}}, on{1, uint32_t(c), 0, {}};
      std::map<int, Track> controllers;
      for (const Event& e : events_) {
        if (e.channel != c) continue;
        if (e.kind == 0) off.events.push_back(e);
        else if (e.kind == 1) on.events.push_back(e);
        else controllers.try_emplace(e.controller, Track{3, uint32_t(c), uint32_t(e.controller), {}}).first->second.events.push_back(e);
      }
      if (!off.events.empty() || !on.events.empty()) {
        tracks.push_back(std::move(off));
        tracks.push_back(std::move(on));
      }
      for (auto& [number, t] : controllers) tracks.push_back(std::move(t));
    }
    for (size_t i = firstGenerated; i < tracks.size(); ++i) {
      // A stable sort keeps the expansion order of events that fall at the same tick.
      std::stable_sort(tracks[i].events.begin(), tracks[i].events.end(), byTick);
      if (tracks[i].events.size() > 0xFFFF)
        Error(tracks[i].events[0xFFFF].loc, "track limit exceeded: channel " + std::to_string(tracks[i].channel) +
                                                "'s track holds more than 65535 events");
    }
    if (tracks.size() > kMaxTracks) Error(Loc{0, 1, 1}, "track limit exceeded: " + std::to_string(tracks.size()) + " tracks; a score holds at most 65536");
    CheckQueues(words, tracks, firstGenerated);
    if (!errors_->empty()) return {};
    WarnUnroutedNotes(words);

    std::vector<uint8_t> stream;
    for (const Track& t : tracks) {
      std::vector<TrackEvent> events;
      // Ticks fit 32 bits because Emit kept them at most 0xFFFFFF. Values and velocities are cut
      // to a byte.
      for (const Event& e : t.events) events.push_back({uint32_t(e.tick), uint8_t(e.value), uint8_t(e.velocity)});
      AppendTrack(&stream, t.kind, t.channel, t.controller, events);
    }
    return stream;
  }

  // Each Instrument queues at most 32 note-ons and 32 note-offs between two
  // of its ControlTicks; the events of one block all arrive before the
  // block's first frame, and the Instrument drains its queues on the first
  // ControlTick at or after it. Raw tracks are taken as written.
  // The Instrument words of each channel's mix, in input order.
  std::vector<std::vector<uint32_t>> ChannelInstruments(const std::vector<uint16_t>& words) const {
    // Reads the mixes from the finished words, not from defs_, so the same walk also works for the
    // explicit layout.
    auto type = [&](uint32_t w) { return NodeHeader{words[w]}.type(); };
    auto inputs = [&](uint32_t w) { return NodeHeader{words[w]}.inputCount(); };
    std::vector<std::vector<uint32_t>> instruments(kChannelCount);
    uint32_t mix = kFirstMixWord;
    // Only Sum or Sum2 mixes are read, and only inputs that point at an Instrument header whose
    // words fit in the pool.
    for (uint32_t c = 0; c < kChannelCount && mix < nodeWords_; ++c) {
      uint32_t n = inputs(mix);
      if ((type(mix) == kSum || type(mix) == kSum2) && mix + 1 + n <= nodeWords_)
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t r = words[mix + 1 + i];
          if (r < nodeWords_ && type(r) == kInstrument && r + 1 + inputs(r) < totalWords_) instruments[size_t(c)].push_back(r);
        }
      mix = NextMixWord(words.data(), mix);
    }
    return instruments;
  }

  // The Instrument that takes a note of a channel (the last one whose keys
  // cover it), or 0 when none does.
  static uint32_t Route(const std::vector<uint16_t>& words, const std::vector<uint32_t>& list, int note) {
    // Searches from the last instrument back, so a later instrument wins where key ranges overlap.
    // 0 means that no instrument takes the note.
    for (size_t k = list.size(); k-- > 0;)
      if (KeyRangeHolds(FirstParameter(words.data(), list[k]), uint32_t(note))) return list[k];
    return 0;
  }

  // The keys a channel's instruments answer: "47, 48 and 50" or "36..96".
  static std::string AnsweredKeys(const std::vector<uint16_t>& words, const std::vector<uint32_t>& list) {
    // The first parameter holds the low key in its low byte and the high key in its high byte. A
    // range whose low key is above its high key covers nothing.
    std::vector<bool> covered(256, false);
    for (uint32_t w : list) {
      uint16_t keys = FirstParameter(words.data(), w);
      for (int k = keys & 0xFF; k <= (keys >> 8); ++k) covered[size_t(k)] = true;
    }
    std::vector<std::string> parts;
    // Covered keys are merged into runs: 36..48 plus 50 gives "36..48 and 50".
    for (int k = 0; k < 256;) {
      if (!covered[size_t(k)]) {
        ++k;
        continue;
      }
      int end = k;
      while (end + 1 < 256 && covered[size_t(end + 1)]) ++end;
      parts.push_back(end == k ? std::to_string(k) : std::to_string(k) + ".." + std::to_string(end));
      k = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
      out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
  }

  // A note that no instrument of its channel takes wakes the channel and is
  // never heard; say so once per source line.
  void WarnUnroutedNotes(const std::vector<uint16_t>& words) {
    std::vector<std::vector<uint32_t>> instruments = ChannelInstruments(words);
    std::set<std::pair<int, int>> reported;
    for (const Event& e : events_) {
      // Trigger controllers 112 and up stand for notes controller − 52, so 112 is note 60. Only a
      // hit with a non-zero value counts as a note-on.
      int note = e.kind == 1 ? e.value : e.kind == 3 && e.controller >= 112 && e.value ? e.controller - 52 : -1;
      if (note < 0 || Route(words, instruments[size_t(e.channel)], note)) continue;
      if (!reported.insert({e.loc.file, e.loc.line}).second) continue;
      const auto& list = instruments[size_t(e.channel)];
      std::string where = " (" + BarBeatText(e.beat, s_.meter) + ")";
      std::string note_text = "note " + NoteName(note) + " (" + std::to_string(note) + ")" +
                              (e.kind == 3 ? " of trigger controller " + std::to_string(e.controller) : "");
      if (list.empty())
        Warning(e.loc, note_text + " on channel " + std::to_string(e.channel) + where +
                           " is never heard: the channel has no instrument");
      else
        Warning(e.loc, note_text + " on channel " + std::to_string(e.channel) + where +
                           " is never heard: no instrument of the channel takes it (the channel answers keys " +
                           AnsweredKeys(words, list) + ")");
    }
  }

  // Counts the note-ons and note-offs each Instrument receives in each 16-frame step. The 33rd of
  // a kind is reported once per instrument, step and kind.
  void CheckQueues(const std::vector<uint16_t>& words, const std::vector<Track>& tracks, size_t firstGenerated) {
    std::vector<std::vector<uint32_t>> instruments = ChannelInstruments(words);
    struct Delivery {
      uint64_t frame;
      size_t order;
      int channel, note;
      bool on;
      Loc loc;
    };
    std::vector<Delivery> deliveries;
    size_t order = 0;
    // Raw tracks are skipped, because they are taken as written.
    for (size_t i = firstGenerated; i < tracks.size(); ++i) {
      const Track& t = tracks[i];
      int previous = 0;
      for (const Event& e : t.events) {
        uint64_t frame = e.tick * s_.ticksize;
        if (t.kind == 3) {
          if (t.controller < 112) continue;
          int note = int(t.controller) - 52;
          // A trigger change first ends the previous non-zero hit, then starts a new hit when the
          // value is non-zero, just as the note-off and note-on pair would be delivered.
          if (previous) deliveries.push_back({frame, order++, int(t.channel), note, false, e.loc});
          if (e.value) deliveries.push_back({frame, order++, int(t.channel), note, true, e.loc});
          previous = e.value;
        } else {
          deliveries.push_back({frame, order++, int(t.channel), e.value, t.kind == 1, e.loc});
        }
      }
    }
    std::map<std::tuple<uint32_t, uint64_t, bool>, int> counts;
    for (const Delivery& d : deliveries) {
      uint32_t chosen = Route(words, instruments[size_t(d.channel)], d.note);
      if (!chosen) continue;
      // Frames are rounded up to the next multiple of 16: frame 0 counts in step 0, and frames
      // 1..16 count in step 1.
      uint64_t tick16 = (d.frame + 15) / 16;
      int& count = counts[{chosen, tick16, d.on}];
      if (++count == 33) {
        std::string name;
        // Finds the instrument's source name by word for the message. Without a match, the word
        // number is given instead.
        for (const Def& def : defs_)
          if (def.word == chosen && def.id == kInstrument) name = def.name;
        Error(d.loc, std::string("more than 32 note-") + (d.on ? "ons" : "offs") + " reach instrument " +
                         (name.empty() ? "at word " + std::to_string(chosen) : "'" + name + "'") + " of channel " +
                         std::to_string(d.channel) + " between two ControlTicks (" + Where(d.frame / s_.ticksize) +
                         "); an Instrument queues at most 32 of each kind");
      }
    }
  }

  // ---- The node map ----

  // A node's name as the source gives it: "pad", "lead.env" inside an
  // instrument; "(in lead.out)" for a node written inside another, "(output)"
  // or "(channel 3 signal)" for one written in such a place.
  std::string DisplayName(int index) const {
    const Def& d = defs_[size_t(index)];
    // Names inside an instrument are prefixed with the instrument's name; the instrument's own
    // name stands alone.
    if (!d.name.empty())
      return d.scope >= 0 && d.id != kInstrument ? s_.instruments[size_t(d.scope)].name + "." + d.name : d.name;
    if (d.holder >= 0) {
      // Climbs holders to the nearest named definition, or to the top holder's context, so a
      // deeply inline node still says where it is written.
      int named = d.holder;
      while (defs_[size_t(named)].name.empty() && defs_[size_t(named)].holder >= 0) named = defs_[size_t(named)].holder;
      const Def& top = defs_[size_t(named)];
      return "(in " + (!top.name.empty() ? DisplayName(named) : top.context.empty() ? "unnamed" : top.context) + ")";
    }
    return "(" + (d.context.empty() ? std::string("unnamed") : d.context) + ")";
  }

  // One line per node definition: word, type, name, and where the source
  // writes it ("-" for the nodes the compiler adds).
  std::string NodeMap() const {
    std::string out = "# corvanelle-song node map: word type name file:line:column\n";
    std::vector<int> order(defs_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return defs_[size_t(a)].word < defs_[size_t(b)].word; });
    for (int i : order) {
      const Def& d = defs_[size_t(i)];
      // The type name comes from the final id that EncodeModifiers wrote, not from the type named
      // in the source.
      const TypeInfo* type = d.type ? TypeOfId(d.id) : nullptr;
      std::string where = d.loc.line > 0 ? s_.files[size_t(d.loc.file)] + ":" + std::to_string(d.loc.line) + ":" +
                                               std::to_string(d.loc.col)
                                         : "-";
      out += std::to_string(d.word) + " " + (type ? type->name : "node") + " " + DisplayName(i) + " " + where + "\n";
    }
    return out;
  }

  // ---- Facts for the checks ----

  bool ConstantValue(const Target& t, float* value) const {
    if (t.kind != Target::kConst) return false;
    const Constant& c = constants_[size_t(t.index)];
    // A stereo constant counts as a single value only when both channels hold the same bits.
    if (c.stereo && c.left != c.right) return false;
    std::memcpy(value, &c.left, 4);
    return true;
  }

  // How an instrument's voice answers its notes: pitched when an oscillator
  // follows the voice's pitch, and by how many semitones it transposes.
  void VoicePitch(const Target& root, SongFacts::Instrument* out) const {
    // Walks every per-voice node reachable from the voice root, each only once. Shared inputs are
    // not followed, because they lie outside the voice.
    std::vector<int> stack, seen(defs_.size(), 0);
    if (root.kind == Target::kDef) stack.push_back(root.index);
    std::vector<int> offsets;
    while (!stack.empty()) {
      int at = stack.back();
      stack.pop_back();
      if (seen[size_t(at)]++) continue;
      const Def& d = defs_[size_t(at)];
      // An oscillator follows the key when its first parameter has this flag set, or when its
      // first input is a VoicePhaseIncrement.
      bool keyTracked = d.id == kUnisonOscillator && !d.params.empty() && (d.params[0] & 0x800);
      bool followsPitch = keyTracked;
      if (d.id == kUnisonOscillator && !d.inputs.empty() && d.inputs[0].kind == Target::kDef &&
          defs_[size_t(d.inputs[0].index)].id == kVoicePhaseIncrement)
        followsPitch = true;
      if (followsPitch) {
        float coarse = 0;
        int offset = 0;
        // A key-tracked oscillator's constant input 3, times 128, gives its offset in semitones
        // when that is whole within 0.001. For example, 7/128 gives 7.
        if (keyTracked && d.inputs.size() > 3 && ConstantValue(d.inputs[3], &coarse)) {
          double semitones = double(coarse) * 128.0;
          offset = std::fabs(semitones - std::round(semitones)) < 1e-3 ? int(std::lround(semitones)) : 0;
        }
        offsets.push_back(offset);
      }
      for (const Target& t : d.inputs)
        if (t.kind == Target::kDef && !defs_[size_t(t.index)].shared) stack.push_back(t.index);
    }
    out->pitched = !offsets.empty();
    out->transpose = 0;
    bool octave = false;
    // If any offset is a whole number of octaves (0 included), the voice counts as untransposed.
    // Otherwise the first offset found is the voice's transpose.
    for (int o : offsets) octave |= o % 12 == 0;
    if (!octave && !offsets.empty()) out->transpose = offsets.front();
  }

  // Rebuilds the facts from scratch. The facts cover instruments with key range, voices, legato
  // and transpose; the controllers read; the placements; and the notes and controller changes in
  // delivery order.
  void CollectFacts(const std::vector<uint16_t>& words) {
    SongFacts& f = *facts_;
    f = SongFacts{};
    f.meter = s_.meter;
    f.files = s_.files;
    // The song length in beats is rounded to 1/1024 of a beat.
    f.songBeats = Rational{int64_t(std::llround(double(totalFrames_) * double(tempo_) / double(kFramesPerMinute) * 1024)), 1024};
    std::map<uint32_t, int> instrumentAt;  // word -> index
    for (size_t i = 0; i < s_.instruments.size(); ++i) {
      const Def& d = defs_[size_t(instrumentDefs_[i])];
      SongFacts::Instrument ins;
      ins.name = s_.instruments[i].name;
      ins.loc = s_.instruments[i].loc;
      ins.channel = s_.instruments[i].channel;
      if (d.params.size() >= 2) {
        ins.low = d.params[0] & 0xFF;
        ins.high = d.params[0] >> 8;
        // Two bits of the second parameter give 64, 32, 16 or 8 voices.
        ins.voices = 64 >> ((d.params[1] >> 13) & 3);
      }
      float glide = 0, pitch = 0;
      // An instrument is legato unless its glide is the constant 0.
      ins.legato = !(ConstantValue(d.inputs[2], &glide) && glide == 0.0f);
      VoicePitch(d.inputs[0], &ins);
      // A whole-semitone constant pitch input adds to the voice's transpose: pitch × 128
      // semitones.
      if (ConstantValue(d.inputs[1], &pitch)) {
        double semitones = double(pitch) * 128.0;
        if (std::fabs(semitones - std::round(semitones)) < 1e-3) ins.transpose += int(std::lround(semitones));
      }
      instrumentAt[d.word] = int(f.instruments.size());
      f.instruments.push_back(ins);
    }
    for (const Def& d : defs_)
      if (d.id == kControllerInput && !d.params.empty()) f.controllersRead.insert(d.params[0] & 2047);
    f.placements = placements_;

    // Events in delivery order: by time, then per channel note-offs, note-ons
    // and controllers by number.
    std::vector<size_t> order(events_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // At one beat on one channel, note-offs rank before note-ons, and controllers come after both,
    // by number, matching the track order Score writes.
    auto rank = [&](const Event& e) { return e.kind == 0 ? 0 : e.kind == 1 ? 1 : 2 + e.controller; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const Event& x = events_[a];
      const Event& y = events_[b];
      if (!(x.beat == y.beat)) return x.beat < y.beat;
      if (x.channel != y.channel) return x.channel < y.channel;
      return rank(x) < rank(y);
    });
    std::vector<std::vector<uint32_t>> instruments = ChannelInstruments(words);
    // Notes held on the same channel and key are ended oldest first, so overlapping repeats of one
    // key pair up in order.
    std::map<std::pair<int, int>, std::vector<size_t>> open;  // (channel, note) -> notes held, oldest first
    int triggers[16][16] = {};
    auto noteOn = [&](const Event& e, int note, int velocity) {
      SongFacts::Note n;
      n.channel = e.channel;
      n.note = note;
      n.velocity = velocity;
      uint32_t word = Route(words, instruments[size_t(e.channel)], note);
      auto it = instrumentAt.find(word);
      n.instrument = word && it != instrumentAt.end() ? it->second : -1;
      n.start = n.end = e.beat;
      n.loc = e.loc;
      n.placement = e.placement;
      open[{e.channel, note}].push_back(f.notes.size());
      f.notes.push_back(n);
    };
    auto noteOff = [&](const Event& e, int note) {
      auto it = open.find({e.channel, note});
      // A note-off with nothing held on that key is ignored.
      if (it == open.end() || it->second.empty()) return;
      SongFacts::Note& n = f.notes[it->second.front()];
      n.end = e.beat;
      n.ended = true;
      it->second.erase(it->second.begin());
    };
    for (size_t i : order) {
      const Event& e = events_[i];
      if (e.kind == 0) noteOff(e, e.value);
      else if (e.kind == 1) noteOn(e, e.value, e.velocity);
      else if (e.controller >= 112) {
        // Per channel, one slot per trigger controller 112..127 remembers the last value, so a new
        // hit first ends the one before it.
        int& previous = triggers[e.channel][e.controller - 112];
        if (previous) noteOff(e, e.controller - 52);
        if (e.value) noteOn(e, e.controller - 52, e.value);
        previous = e.value;
      } else {
        f.controllers.push_back({e.channel, e.controller, e.controller == 0 ? e.value - 128 : e.value, e.beat, e.loc});
      }
    }
    for (SongFacts::Note& n : f.notes)
      if (!n.ended) n.end = f.songBeats < n.start ? n.start : f.songBeats;
  }

  // Packs the words, pool boundaries, tempo, length and tick size into a Song and serializes it.
  // The tempo's bits are copied as written in the source.
  std::vector<uint8_t> Bytes(const std::vector<uint16_t>& words, const std::vector<uint8_t>& stream) {
    Song song;
    song.words = words;
    song.nodeWords = nodeWords_;
    song.monoEnd = monoEnd_;
    song.totalWords = totalWords_;
    std::memcpy(&song.tempo, &s_.tempoBits, 4);
    song.totalFrames = totalFrames_;
    song.framesPerTick = s_.ticksize;
    song.SetTracks(stream);
    return SongBytes(song);
  }

  // The parsed source is only read, and it must outlive the compiler, because inlineOf_ and
  // lengths_ hold pointers into it.
  const SongSource& s_;
  std::vector<Diagnostic>* errors_;
  std::vector<Diagnostic>* warnings_;
  SongFacts* facts_;
  std::string* map_;
  // Every pattern repetition in expansion order. Events and nested placements refer to these by
  // index.
  std::vector<SongFacts::Placement> placements_;
  // Read from the source's tempo bits at the start of Run; the value here is only the starting
  // value.
  float tempo_ = 100.0f;
  std::vector<Def> defs_;
  std::vector<Constant> constants_;
  std::map<std::string, Symbol> globals_;
  std::vector<std::map<std::string, Symbol>> scopes_;
  // Maps each inline node reference, by address, to the definition made for it.
  std::map<const RefExpr*, int> inlineOf_;
  // Definition indices of the 16 gates and 16 mixes. They are set only by the automatic layout.
  int gates_[16] = {}, mixes_[16] = {};
  bool channelSeen_[16] = {};
  std::vector<int> instrumentDefs_;
  int root_ = -1;
  // Word counts: node words end at nodeWords_, mono constants at monoEnd_, stereo constants at
  // totalWords_.
  uint32_t nodeWords_ = 0, monoEnd_ = 0, totalWords_ = 0;
  uint32_t totalFrames_ = 0;
  // totalFrames_ rounded up to whole ticks. An event at or after this frame is outside the song.
  uint64_t renderedFrames_ = 0;
  std::vector<Event> events_;
  std::map<const Pattern*, Rational> lengths_;
  // Source lines (file, line) already reported, so each kind of message is given once per line.
  std::set<std::pair<int, int>> reportedOutside_, reportedChannel_, reportedRange_;
  bool tooManyEvents_ = false;
};

}  // namespace

// Warnings are gathered apart and passed on only when the compile succeeds, so a failed compile
// reports only its errors.
bool CompileParsed(const SongSource& song, std::vector<uint8_t>* bytes, std::vector<Diagnostic>* errors,
                   std::vector<Diagnostic>* warnings, SongFacts* facts, std::string* map) {
  bytes->clear();
  std::vector<Diagnostic> found;
  Compiler compiler(song, errors, &found, facts, map);
  if (!compiler.Run(bytes) || !errors->empty()) {
    bytes->clear();
    return false;
  }
  if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
  return true;
}

// Parses every source file into one song before compiling. The list of files read is returned even
// when parsing fails.
bool CompileSong(const std::vector<SourceFile>& sources, std::vector<uint8_t>* bytes,
                 std::vector<Diagnostic>* errors, const CompileOptions& options) {
  bytes->clear();
  SongSource song;
  for (const SourceFile& f : sources) ParseSource(f.name, f.text, &song, errors, options.read);
  if (options.filesRead) *options.filesRead = song.files;
  if (!errors->empty()) return false;
  return CompileParsed(song, bytes, errors, options.warnings, options.facts, options.map);
}

}  // namespace corvanelle::songtool
