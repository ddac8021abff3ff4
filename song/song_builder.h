#pragma once
// Builds songs in memory: nodes by type with their inputs and parameter
// words, constants pooled, the fixed layout (root, sixteen channel gates,
// the channel mix chain) filled in, and a score from note and controller
// events. Used by the tests, the benchmarks and the placeholder song.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/node.h"
#include "song/song_file.h"

namespace corvanelle {

struct Ref {
  int id = -1;  // >= 0: node handle; <= -2: constant handle
  bool operator==(const Ref&) const = default;
};

class SongBuilder {
 public:
  SongBuilder();

  // A node definition; `shared` false makes it per-voice. Inputs may be set
  // later with SetInput (for feedback loops and self-references).
  Ref Node(uint32_t type, std::vector<Ref> inputs, std::vector<uint16_t> params = {}, bool shared = true);
  void SetInput(Ref node, int index, Ref input);
  Ref Const(double value);               // mono constant
  Ref Const(double left, double right);  // stereo constant
  Ref Zero() { return Const(0.0); }

  // Adds an Instrument to channel `channel`'s mix. The voice root is usually a
  // per-voice node; `limitCode` 0..3 gives 64, 32, 16 or 8 voices.
  Ref Instrument(int channel, Ref voiceRoot, int lowKey = 0, int highKey = 127, Ref pitchOffset = {},
                 Ref glide = {}, int limitCode = 0, Ref extra = {});
  // The root (word 0): a shared two-input node. By default Add(sum of all
  // channel gates, 0).
  void SetRoot(uint32_t type, Ref a, Ref b);
  // Channel gate c's inputs; by default (the channel's mix, 1.0).
  void SetGate(int channel, Ref signal, Ref gain);
  Ref Gate(int channel) const { return Ref{gates_[channel]}; }
  Ref Mix(int channel) const { return Ref{mixes_[channel]}; }

  // Score. Events go to one note-off, one note-on and per-controller tracks
  // of each channel, in that order, unless tracks are given explicitly.
  void NoteOn(int channel, uint32_t tick, int note, int velocity);
  void NoteOff(int channel, uint32_t tick, int note);
  void Controller(int channel, uint32_t tick, int controller, int value);
  // An explicit track, in the order of the calls; disables the automatic ones.
  void Track(int kind, int channel, int controller, std::vector<TrackEvent> events);

  // The song file bytes.
  std::vector<uint8_t> Bytes(uint32_t totalFrames, uint32_t framesPerTick = 64, float tempo = 100.0f) const;
  // The song, checked by LoadSong; aborts the test with the message if invalid.
  Song Build(uint32_t totalFrames, uint32_t framesPerTick = 64, float tempo = 100.0f) const;
  // Word index that a reference received in the last Bytes() call.
  uint32_t WordOf(Ref r) const;

 private:
  struct Def {
    uint32_t type;
    bool shared;
    std::vector<Ref> inputs;
    std::vector<uint16_t> params;
  };
  struct ConstDef {
    float left, right;
    bool stereo;
  };
  struct TrackDef {
    int kind, channel, controller;
    std::vector<TrackEvent> events;
  };
  std::vector<Def> defs_;
  std::vector<ConstDef> consts_;
  int root_ = -1;
  int gates_[16];
  int mixes_[16];
  std::vector<TrackDef> tracks_;
  bool explicitTracks_ = false;
  mutable std::vector<uint32_t> nodeWord_, constWord_;
};

}  // namespace corvanelle
