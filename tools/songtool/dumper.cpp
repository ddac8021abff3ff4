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

uint32_t FloatBitsAt(const std::vector<uint16_t>& w, uint32_t at) { return uint32_t(w[at]) | uint32_t(w[at + 1]) << 16; }

// The shortest decimal that reads back to the same float bits.
std::string FormatFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  char text[64];
  if (std::isfinite(f)) {
    if (f == std::floor(f) && std::fabs(f) < 1e15f && !(f == 0 && std::signbit(f))) {
      std::snprintf(text, sizeof text, "%.0f", double(f));
      return text;
    }
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(text, sizeof text, "%.*g", precision, double(f));
      uint32_t back;
      if (ParseFloatBits(text, &back) && back == bits) return text;
    }
  }
  std::snprintf(text, sizeof text, "f32:0x%08X", bits);
  return text;
}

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
  line("tempo " + FormatFloat([&] { uint32_t b; std::memcpy(&b, &song.tempo, 4); return b; }()));
  line("ticksize " + std::to_string(song.framesPerTick));
  line("length " + std::to_string(song.totalFrames) + " frames");
  line("");
  line("layout explicit nodewords " + std::to_string(song.nodeWords));

  // Constant pools, in stored order. A literal stands for the first entry
  // with its bits; later duplicates are referred to by word.
  std::map<std::pair<uint64_t, bool>, uint32_t> firstConstant;
  std::string pool;
  int onLine = 0;
  auto flushPool = [&](const char* kind) {
    if (pool.empty()) return;
    out += std::string("constants ") + kind + " {\n" + pool + (onLine ? "\n" : "") + "}\n";
    pool.clear();
    onLine = 0;
  };
  for (uint32_t at = song.nodeWords; at < song.monoEnd; at += 2) {
    uint32_t bits = FloatBitsAt(w, at);
    firstConstant.try_emplace({bits, false}, at);
    pool += (onLine ? " " : "  ") + FormatFloat(bits);
    if (++onLine == 8) pool += "\n", onLine = 0;
  }
  flushPool("mono");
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
  for (uint32_t m = 51, c = 0; c < 16 && m < song.nodeWords; ++c) {
    mixWords.insert(m);
    m += 1 + ((w[m] >> 8) & 0x7F);
  }
  // The nodes the engine builds, and the fixed layout's gates and mixes
  // where they are well-formed definitions even if nothing reaches them.
  std::set<uint32_t> dumped;
  for (uint32_t at : ReachedDefinitions(song)) dumped.insert(at);
  auto wellFormed = [&](uint32_t at) {
    if (at >= song.nodeWords) return false;
    uint32_t id = w[at] & 0x7F, n = (w[at] >> 8) & 0x7F;
    return IsKnownNodeType(id) && id != kConstant && n <= uint32_t(kMaxInputs) &&
           at + 1 + n + uint32_t(ParamWords(id)) <= song.totalWords;
  };
  for (uint32_t c = 0; c < 16; ++c)
    if (wellFormed(3 + 3 * c) && (w[3 + 3 * c] & 0x7F) == kChannelGate) dumped.insert(3 + 3 * c);
  for (uint32_t m : mixWords)
    if (wellFormed(m) && ((w[m] & 0x7F) == kSum || (w[m] & 0x7F) == kSum2)) dumped.insert(m);
  std::vector<uint32_t> reached(dumped.begin(), dumped.end());
  std::map<uint32_t, std::string> names;
  std::map<std::string, int> counters;
  // Instruments by channel: inst3, or inst0_1 where a channel has several.
  {
    uint32_t c = 0;
    for (uint32_t m : mixWords) {
      if (dumped.count(m) && ((w[m] & 0x7F) == kSum || (w[m] & 0x7F) == kSum2)) {
        uint32_t n = (w[m] >> 8) & 0x7F;
        for (uint32_t i = 0; i < n && m + 1 + i < song.totalWords; ++i) {
          uint32_t r = w[m + 1 + i];
          if (!dumped.count(r) || (w[r] & 0x7F) != kInstrument || names.count(r)) continue;
          names[r] = "inst" + std::to_string(c) + (n > 1 ? "_" + std::to_string(i) : "");
        }
      }
      ++c;
    }
  }
  for (uint32_t at : reached) {
    uint32_t id = w[at] & 0x7F;
    if (at == 0) names[at] = "root";
    else if (at >= 3 && at <= 48 && at % 3 == 0 && id == kChannelGate) names[at] = "gate" + std::to_string(at / 3 - 1);
    else if (mixWords.count(at) && (id == kSum || id == kSum2)) {
      uint32_t c = 0;
      for (uint32_t m : mixWords) {
        if (m == at) break;
        ++c;
      }
      names[at] = "mix" + std::to_string(c);
    }
  }
  std::set<std::string> taken;
  for (auto& [at, name] : names) taken.insert(name);
  for (uint32_t at : reached) {
    if (names.count(at)) continue;
    std::string prefix = Prefix(w[at] & 0x7F);
    std::string name;
    do name = prefix + std::to_string(++counters[prefix]);
    while (taken.count(name));
    taken.insert(name);
    names[at] = name;
  }

  auto ref = [&](uint32_t r) -> std::string {
    if (auto it = names.find(r); it != names.end()) return it->second;
    if (r >= song.nodeWords && r < song.monoEnd && (r - song.nodeWords) % 2 == 0) {
      uint32_t bits = FloatBitsAt(w, r);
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
    uint16_t header = w[at];
    uint32_t id = header & 0x7F, n = (header >> 8) & 0x7F;
    const TypeInfo* type = TypeOfId(id);
    uint32_t paramCount = uint32_t(ParamWords(id));
    std::vector<uint16_t> params(w.begin() + at + 1 + n, w.begin() + at + 1 + n + paramCount);
    for (uint32_t k = at; k < at + 1 + n + paramCount; ++k) covered[k] = true;
    std::string text = std::string(header & 0x8000 ? "" : "voice ") + names[at] + " @" + std::to_string(at) + " = " +
                       type->name + "(";
    for (uint32_t i = 0; i < n; ++i) {
      if (i) text += ", ";
      if (!type->variadic) text += InputName(*type, int(i)) + ": ";
      text += ref(w[at + 1 + i]);
    }
    text += ")";
    std::string mods;
    if (auto decoded = DecodeModifiers(id, params)) {
      mods = *decoded;
    } else {
      if (id == kMultiply2 || id == kSum2) mods = "id " + std::to_string(id) + " ";
      mods += "params";
      for (uint16_t p : params) mods += " " + Hex16(p);
    }
    if (header & 0x80) mods += mods.empty() ? "mark" : " mark";
    if (!mods.empty()) text += " " + mods;
    line(text);
  }

  // Words that no reached definition covers, where they are not zero.
  bool any = false;
  for (uint32_t at = 0; at < song.nodeWords;) {
    if (covered[at] || w[at] == 0) {
      ++at;
      continue;
    }
    if (!any) line(""), line("# Words no reached node uses."), any = true;
    std::string text = "words @" + std::to_string(at) + ":";
    for (int count = 0; at < song.nodeWords && !covered[at] && w[at] != 0 && count < 12; ++at, ++count)
      text += " " + Hex16(w[at]);
    line(text);
  }

  // Tracks, as stored.
  std::vector<uint8_t> stream = DecodeTrackStream(song.score.data() + kScoreHeaderBytes, song.codedBytes);
  if (!stream.empty()) line("");
  for (size_t pos = 0; pos < stream.size();) {
    uint32_t header = uint32_t(stream[pos]) | uint32_t(stream[pos + 1]) << 8 | uint32_t(stream[pos + 2]) << 16 |
                      uint32_t(stream[pos + 3]) << 24;
    pos += 4;
    uint32_t n = header & 0xFFFF, controller = (header >> 16) & 0xFF, kind = (header >> 24) & 0xF, channel = header >> 28;
    std::string text = "track ";
    if (kind == 0) text += "noteoff";
    else if (kind == 1) text += "noteon";
    else if (kind == 3) text += "controller " + std::to_string(controller);
    else text += "kind " + std::to_string(kind);
    text += " ch " + std::to_string(channel);
    if (kind != 3 && controller) text += " ctl " + std::to_string(controller);
    text += " {";
    line(text);
    bool isNote = kind != 3;
    std::string row;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t tick = uint32_t(stream[pos + i]) | uint32_t(stream[pos + n + i]) << 8 | uint32_t(stream[pos + 2 * n + i]) << 16;
      int value = stream[pos + 3 * n + i];
      std::string event = std::to_string(tick) + ":" + (isNote && value < 128 ? NoteName(value) : std::to_string(value));
      if (kind == 1) event += ":" + std::to_string(stream[pos + 4 * n + i]);
      row += (row.empty() ? "  " : " ") + event;
      if ((i + 1) % 8 == 0) line(row), row.clear();
    }
    if (!row.empty()) line(row);
    line("}");
    pos += size_t(n) * (kind == 1 ? 5 : 4);
  }
  return out;
}

}  // namespace corvanelle::songtool
