// The voice manager: turns queued notes into voices, each a private instance
// of the voice sub-graph, and sums the voices every frame. Plays
// polyphonically, or legato with a glide when the glide input is non-zero.

#include "engine/instrument.h"

#include "engine/kernels.h"
#include "engine/program.h"
#include "song/format.h"

namespace corvanelle {
namespace {

constexpr int kVoiceSlots = 64;

struct VoicePool {
  uint32_t voiceCount;
  VoiceRecord* legatoVoice;
  uint32_t heldDirty;
  int32_t heldCount, lowestHeld, highestHeld;
  uint32_t heldSerial[128];  // NoteSerial of the note-on holding each note; 0 if not held
  uint32_t voiceList[kVoiceSlots];
  VoiceRecord voices[kVoiceSlots];
};

VoicePool& PoolOf(Node* node) { return *static_cast<VoicePool*>(node->buffer); }

StereoPair SemitonesToIncrement(StereoPair pitch) {
  return Pair<BitsOf(440.0)>() * Exp2Pair((pitch - Pair<BitsOf(69.0)>()) * Pair<BitsOf(kOneTwelfth)>()) /
         Pair<BitsOf(kFrameRate)>();
}

void ReleaseVoice(VoiceRecord& voice) {
  ReleaseNode(voice.root);
  voice.root = nullptr;
  FreeVoiceProgram(voice);
}

void Retune(VoiceRecord& voice, int note) {
  voice.note = note;
  voice.glideTarget = Pair(double(note));
  voice.glideStart = voice.glidePitch;
  voice.glideCount = Pair(0.0);
}

void RecountHeld(VoicePool& pool) {
  pool.heldCount = 0;
  pool.lowestHeld = 128;  // with no held note the search range is empty
  for (int n = 127; n >= 0; --n) {
    if (!pool.heldSerial[n]) continue;
    if (pool.heldCount == 0) pool.highestHeld = n;
    pool.lowestHeld = n;
    ++pool.heldCount;
  }
  pool.heldDirty = 0;
}

void HandleNoteOff(VoicePool& pool, int note) {
  VoiceRecord* voice = nullptr;
  for (int i = int(pool.voiceCount) - 1; i >= 0 && !voice; --i) {
    VoiceRecord& v = pool.voices[pool.voiceList[i]];
    if (v.note == note) voice = &v;
  }
  if (!voice) return;
  if (voice == pool.legatoVoice) {
    // Glide back to the most recently pressed note that is still held.
    uint32_t newest = 0;
    int target = -1;
    for (int n = pool.highestHeld; n >= pool.lowestHeld; --n) {
      if (pool.heldSerial[n] > newest) {
        newest = pool.heldSerial[n];
        target = n;
      }
    }
    if (target >= 0) {
      Retune(*voice, target);
      return;
    }
    pool.legatoVoice = nullptr;
  }
  voice->note = -1;
  voice->gate = Pair(0.0);
}

void HandleNoteOn(Node* node, VoicePool& pool, const InstrumentState& s, int limit, int note,
                  uint32_t velocity) {
  if (pool.legatoVoice) {
    Retune(*pool.legatoVoice, note);
    return;
  }
  int slot = -1;
  for (int i = limit - 1; i >= 0; --i) {
    if (!pool.voices[i].root) {
      slot = i;
      pool.voiceList[pool.voiceCount++] = uint32_t(i);
      break;
    }
  }
  if (slot < 0) {
    // Steal the oldest released voice, or else the oldest held one.
    int released = -1, held = -1;
    for (int i = 0; i < limit; ++i) {
      const VoiceRecord& v = pool.voices[i];
      int& best = v.note == -1 ? released : held;
      if (best < 0 || v.serial < pool.voices[best].serial) best = i;
    }
    slot = released >= 0 ? released : held;
    ReleaseVoice(pool.voices[slot]);
  }
  VoiceRecord& v = pool.voices[slot];
  Engine& e = EngineOf(node);
  v.serial = e.voiceSerial++;
  v.note = note;
  v.pitchNorm = Pair(double(note)) / Pair<BitsOf(128.0)>();
  v.velocity = Pair(double(velocity)) / Pair<BitsOf(128.0)>();
  v.baseIncrement = SemitonesToIncrement(Pair(double(note)));
  v.gate = Pair<BitsOf(1.0)>();
  v.trigger = Pair<BitsOf(1.0)>();
  v.root = InstantiateNode(e.words[node->wordIndex + 1], 0);
  if (e.programs) BuildVoiceProgram(v);
  if (AnyBits(s.glideLength)) {
    pool.legatoVoice = &v;
    v.glideStart = v.glideTarget = v.glidePitch = Pair(double(note));
    v.glideCount = Pair(0.0);
  }
}

void OnControlTick(Node* node, InstrumentState& s, VoicePool& pool) {
  StereoPair glide = In(node, 2);
  if (!AnyBits(glide)) s.glideLength = Pair(0.0);
  else
    s.glideLength =
        Select(GreaterEqual(glide, Pair<BitsOf(1.0)>()), Pair<BitsOf(1.0)>(), BeatFrames(glide, EngineOf(node).tempo));

  // Within one tick all note-offs come before all note-ons, newest first.
  while (s.noteOffCount > 0) HandleNoteOff(pool, int(s.noteOffQueue[--s.noteOffCount] & 0xFF));

  uint32_t param = uint32_t(node->params[0]) | uint32_t(node->params[1]) << 16;
  int limit = kVoiceSlots >> ((param >> kVoiceLimitShift) & kVoiceLimitMask);
  while (s.noteOnCount > 0) {
    uint32_t entry = s.noteOnQueue[--s.noteOnCount];
    HandleNoteOn(node, pool, s, limit, int(entry & 0xFF), entry >> 8);
  }
  s.pitchFactor = Exp2Pair(In(node, 1) * Pair<BitsOf(128.0)>() * Pair<BitsOf(kOneTwelfth)>());
}

}  // namespace

void QueueNoteOn(Node* instrument, uint32_t note, uint32_t velocity) {
  if (note > 127) return;  // outside the note range an Instrument holds
  auto& s = StateOf<InstrumentState>(instrument);
  VoicePool& pool = PoolOf(instrument);
  pool.heldDirty = 1;
  pool.heldSerial[note] = ++EngineOf(instrument).noteSerial;
  // A full queue drops further entries until the Instrument's next tick.
  if (s.noteOnCount < kQueueCapacity) s.noteOnQueue[s.noteOnCount++] = note | velocity << 8;
}

void QueueNoteOff(Node* instrument, uint32_t note, uint32_t velocity) {
  if (note > 127) return;
  auto& s = StateOf<InstrumentState>(instrument);
  VoicePool& pool = PoolOf(instrument);
  pool.heldDirty = 1;
  pool.heldSerial[note] = 0;
  if (s.noteOffCount < kQueueCapacity) s.noteOffQueue[s.noteOffCount++] = note | velocity << 8;
}

// The pool takes a block of its own size, not a whole work block: a few
// kilobytes, which the allocator places among the nodes rather than at the
// start of pages of their own, where every Instrument's pool would compete
// for the same cache sets.
void InitVoicePool(Node* node) { node->buffer = AllocBlock(sizeof(VoicePool)); }

std::vector<Node*> VoiceRoots(Node* instrument) {
  const VoicePool& pool = PoolOf(instrument);
  std::vector<Node*> roots;
  for (uint32_t i = 0; i < pool.voiceCount; ++i) roots.push_back(pool.voices[pool.voiceList[i]].root);
  return roots;
}

void ProcessInstrument(Node* node) {
  if (!BeginFrame(node)) return;
  // Input 0 names the voice root and is never evaluated.
  Evaluate(node->inputs[1]);
  Evaluate(node->inputs[2]);
  Evaluate(node->inputs[3]);
  ComputeInstrument(node);
}

void ComputeInstrument(Node* node) {
  auto& s = StateOf<InstrumentState>(node);
  VoicePool& pool = PoolOf(node);
  if (pool.heldDirty) RecountHeld(pool);
  if (IsControlTick(node)) OnControlTick(node, s, pool);

  Engine& engine = EngineOf(node);
  StereoPair offset = In(node, 1);
  StereoPair sum;
  for (int i = int(pool.voiceCount) - 1; i >= 0; --i) {
    VoiceRecord& v = pool.voices[pool.voiceList[i]];
    engine.currentVoice = &v;
    if (&v == pool.legatoVoice) {
      StereoPair t = Min(v.glideCount / s.glideLength, Pair<BitsOf(1.0)>());  // NaN counts as 1.0
      v.glidePitch = t * (v.glideTarget - v.glideStart) + v.glideStart;
      v.pitchNorm = v.glidePitch / Pair<BitsOf(128.0)>();
      v.baseIncrement =
          Exp2Pair((v.glidePitch - Pair<BitsOf(69.0)>()) * Pair<BitsOf(kOneTwelfth)>()) * Pair<BitsOf(440.0)>() /
          Pair<BitsOf(kFrameRate)>();
      v.glideCount = v.glideCount + Pair<BitsOf(1.0)>();
    }
    v.keyValue = v.pitchNorm + offset;
    v.phaseIncrement = v.baseIncrement * s.pitchFactor;
    if (v.program) RunProgram(v.program, v.programEnd);
    else Evaluate(v.root);
    sum = sum + v.root->output;
    v.trigger = Pair(0.0);
    if (!AnyBits(v.root->state[0])) {
      ReleaseVoice(v);
      --pool.voiceCount;
      // The moved entry was evaluated already this frame.
      if (uint32_t(i) != pool.voiceCount) pool.voiceList[i] = pool.voiceList[pool.voiceCount];
      if (&v == pool.legatoVoice) pool.legatoVoice = nullptr;
    }
  }
  node->output = sum;
  s.anyHeld = Pair(pool.heldCount > 0 ? 1.0 : 0.0);
}

}  // namespace corvanelle
