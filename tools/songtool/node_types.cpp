// Node type names, input names and the symbolic parameter words.

#include "tools/songtool/node_types.h"

#include <cmath>
#include <cstdio>

#include "engine/node.h"

namespace corvanelle::songtool {
namespace {

// NaN marks an input that has to be given. It compares unequal to every number, itself included,
// so no real default constant can be mistaken for it, and TypeInfo reads a NaN in `defaults` as a
// required input.
constexpr double R = NAN;  // a required input

// The table is built once, on the first call, as a function-local static, so its addresses stay
// fixed and FindType and TypeOfId can hand out pointers into it. Each entry has one default per
// input, in input order; Sum has neither inputs nor defaults because it is variadic.
// VoiceParameter is listed under kVoiceVelocity. That is the entry TypeOfId maps the whole
// voice-parameter id range onto, and the id EncodeModifiers starts from for it.
const std::vector<TypeInfo>& Types() {
  static const std::vector<TypeInfo> types = {
      {"Multiply", kMultiply, {"a", "b"}, false, {R, R}},
      {"ChannelGate", kChannelGate, {"signal", "gain"}, false, {R, R}},
      {"Sum", kSum, {}, true, {}},
      {"Instrument", kInstrument, {"root", "pitch", "glide", "extra"}, false, {R, 0, 0, 0}},
      {"VoiceOutput", kVoiceOutput, {"signal", "gain", "activity"}, false, {R, R, R}},
      {"Envelope", kEnvelope, {"trigger", "gate", "attack", "decay", "sustain", "release", "gain"}, false,
       {0, 0, R, R, R, R, R}},
      {"Lfo", kLfo, {"rate", "phase", "width", "amplitude"}, false, {R, 0, R, R}},
      {"UnisonOscillator", kUnisonOscillator, {"increment", "phase", "width", "coarse", "fine", "amplitude"}, false,
       {0, 0, R, 0, 0, R}},
      {"Noise", kNoise, {"colour", "amplitude"}, false, {0, R}},
      {"Biquad", kBiquad, {"signal", "cutoff", "resonance", "gain"}, false, {R, R, R, 0.75}},
      {"Distortion", kDistortion, {"signal", "amount"}, false, {R, R}},
      {"Panner", kPanner, {"signal", "pan"}, false, {R, R}},
      {"Add", kAdd, {"a", "b"}, false, {R, R}},
      {"Subtract", kSubtract, {"a", "b"}, false, {R, R}},
      {"Clip", kClip, {"signal", "limit"}, false, {R, R}},
      {"Lerp", kLerp, {"a", "b", "t"}, false, {R, R, R}},
      {"ChannelSelect", kChannelSelect, {"signal"}, false, {R}},
      {"AliveGate", kAliveGate, {"source"}, false, {R}},
      {"ControllerInput", kControllerInput, {"scale"}, false, {R}},
      {"CrossMix", kCrossMix, {"signal", "amount"}, false, {R, R}},
      {"AllpassDelay", kAllpassDelay, {"signal", "time"}, false, {R, R}},
      {"FeedbackDelay", kFeedbackDelay, {"signal", "time", "feedback", "damping", "mix"}, false, {R, R, R, R, R}},
      {"RandomHold", kRandomHold, {"scale"}, false, {R}},
      {"Reverb", kReverb, {"signal", "level", "size", "damping", "mix", "width"}, false, {R, R, R, R, R, R}},
      {"GraphicEq", kGraphicEq,
       {"signal", "band1", "band2", "band3", "band4", "band5", "band6", "band7", "band8", "band9", "band10"}, false,
       {R, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75}},
      {"Compressor", kCompressor, {"signal", "detector", "threshold", "slope", "attack", "release"}, false,
       {R, R, R, R, R, R}},
      {"StateVariableFilter", kStateVariableFilter, {"signal", "cutoff", "resonance"}, false, {R, R, R}},
      {"Abs", kAbs, {"a"}, false, {R}},
      {"Negate", kNegate, {"a"}, false, {R}},
      {"Delay", kDelay, {"signal", "time"}, false, {R, R}},
      {"ThreeBandEq", kThreeBandEq, {"signal", "low", "mid", "high"}, false, {R, 0.75, 0.75, 0.75}},
      {"VoiceParameter", kVoiceVelocity, {"scale"}, false, {1.0}},
  };
  return types;
}

// A symbolic word and the value it stands for in a parameter word or an id. The tables below are
// searched linearly in both directions.
struct Symbol {
  const char* word;
  uint32_t value;
};
// Waveform codes fill the low byte of the first parameter word of Lfo and UnisonOscillator. Codes
// with no word here, such as 4, can still be written as 'wave N' and are printed back that way.
const Symbol kWaveforms[] = {{"sine", 0}, {"saw", 1}, {"pulse", 2}, {"triangle", 3}, {"random", 8}};
// Unlike the other tables, these values are node ids, not parameter bits: choosing a
// VoiceParameter kind changes the node's id and leaves its words zero.
const Symbol kVoiceKinds[] = {{"phaseincrement", kVoicePhaseIncrement}, {"keyvalue", kVoiceKeyValue},
                              {"velocity", kVoiceVelocity},             {"trigger", kVoiceTrigger},
                              {"gate", kVoiceGate},                     {"spare", kVoiceSpare}};
// Biquad modes take the low four bits of the first word. 'mode N' reaches the values from 0 to 15
// that have no name here.
const Symbol kBiquadModes[] = {{"lowpass", 0}, {"highpass", 1}, {"bandpassq", 2}, {"bandpass", 3}, {"peaking", 6},
                               {"highshelf", 8}};
// Delay time modes, also kept in the low four bits of the first word and shared by all three delay
// types.
const Symbol kTimeModes[] = {{"beats", 0}, {"short", 1}, {"medium", 2}, {"long", 3}, {"samples", 4}};

// Returns the first entry whose word matches exactly, case-sensitively, or null when no entry
// does.
template <size_t N>
const Symbol* Find(const Symbol (&table)[N], const std::string& word) {
  for (const Symbol& s : table)
    if (word == s.word) return &s;
  return nullptr;
}
// Reverse lookup. When two entries share a value the first one wins. An unlisted value gives null,
// which DecodeModifiers replaces by a numeric 'wave N' or 'mode N'.
template <size_t N>
const char* NameOf(const Symbol (&table)[N], uint32_t value) {
  for (const Symbol& s : table)
    if (s.value == value) return s.word;
  return nullptr;
}


}  // namespace

// Linear search by exact, case-sensitive name. The returned pointer points into the static table,
// so it stays valid for the life of the program.
const TypeInfo* FindType(const std::string& name) {
  for (const TypeInfo& t : Types())
    if (name == t.name) return &t;
  return nullptr;
}

// Alternate ids fold back onto their base entry before the plain search by id. kMultiply2 and
// kSum2 give Multiply and Sum, and every id from kVoicePhaseIncrement to kVoiceSpare gives
// VoiceParameter.
const TypeInfo* TypeOfId(uint32_t id) {
  if (id == kMultiply2) return FindType("Multiply");
  if (id == kSum2) return FindType("Sum");
  if (id >= kVoicePhaseIncrement && id <= kVoiceSpare) return FindType("VoiceParameter");
  for (const TypeInfo& t : Types())
    if (t.id == id) return &t;
  return nullptr;
}

// Gives the position of a named input, or -1. Sum has no input names, so for it the result is
// always -1.
int InputIndex(const TypeInfo& type, const std::string& name) {
  for (size_t i = 0; i < type.inputs.size(); ++i)
    if (name == type.inputs[i]) return int(i);
  return -1;
}

// Past the named inputs it falls back to the decimal index, so Sum's unnamed inputs print as 0, 1,
// 2 and so on.
std::string InputName(const TypeInfo& type, int index) {
  if (index < int(type.inputs.size())) return type.inputs[index];
  return std::to_string(index);
}

// Ids at or past kNodeTypeCount have no entry in ParamWordCount and report zero parameter words.
int ParamWords(uint32_t id) { return id < kNodeTypeCount ? ParamWordCount[id] : 0; }

// Builds the parameter bits in `value`, and in `value2` for Instrument, while walking the
// modifiers in source order, so a later modifier that writes the same field overrides an earlier
// one. The first bad modifier stops the walk, points `bad` at itself and returns its message. Only
// when every modifier is accepted are the words sized by ParamWords of the final id, which 'id' or
// a voice kind may have changed, and then filled.
std::string EncodeModifiers(const TypeInfo& type, const std::vector<Modifier>& mods, uint32_t* id,
                            std::vector<uint16_t>* words, const Modifier** bad) {
  *id = type.id;
  std::string t = type.name;
  uint32_t value = 0;    // the first parameter word (or the 32-bit pair)
  uint32_t value2 = 0;   // Instrument: the second word
  bool sawRaw = false, sawWave = false;
  std::vector<uint16_t> raw;
  // Records which modifier failed and passes its message through, so each error site is a single
  // return.
  auto fail = [&](const Modifier& m, std::string message) {
    *bad = &m;
    return message;
  };
  // Checks one number against [lo, hi]. A bare word or a range gets the 'needs a number' message,
  // and an empty result means the value is usable; for example, 'unison 9' checked against 1..8
  // gets the out-of-range message.
  auto needValue = [&](const Modifier& m, int64_t lo, int64_t hi) -> std::string {
    if (!m.hasValue || m.isRange)
      return "'" + m.word + "' needs a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    if (m.value < lo || m.value > hi)
      return "'" + m.word + " " + std::to_string(m.value) + "' is out of range; use " + std::to_string(lo) + " to " +
             std::to_string(hi);
    return "";
  };
  // Only these two types accept 'id', which swaps in the alternate id instead of setting parameter
  // bits.
  bool isMultiplyOrSum = type.id == kMultiply || type.id == kSum;
  if (type.id == kInstrument) value = 0x7F00, value2 = 0;  // keys 0..127, 64 voices
  for (const Modifier& m : mods) {
    const std::string& w = m.word;
    std::string e;
    // The parser splits 'params 1 2 3' into one modifier per number, so each one here carries a
    // single word, and they pile up in order in `raw`.
    if (w == "params") {
      // Raw parameter words, as stored.
      if (!m.hasValue) return fail(m, "'params' needs one or more words");
      if (m.value < 0 || m.value > 0xFFFF) return fail(m, "a parameter word is 0 to 65535 (0xFFFF)");
      raw.push_back(uint16_t(m.value));
      sawRaw = true;
      continue;
    }
    // The value has to equal either the default id or the alternate id. Any other number, a bare
    // 'id' or a range is refused.
    if (isMultiplyOrSum && w == "id") {
      uint32_t alt = type.id == kMultiply ? kMultiply2 : kSum2;
      if (!m.hasValue || m.isRange || (uint32_t(m.value) != type.id && uint32_t(m.value) != alt))
        return fail(m, std::string("a ") + type.name + " has id " + std::to_string(type.id) + " or " + std::to_string(alt));
      *id = uint32_t(m.value);
      continue;
    }
    switch (type.id) {
      // A kind word given without a value sets the node id itself, from kVoicePhaseIncrement to
      // kVoiceSpare. Any other word fails here with a list of the kinds, instead of reaching the
      // generic message.
      case kVoiceVelocity:
        if (const Symbol* s = Find(kVoiceKinds, w); s && !m.hasValue) {
          *id = s->value;
          continue;
        }
        return fail(m, "unknown VoiceParameter kind '" + w +
                           "'; use phaseincrement, keyvalue, velocity, trigger, gate or spare");
      // Flags are ORed into bits 4 to 7. 'voice' sets 0x30, the same bits as 'voicetrigger
      // voicegate', so DecodeModifiers prints it back as those two words.
      case kEnvelope: {
        uint32_t bit = w == "voicetrigger" ? 0x10 : w == "voicegate" ? 0x20 : w == "voice" ? 0x30
                       : w == "exponential" ? 0x40 : w == "level" ? 0x80 : 0;
        if (bit && !m.hasValue) {
          value |= bit;
          continue;
        }
        return fail(m, "unknown Envelope flag '" + w + "'; use voicetrigger, voicegate, voice, exponential or level");
      }
      // Lfo and UnisonOscillator share the waveform in the low byte. A second waveform word is
      // refused, while 'wave N' overwrites the byte without counting as one.
      case kLfo:
      case kUnisonOscillator: {
        if (const Symbol* s = Find(kWaveforms, w); s && !m.hasValue) {
          if (sawWave) return fail(m, "two waveforms given");
          sawWave = true;
          value = (value & ~0xFFu) | s->value;
          continue;
        }
        if (w == "wave") {
          if (!(e = needValue(m, 0, 255)).empty()) return fail(m, e);
          value = (value & ~0xFFu) | uint32_t(m.value);
          continue;
        }
        // Lfo flags use bits 8, 9 and 11. 'unipolar' is accepted as the state with none of these
        // set, so it changes nothing.
        if (type.id == kLfo) {
          uint32_t bit = w == "negative" ? 0x100 : w == "bipolar" ? 0x200 : w == "tempo" ? 0x800 : 0;
          if (w == "unipolar" && !m.hasValue) continue;
          if (bit && !m.hasValue) {
            value |= bit;
            continue;
          }
          return fail(m, "unknown Lfo modifier '" + w +
                             "'; use a waveform (sine, saw, pulse, triangle, random), unipolar, negative, bipolar or tempo");
        }
        // The unison count from 1 to 8 is stored minus one in bits 8 to 10. 'unison 4' writes 3 <<
        // 8 = 0x300, and 'unison 1' leaves the field zero, so DecodeModifiers omits it.
        if (w == "unison") {
          if (!(e = needValue(m, 1, 8)).empty()) return fail(m, e);
          value = (value & ~0x700u) | uint32_t(m.value - 1) << 8;
          continue;
        }
        // Oscillator-only flags use bits 11 and 12.
        uint32_t bit = w == "keytrack" ? 0x800 : w == "randomphase" ? 0x1000 : 0;
        if (bit && !m.hasValue) {
          value |= bit;
          continue;
        }
        return fail(m, "unknown UnisonOscillator modifier '" + w +
                           "'; use a waveform (sine, saw, pulse, triangle, random), unison N, keytrack or randomphase");
      }
      // Biquad keeps one mode number in the low four bits. StateVariableFilter uses the same bits
      // as separate outputs that can be ORed together. Both keep the stage count in bits 8 to 11
      // and the 'squared' and 'keytrack' flags in bits 6 and 7.
      case kBiquad:
      case kStateVariableFilter: {
        bool biquad = type.id == kBiquad;
        if (biquad) {
          if (const Symbol* s = Find(kBiquadModes, w); s && !m.hasValue) {
            value = (value & ~0xFu) | s->value;
            continue;
          }
          if (w == "mode") {
            if (!(e = needValue(m, 0, 15)).empty()) return fail(m, e);
            value = (value & ~0xFu) | uint32_t(m.value);
            continue;
          }
        } else {
          uint32_t bit = w == "low" ? 1 : w == "high" ? 2 : w == "band" ? 4 : w == "minushigh" ? 8 : 0;
          if (bit && !m.hasValue) {
            value |= bit;
            continue;
          }
        }
        // The stage limit depends on the type: 6 for Biquad and 4 for StateVariableFilter. 'stages
        // 2' writes 2 << 8 = 0x200, and 'stages 5' is refused only for StateVariableFilter.
        if (w == "stages") {
          if (!(e = needValue(m, 0, biquad ? 6 : 4)).empty()) return fail(m, e);
          value = (value & ~0xF00u) | uint32_t(m.value) << 8;
          continue;
        }
        uint32_t bit = w == "squared" ? 0x40 : w == "keytrack" ? 0x80 : 0;
        if (bit && !m.hasValue) {
          value |= bit;
          continue;
        }
        return fail(m, biquad ? "unknown Biquad modifier '" + w +
                                    "'; use a mode (lowpass, highpass, bandpassq, bandpass, peaking, highshelf), "
                                    "squared, keytrack or stages N"
                              : "unknown StateVariableFilter modifier '" + w +
                                    "'; use low, high, band, minushigh, squared, keytrack or stages N");
      }
      // The time mode goes in the low four bits. Only FeedbackDelay accepts 'pingpong', at bit 7,
      // and the error text offers it only for that type.
      case kAllpassDelay:
      case kFeedbackDelay:
      case kDelay: {
        if (const Symbol* s = Find(kTimeModes, w); s && !m.hasValue) {
          value = (value & ~0xFu) | s->value;
          continue;
        }
        if (w == "mode") {
          if (!(e = needValue(m, 0, 15)).empty()) return fail(m, e);
          value = (value & ~0xFu) | uint32_t(m.value);
          continue;
        }
        if (type.id == kFeedbackDelay && w == "pingpong" && !m.hasValue) {
          value |= 0x80;
          continue;
        }
        return fail(m, std::string("unknown ") + type.name + " modifier '" + w +
                           "'; use a time mode (beats, short, medium, long, samples)" +
                           (type.id == kFeedbackDelay ? " or pingpong" : ""));
      }
      // 'left' and 'right' set the whole first word to 0 or 1. If both are given, the last one
      // wins.
      case kChannelSelect:
        if (w == "left" && !m.hasValue) {
          value = 0;
          continue;
        }
        if (w == "right" && !m.hasValue) {
          value = 1;
          continue;
        }
        return fail(m, "unknown ChannelSelect modifier '" + w + "'; use left or right");
      // The channel is packed above the controller number: 'ch 2 ctl 74' gives 2 << 7 | 74 = 330.
      // Each modifier keeps the other field's bits, so 'ch' and 'ctl' may come in either order.
      case kControllerInput:
        if (w == "ch") {
          if (!(e = needValue(m, 0, 15)).empty()) return fail(m, e);
          value = (value & 127) | uint32_t(m.value) << 7;
          continue;
        }
        if (w == "ctl") {
          if (!(e = needValue(m, 0, 127)).empty()) return fail(m, e);
          value = (value & ~127u) | uint32_t(m.value);
          continue;
        }
        return fail(m, "unknown ControllerInput modifier '" + w + "'; use ch C and ctl N");
      // The low key goes in the low byte and the high key in the high byte of the first word. A
      // single note sets both ends, and 'keys 36..60' writes 36 | 60 << 8 = 15396.
      case kInstrument:
        if (w == "keys") {
          if (!m.hasValue) return fail(m, "'keys' needs a note or a range such as 36..60");
          int64_t lo = m.value, hi = m.isRange ? m.value2 : m.value;
          if (lo < 0 || hi > 255 || hi < 0 || lo > 255) return fail(m, "key range ends are 0 to 255");
          value = uint32_t(lo) | uint32_t(hi) << 8;
          continue;
        }
        // The voice counts 64, 32, 16 and 8 are coded 0 to 3 in bits 13 and 14 of the second word,
        // so 'voices 16' writes 2 << 13 = 0x4000. DecodeModifiers reverses this as 64 >> code.
        if (w == "voices") {
          int64_t v = m.value;
          if (!m.hasValue || m.isRange || (v != 64 && v != 32 && v != 16 && v != 8))
            return fail(m, "'voices' is 64, 32, 16 or 8");
          uint32_t code = v == 64 ? 0 : v == 32 ? 1 : v == 16 ? 2 : 3;
          value2 = (value2 & ~0x6000u) | code << 13;
          continue;
        }
        return fail(m, "unknown Instrument modifier '" + w + "'; use keys LO..HI and voices N");
      // Types with no symbolic modifiers break out to the generic error below. Every accepted
      // modifier above ends in `continue`, so reaching that line always means failure.
      default:
        break;
    }
    return fail(m, std::string("unknown modifier '") + w + "' for " + type.name);
  }
  // The second word is the upper half of `value`, except for Instrument, which keeps its own
  // second word in `value2`. Any words past the second stay zero.
  int count = ParamWords(*id);
  words->assign(size_t(count), 0);
  if (count >= 1) (*words)[0] = uint16_t(value);
  if (count >= 2) (*words)[1] = uint16_t(type.id == kInstrument ? value2 : value >> 16);
  if (sawRaw) {
    // More raw words than the type reads is an error, and it is pinned on the last modifier.
    if (int(raw.size()) > count) {
      *bad = &mods.back();
      return std::string(type.name) + " has " + std::to_string(count) + " parameter word" + (count == 1 ? "" : "s") +
             ", but 'params' gives " + std::to_string(raw.size());
    }
    // Raw words replace the symbolic ones; the shorter form leaves the
    // words it does not give to whatever follows in the pool.
    *words = raw;
  }
  return "";
}

// Rebuilds the modifier text from the first word and returns nullopt whenever a bit is set that no
// symbol covers, so any text it does return names every set bit. Alternate ids are printed first,
// as 'id N'.
std::optional<std::string> DecodeModifiers(uint32_t id, const std::vector<uint16_t>& words) {
  std::string out;
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  // An empty word list is read as all bits zero.
  uint32_t v = words.empty() ? 0 : words[0];
  if (id == kMultiply2 || id == kSum2) add("id " + std::to_string(id));
  switch (id) {
    case kEnvelope:
      // Only bits 4 to 7 have names. A combined trigger and gate prints as two separate words
      // rather than 'voice'.
      if (v & ~0xF0u) return std::nullopt;
      if (v & 0x10) add("voicetrigger");
      if (v & 0x20) add("voicegate");
      if (v & 0x40) add("exponential");
      if (v & 0x80) add("level");
      break;
    case kLfo:
    case kUnisonOscillator: {
      // The known-bit masks are bits 0 to 9 and bit 11 for Lfo, and bits 0 to 12 for the
      // oscillator. A waveform code with no name prints as 'wave N'.
      uint32_t known = id == kLfo ? 0x0BFFu : 0x1FFFu;
      if (v & ~known) return std::nullopt;
      const char* wave = NameOf(kWaveforms, v & 0xFF);
      add(wave ? wave : "wave " + std::to_string(v & 0xFF));
      if (id == kLfo) {
        if (v & 0x100) add("negative");
        if (v & 0x200) add("bipolar");
        if (v & 0x800) add("tempo");
      } else {
        // Prints the stored field plus one, undoing the encoder's minus one.
        if (v & 0x700) add("unison " + std::to_string(((v >> 8) & 7) + 1));
        if (v & 0x800) add("keytrack");
        if (v & 0x1000) add("randomphase");
      }
      break;
    }
    case kBiquad:
    case kStateVariableFilter: {
      bool biquad = id == kBiquad;
      uint32_t stages = (v >> 8) & 0xF;
      // Bits 4, 5 and 12 to 15 mean nothing to either filter, and a stage count past the type's
      // limit is refused by the encoder. Either one makes the words undecodable.
      if ((v & 0xF030u) || stages > (biquad ? 6u : 4u)) return std::nullopt;
      if (biquad) {
        const char* mode = NameOf(kBiquadModes, v & 0xF);
        add(mode ? mode : "mode " + std::to_string(v & 0xF));
      } else {
        if (v & 1) add("low");
        if (v & 2) add("high");
        if (v & 4) add("band");
        if (v & 8) add("minushigh");
      }
      if (v & 0x40) add("squared");
      if (v & 0x80) add("keytrack");
      if (stages) add("stages " + std::to_string(stages));
      break;
    }
    case kAllpassDelay:
    case kFeedbackDelay:
    case kDelay: {
      if (v & ~(id == kFeedbackDelay ? 0x8Fu : 0x0Fu)) return std::nullopt;
      const char* mode = NameOf(kTimeModes, v & 0xF);
      add(mode ? mode : "mode " + std::to_string(v & 0xF));
      if (v & 0x80) add("pingpong");
      break;
    }
    case kChannelSelect:
      // ChannelSelect decodes only with exactly two words, the second zero and the first 0 or 1.
      if (words.size() != 2 || words[1] != 0 || v > 1) return std::nullopt;
      add(v ? "right" : "left");
      break;
    case kControllerInput:
      // A value of 2048 or more would need a channel above 15, which 'ch' cannot express.
      if (v >= 2048) return std::nullopt;
      add("ch " + std::to_string(v >> 7) + " ctl " + std::to_string(v & 127));
      break;
    case kInstrument: {
      // Any bit of the second word outside 13 and 14 has no name. Keys print as a single note when
      // both ends are equal.
      if (words.size() != 2 || (words[1] & ~0x6000u)) return std::nullopt;
      uint32_t lo = v & 0xFF, hi = v >> 8;
      add(lo == hi ? "keys " + std::to_string(lo) : "keys " + std::to_string(lo) + ".." + std::to_string(hi));
      add("voices " + std::to_string(64 >> ((words[1] >> 13) & 3)));
      break;
    }
    // Types without symbolic modifiers, VoiceParameter ids included, decode only when every word
    // is zero. A voice kind prints its word from kVoiceKinds.
    default:
      if (id >= kVoicePhaseIncrement && id <= kVoiceSpare) add(NameOf(kVoiceKinds, id));
      for (uint16_t w : words)
        if (w) return std::nullopt;
      break;
  }
  return out;
}

// Reads an uppercase letter, an optional '#' or 'b', an optional '-', then exactly one octave
// digit, with octave -1 as note 0. 'F#3' is (3 + 1) * 12 + 6 = 54 and 'C-1' is 0. Results outside
// 0 to 127, such as 'B#9' (132) or 'Cb-1' (-1), are refused.
std::optional<int> ParseNoteName(const std::string& text) {
  static const int kSemitone[] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  if (text.size() < 2) return std::nullopt;
  char letter = text[0];
  if (letter < 'A' || letter > 'G') return std::nullopt;
  int note = kSemitone[letter - 'A'];
  size_t at = 1;
  if (text[at] == '#') note += 1, ++at;
  else if (text[at] == 'b') note -= 1, ++at;
  if (at >= text.size()) return std::nullopt;
  bool negative = false;
  if (text[at] == '-') negative = true, ++at;
  // The digit has to be the last character, so two-digit octaves and trailing text are rejected.
  if (at + 1 != text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
  int octave = text[at] - '0';
  if (negative) octave = -octave;
  int result = (octave + 1) * 12 + note;
  if (result < 0 || result > 127) return std::nullopt;
  return result;
}

// Always spells with sharps, so 'Bb2' parses to 46 but prints back as 'A#2'.
std::string NoteName(int note) {
  static const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 1);
}

}  // namespace corvanelle::songtool
