// Prints a song file as source: the explicit layout with every reached node
// by name, type, named inputs and symbolic modifiers, the constant pools in
// stored order, leftover words as raw words, and the tracks as stored.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "engine/node.h"
#include "tools/songtool/graph_walk.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {
namespace {

// Reads the float at word `at` from two 16-bit words, low half first, so at + 1 must lie inside w.
uint32_t FloatBitsAt(const std::vector<uint16_t>& w, uint32_t at) { return uint32_t(w[at]) | uint32_t(w[at + 1]) << 16; }

// The shortest decimal that reads back to the same float bits.
std::string FormatFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  char text[64];
  if (std::isfinite(f)) {
    // Whole numbers below 1e15 in size print with no fraction, so 440.0 prints as "440". Negative
    // zero stays out of this path and goes through the round-trip search below.
    if (f == std::floor(f) && std::fabs(f) < 1e15f && !(f == 0 && std::signbit(f))) {
      std::snprintf(text, sizeof text, "%.0f", double(f));
      return text;
    }
    // Tries %g with 1 to 17 significant digits and keeps the first text that ParseFloatBits reads
    // back to the same bits; 0.1f already matches at precision 1 as "0.1".
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(text, sizeof text, "%.*g", precision, double(f));
      uint32_t back;
      if (ParseFloatBits(text, &back) && back == bits) return text;
    }
  }
  // Infinities, NaNs and any value that no precision reproduces are written as raw hex bits, so
  // the exact bits survive.
  std::snprintf(text, sizeof text, "f32:0x%08X", bits);
  return text;
}

// Gives the name stem for nodes that are numbered automatically; any id without its own stem here
// falls to "spare".
const char* Prefix(uint32_t id) {
  switch (id) {
    case kMultiply: case kMultiply2: return "mul";
    case kChannelGate: return "gate";
    case kSum: case kSum2: return "sum";
    case kInstrument: return "instrument";
    case kVoiceOutput: return "out";
    case kEnvelope: return "env";
    case kLfo: return "lfo";
    case kUnisonOscillator: return "osc";
    case kNoise: return "noise";
    case kBiquad: return "biquad";
    case kDistortion: return "dist";
    case kPanner: return "pan";
    case kAdd: return "add";
    case kSubtract: return "sub";
    case kClip: return "clip";
    case kLerp: return "lerp";
    case kChannelSelect: return "select";
    case kAliveGate: return "alive";
    case kControllerInput: return "ctl";
    case kCrossMix: return "crossmix";
    case kAllpassDelay: return "allpass";
    case kFeedbackDelay: return "echo";
    case kRandomHold: return "randomhold";
    case kReverb: return "reverb";
    case kGraphicEq: return "geq";
    case kCompressor: return "comp";
    case kStateVariableFilter: return "svf";
    case kAbs: return "abs";
    case kNegate: return "neg";
    case kDelay: return "delay";
    // The trailing underscore keeps the counter apart from the 3, so names come out as eq3_1,
    // eq3_2.
    case kThreeBandEq: return "eq3_";
    case kVoicePhaseIncrement: return "phaseincrement";
    case kVoiceKeyValue: return "keyvalue";
    case kVoiceVelocity: return "velocity";
    case kVoiceTrigger: return "trigger";
    case kVoiceGate: return "voicegate";
    default: return "spare";
  }
}

std::string Hex16(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

}  // namespace

std::string DumpSong(const Song& song) {
  const std::vector<uint16_t>& w = song.words;
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line("# Dumped by corvanelle-song; compiles back to the same bytes.");
  // The tempo float is copied bit for bit so that FormatFloat sees its stored bits.
  line("tempo " + FormatFloat([&] { uint32_t b; std::memcpy(&b, &song.tempo, 4); return b; }()));
  line("ticksize " + std::to_string(song.framesPerTick));
  line("length " + std::to_string(song.totalFrames) + " frames");
  line("");
  line("layout explicit nodewords " + std::to_string(song.nodeWords));

  // Constant pools, in stored order. A literal stands for the first entry
  // with its bits; later duplicates are referred to by word.
  std::map<std::pair<uint64_t, bool>, uint32_t> firstConstant;
  std::string pool;
  // Counts the entries on the current, unfinished pool line; 0 means the pool text ends with a
  // newline.
  int onLine = 0;
  // Writes one constants block and resets the pool. An empty pool writes no block, and a
  // half-filled last line gets its newline before the closing brace.
  auto flushPool = [&](const char* kind) {
    if (pool.empty()) return;
    out += std::string("constants ") + kind + " {\n" + pool + (onLine ? "\n" : "") + "}\n";
    pool.clear();
    onLine = 0;
  };
  // Mono entries take two words each, from nodeWords up to monoEnd, eight to a line. try_emplace
  // keeps the first word for each bit pattern, so a repeated value maps to its earliest copy.
  for (uint32_t at = song.nodeWords; at < song.monoEnd; at += 2) {
    uint32_t bits = FloatBitsAt(w, at);
    firstConstant.try_emplace({bits, false}, at);
    pool += (onLine ? " " : "  ") + FormatFloat(bits);
    if (++onLine == 8) pool += "\n", onLine = 0;
  }
  flushPool("mono");
  // Stereo entries take four words, left float then right, four pairs to a line. Both halves go
  // into one 64-bit key, and the true flag keeps it apart from a mono key with the same low bits.
  for (uint32_t at = song.monoEnd; at < song.totalWords; at += 4) {
    uint32_t l = FloatBitsAt(w, at), r = FloatBitsAt(w, at + 2);
    firstConstant.try_emplace({uint64_t(l) | uint64_t(r) << 32, true}, at);
    pool += (onLine ? " " : "  ") + std::string("(") + FormatFloat(l) + ", " + FormatFloat(r) + ")";
    if (++onLine == 4) pool += "\n", onLine = 0;
  }
  flushPool("stereo");
  line("");

  // Names.
  std::set<uint32_t> mixWords;
  // Follows the chain of mix words from kFirstMixWord for at most kChannelCount channels, and
  // stops once a word leaves the node area.
  for (uint32_t m = kFirstMixWord, c = 0; c < kChannelCount && m < song.nodeWords; ++c) {
    mixWords.insert(m);
    m = NextMixWord(w.data(), m);
  }
  // The nodes the engine builds, and the fixed layout's gates and mixes
  // where they are well-formed definitions even if nothing reaches them.
  std::set<uint32_t> dumped;
  for (uint32_t at : ReachedDefinitions(song)) dumped.insert(at);
  // A definition is well-formed when its header lies in the node area and names a known
  // non-constant type with at most kMaxInputs inputs, and its inputs and parameters end inside the
  // song.
  auto wellFormed = [&](uint32_t at) {
    if (at >= song.nodeWords) return false;
    uint32_t id = NodeHeader{w[at]}.type(), n = NodeHeader{w[at]}.inputCount();
    return IsKnownNodeType(id) && id != kConstant && n <= uint32_t(kMaxInputs) &&
           at + 1 + n + uint32_t(ParamWords(id)) <= song.totalWords;
  };
  auto typeAt = [&](uint32_t at) { return NodeHeader{w[at]}.type(); };
  auto isSum = [&](uint32_t at) { return typeAt(at) == kSum || typeAt(at) == kSum2; };
  // Gate and mix words are added only when they hold a ChannelGate or Sum definition; anything
  // else there appears only if it is reached.
  for (uint32_t c = 0; c < kChannelCount; ++c)
    if (wellFormed(GateWord(c)) && typeAt(GateWord(c)) == kChannelGate) dumped.insert(GateWord(c));
  for (uint32_t m : mixWords)
    if (wellFormed(m) && isSum(m)) dumped.insert(m);
  // dumped is a std::set, so reached lists definitions in ascending word order, and that order
  // drives both naming and output.
  std::vector<uint32_t> reached(dumped.begin(), dumped.end());
  std::map<uint32_t, std::string> names;
  std::map<std::string, int> counters;
  // Instruments by channel: inst3, or inst0_1 where a channel has several.
  {
    uint32_t c = 0;
    // c is the position of m among the mix words in ascending order, counted even for mixes that
    // are not dumped, which is the same number the mix names use. Input slots 0 and 1 of mix 2
    // become inst2_0 and inst2_1; a single-input mix gives just inst2.
    for (uint32_t m : mixWords) {
      if (dumped.count(m) && isSum(m)) {
        uint32_t n = NodeHeader{w[m]}.inputCount();
        for (uint32_t i = 0; i < n && m + 1 + i < song.totalWords; ++i) {
          uint32_t r = w[m + 1 + i];
          // An instrument already named through an earlier mix keeps that first name.
          if (!dumped.count(r) || typeAt(r) != kInstrument || names.count(r)) continue;
          names[r] = "inst" + std::to_string(c) + (n > 1 ? "_" + std::to_string(i) : "");
        }
      }
      ++c;
    }
  }
  for (uint32_t at : reached) {
    uint32_t id = typeAt(at);
    // Fixed names come first: kRootWord becomes root, and a ChannelGate at a gate word divisible
    // by 3 becomes gate(at/3 - 1), so word 9 becomes gate2. A Sum at a mix word takes its position
    // among the mix words.
    if (at == kRootWord) names[at] = "root";
    else if (at >= GateWord(0) && at <= GateWord(kChannelCount - 1) && at % 3 == 0 && id == kChannelGate)
      names[at] = "gate" + std::to_string(at / 3 - 1);
    else if (mixWords.count(at) && isSum(at)) {
      uint32_t c = 0;
      for (uint32_t m : mixWords) {
        if (m == at) break;
        ++c;
      }
      names[at] = "mix" + std::to_string(c);
    }
  }
  // Every fixed and instrument name is reserved first, so the numbered names below skip it.
  std::set<std::string> taken;
  for (auto& [at, name] : names) taken.insert(name);
  for (uint32_t at : reached) {
    if (names.count(at)) continue;
    std::string prefix = Prefix(typeAt(at));
    std::string name;
    // Counters are kept per prefix and skip taken names. A ChannelGate outside the gate words
    // first tries gate1; if gate1 is already a fixed name, it becomes gate2.
    do name = prefix + std::to_string(++counters[prefix]);
    while (taken.count(name));
    taken.insert(name);
    names[at] = name;
  }

  // A reference prints as a node name, or as a literal when it points at the first pool entry with
  // those bits, or as @word otherwise. This way duplicates and misaligned references keep their
  // exact target.
  auto ref = [&](uint32_t r) -> std::string {
    if (auto it = names.find(r); it != names.end()) return it->second;
    if (r >= song.nodeWords && r < song.monoEnd && (r - song.nodeWords) % 2 == 0) {
      uint32_t bits = FloatBitsAt(w, r);
      // at() finds the key, because the pool loops above entered every aligned entry.
      if (firstConstant.at({bits, false}) == r) return FormatFloat(bits);
    } else if (r >= song.monoEnd && r < song.totalWords && (r - song.monoEnd) % 4 == 0) {
      uint32_t l = FloatBitsAt(w, r), rr = FloatBitsAt(w, r + 2);
      if (firstConstant.at({uint64_t(l) | uint64_t(rr) << 32, true}) == r)
        return std::string("(").append(FormatFloat(l)).append(", ").append(FormatFloat(rr)).append(")");
    }
    return std::string("@").append(std::to_string(r));
  };

  // Definitions, in word order.
  std::vector<bool> covered(song.totalWords, false);
  for (uint32_t at : reached) {
    const NodeHeader header{w[at]};
    uint32_t id = header.type(), n = header.inputCount();
    const TypeInfo* type = TypeOfId(id);
    uint32_t paramCount = uint32_t(ParamWords(id));
    // A definition spans its header, then n input references, then ParamWords(id) parameter words.
    std::vector<uint16_t> params(w.begin() + at + 1 + n, w.begin() + at + 1 + n + paramCount);
    for (uint32_t k = at; k < at + 1 + n + paramCount; ++k) covered[k] = true;
    // Nodes whose header is not shared are written with the voice keyword.
    std::string text = std::string(header.shared() ? "" : "voice ") + names[at] + " @" + std::to_string(at) + " = " +
                       type->name + "(";
    for (uint32_t i = 0; i < n; ++i) {
      if (i) text += ", ";
      // Variadic types list their inputs bare; all other types put each input's name before it.
      if (!type->variadic) text += InputName(*type, int(i)) + ": ";
      text += ref(w[at + 1 + i]);
    }
    text += ")";
    std::string mods;
    // DecodeModifiers gives the symbolic modifier text; when it gives nothing, the parameters are
    // written as raw hex words.
    if (auto decoded = DecodeModifiers(id, params)) {
      mods = *decoded;
    } else {
      // For these two ids, the raw form also carries the id number.
      if (id == kMultiply2 || id == kSum2) mods = "id " + std::to_string(id) + " ";
      mods += "params";
      for (uint16_t p : params) mods += " " + Hex16(p);
    }
    // The reserved header bit is carried through as the mark keyword.
    if (header.word & NodeHeader::kReservedBit) mods += mods.empty() ? "mark" : " mark";
    if (!mods.empty()) text += " " + mods;
    line(text);
  }

  // Words that no reached definition covers, where they are not zero.
  bool any = false;
  // Scans only the node area and skips zero and covered words. Each remaining run prints at most
  // 12 words per line, so a run of 30 words takes three lines.
  for (uint32_t at = 0; at < song.nodeWords;) {
    if (covered[at] || w[at] == 0) {
      ++at;
      continue;
    }
    // The heading is printed once, before the first leftover run.
    if (!any) line(""), line("# Words no reached node uses."), any = true;
    std::string text = "words @" + std::to_string(at) + ":";
    for (int count = 0; at < song.nodeWords && !covered[at] && w[at] != 0 && count < 12; ++at, ++count)
      text += " " + Hex16(w[at]);
    line(text);
  }

  // Tracks, as stored.
  if (song.CodedBytes() > 0) line("");
  TrackView track;
  // TrackReader walks the stored tracks in order and fills track until Next returns false.
  for (TrackReader tracks(song.tracks.data()); tracks.Next(&track);) {
    const uint32_t n = track.header.eventCount, controller = track.header.controller, kind = track.header.kind,
                   channel = track.header.channel;
    std::string text = "track ";
    // Unknown kinds print as "kind N", so they still appear.
    if (kind == kNoteOffTrack) text += "noteoff";
    else if (kind == kNoteOnTrack) text += "noteon";
    else if (kind == kControllerTrack) text += "controller " + std::to_string(controller);
    else text += "kind " + std::to_string(kind);
    text += " ch " + std::to_string(channel);
    // Note tracks print their controller field only when it is nonzero.
    if (kind != kControllerTrack && controller) text += " ctl " + std::to_string(controller);
    text += " {";
    line(text);
    bool isNote = kind != kControllerTrack;
    std::string row;
    for (uint32_t i = 0; i < n; ++i) {
      int value = track.Value(i);
      // Each event prints as tick:value. On note tracks, values below 128 print as note names, and
      // note-on events add :velocity.
      std::string event = std::to_string(track.Tick(i)) + ":" + (isNote && value < 128 ? NoteName(value) : std::to_string(value));
      if (kind == kNoteOnTrack) event += ":" + std::to_string(track.Velocity(i));
      row += (row.empty() ? "  " : " ") + event;
      // Rows hold eight events each; a last partial row is flushed after the loop.
      if ((i + 1) % 8 == 0) line(row), row.clear();
    }
    if (!row.empty()) line(row);
    line("}");
  }
  return out;
}

}  // namespace corvanelle::songtool
