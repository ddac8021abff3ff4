// The in-memory song builder.

#include "song/song_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace corvanelle {

// Creation order fixes the word layout: the root is definition 0 and so word 0, then the sixteen
// gates, then the sixteen mixes, then the sum. Gates and mixes are created with no inputs so that
// they take these positions first; their inputs are filled in below.
SongBuilder::SongBuilder() {
  // Fixed layout first, so that it takes the fixed word positions.
  root_ = Node(kAdd, {}, {}).id;
  for (int c = 0; c < 16; ++c) gates_[c] = Node(kChannelGate, {}, {}).id;
  for (int c = 0; c < 16; ++c) mixes_[c] = Node(kSum, {}, {}).id;
  std::vector<Ref> all;
  for (int c = 0; c < 16; ++c) all.push_back(Ref{gates_[c]});
  Ref sum = Node(kSum, all);
  defs_[root_].inputs = {sum, Zero()};
  for (int c = 0; c < 16; ++c) defs_[gates_[c]].inputs = {Ref{mixes_[c]}, Const(1.0)};
}

// Node handles are indices into defs_, starting at 0.
Ref SongBuilder::Node(uint32_t type, std::vector<Ref> inputs, std::vector<uint16_t> params, bool shared) {
  defs_.push_back({type, shared, std::move(inputs), std::move(params)});
  return Ref{int(defs_.size()) - 1};
}

void SongBuilder::SetInput(Ref node, int index, Ref input) {
  auto& inputs = defs_[node.id].inputs;
  // An index past the end grows the list with default Refs; for example, index 3 on a node with
  // one input gives four inputs, where 1 and 2 stay default until they are set.
  if (int(inputs.size()) <= index) inputs.resize(index + 1);
  inputs[index] = input;
}

// Constant handles are -2 minus the pool index (first -2, next -3), leaving -1 for "no reference".
// Matching compares bit patterns, so 0.0 and -0.0 are distinct entries. A mono constant never
// reuses a stereo one with equal halves.
Ref SongBuilder::Const(double value) {
  float f = float(value);
  for (size_t i = 0; i < consts_.size(); ++i)
    if (!consts_[i].stereo && std::memcmp(&consts_[i].left, &f, 4) == 0) return Ref{-2 - int(i)};
  consts_.push_back({f, f, false});
  return Ref{-2 - int(consts_.size() - 1)};
}

Ref SongBuilder::Const(double left, double right) {
  float l = float(left), r = float(right);
  for (size_t i = 0; i < consts_.size(); ++i)
    if (consts_[i].stereo && std::memcmp(&consts_[i].left, &l, 4) == 0 && std::memcmp(&consts_[i].right, &r, 4) == 0)
      return Ref{-2 - int(i)};
  consts_.push_back({l, r, true});
  return Ref{-2 - int(consts_.size() - 1)};
}

Ref SongBuilder::Instrument(int channel, Ref voiceRoot, int lowKey, int highKey, Ref pitchOffset, Ref glide,
                            int limitCode, Ref extra) {
  Ref zero = Zero();
  // Omitted refs (id -1) become the shared zero constant. Param 0 packs the key range, low key in
  // the low byte: 36..60 gives 36 | 60 << 8 = 15396. Param 1 puts limitCode in the top three bits:
  // code 2 gives 16384.
  Ref inst = Node(kInstrument,
                  {voiceRoot, pitchOffset.id == -1 ? zero : pitchOffset, glide.id == -1 ? zero : glide,
                   extra.id == -1 ? zero : extra},
                  {uint16_t(lowKey | highKey << 8), uint16_t(limitCode << 13)});
  // Each instrument is appended to its channel's mix, and the Sequencer gives a note to the last
  // input whose range covers it, so later instruments win overlaps.
  defs_[mixes_[channel]].inputs.push_back(inst);
  return inst;
}

void SongBuilder::SetRoot(uint32_t type, Ref a, Ref b) {
  defs_[root_].type = type;
  defs_[root_].inputs = {a, b};
}

void SongBuilder::SetGate(int channel, Ref signal, Ref gain) { defs_[gates_[channel]].inputs = {signal, gain}; }

void SongBuilder::NoteOn(int channel, uint32_t tick, int note, int velocity) {
  // Each event becomes a one-event track; Bytes merges these per channel unless explicit tracks
  // are in use.
  tracks_.push_back({1, channel, 0, {{tick, uint8_t(note), uint8_t(velocity)}}});
}
void SongBuilder::NoteOff(int channel, uint32_t tick, int note) {
  tracks_.push_back({0, channel, 0, {{tick, uint8_t(note), 0}}});
}
void SongBuilder::Controller(int channel, uint32_t tick, int controller, int value) {
  tracks_.push_back({3, channel, controller, {{tick, uint8_t(value), 0}}});
}
void SongBuilder::Track(int kind, int channel, int controller, std::vector<TrackEvent> events) {
  // The first explicit track discards events added so far. Later NoteOn, NoteOff and Controller
  // calls still append to this same list, which Bytes then emits as given.
  if (!explicitTracks_) tracks_.clear();
  explicitTracks_ = true;
  tracks_.push_back({kind, channel, controller, std::move(events)});
}

// Valid only after Bytes has filled nodeWord_ and constWord_.
uint32_t SongBuilder::WordOf(Ref r) const { return r.id >= 0 ? nodeWord_[r.id] : constWord_[-2 - r.id]; }

std::vector<uint8_t> SongBuilder::Bytes(uint32_t totalFrames, uint32_t framesPerTick, float tempo) const {
  // Words: every node in creation order (the fixed layout comes first), then
  // mono constants, then stereo constants.
  nodeWord_.assign(defs_.size(), 0);
  uint32_t w = 0;
  for (size_t i = 0; i < defs_.size(); ++i) {
    nodeWord_[i] = w;
    // A node takes one header word plus one word per input and per parameter: the default root,
    // with two inputs and no parameters, takes words 0..2, so the first gate sits at word 3.
    w += 1 + uint32_t(defs_[i].inputs.size() + defs_[i].params.size());
  }
  uint32_t nodeWords = w;
  constWord_.assign(consts_.size(), 0);
  for (size_t i = 0; i < consts_.size(); ++i)
    if (!consts_[i].stereo) constWord_[i] = w, w += 2;
  uint32_t monoEnd = w;
  for (size_t i = 0; i < consts_.size(); ++i)
    if (consts_[i].stereo) constWord_[i] = w, w += 4;
  uint32_t totalWords = w;
  if (totalWords > kMaxWords) {
    std::fprintf(stderr, "SongBuilder: %u words is more than a pool holds\n", totalWords);
    std::abort();
  }

  std::vector<uint16_t> words(totalWords);
  for (size_t i = 0; i < defs_.size(); ++i) {
    const Def& d = defs_[i];
    uint32_t at = nodeWord_[i];
    words[at] = NodeHeader::Make(d.type, uint32_t(d.inputs.size()), d.shared);
    // Each input word holds the word index of the node or constant it refers to.
    for (size_t k = 0; k < d.inputs.size(); ++k) words[at + 1 + k] = uint16_t(WordOf(d.inputs[k]));
    for (size_t k = 0; k < d.params.size(); ++k) words[at + 1 + d.inputs.size() + k] = d.params[k];
  }
  for (size_t i = 0; i < consts_.size(); ++i) {
    uint32_t bits[2];
    std::memcpy(&bits[0], &consts_[i].left, 4);
    std::memcpy(&bits[1], &consts_[i].right, 4);
    for (int k = 0; k < (consts_[i].stereo ? 2 : 1); ++k) {
      words[constWord_[i] + 2 * k] = uint16_t(bits[k]);
      // The low 16 bits of each float come first: 1.0f (bits 0x3F800000) is stored as 0x0000, then
      // 0x3F80.
      words[constWord_[i] + 2 * k + 1] = uint16_t(bits[k] >> 16);
    }
  }

  // Tracks: explicit ones as given, else grouped per channel.
  std::vector<TrackDef> tracks;
  if (explicitTracks_) {
    tracks = tracks_;
  } else {
    // Per channel, the output is a note-off track, then a note-on track, then the controller
    // tracks in ascending controller number (map order). The two note tracks are emitted as a pair
    // when either has events, and a channel with no events gets no tracks. stable_sort keeps
    // same-tick events in call order.
    for (int c = 0; c < 16; ++c) {
      TrackDef off{0, c, 0, {}}, on{1, c, 0, {}};
      std::map<int, TrackDef> controllers;
      for (const TrackDef& t : tracks_) {
        if (t.channel != c) continue;
        TrackDef& dst = t.kind == 0 ? off : t.kind == 1 ? on : controllers.try_emplace(t.controller, TrackDef{3, c, t.controller, {}}).first->second;
        dst.events.insert(dst.events.end(), t.events.begin(), t.events.end());
      }
      auto byTick = [](const TrackEvent& a, const TrackEvent& b) { return a.tick < b.tick; };
      std::stable_sort(off.events.begin(), off.events.end(), byTick);
      std::stable_sort(on.events.begin(), on.events.end(), byTick);
      if (!off.events.empty() || !on.events.empty()) {
        tracks.push_back(off);
        tracks.push_back(on);
      }
      for (auto& [number, t] : controllers) {
        std::stable_sort(t.events.begin(), t.events.end(), byTick);
        tracks.push_back(t);
      }
    }
  }
  std::vector<uint8_t> stream;
  for (const TrackDef& t : tracks)
    AppendTrack(&stream, uint32_t(t.kind), uint32_t(t.channel), uint32_t(t.controller), t.events);

  Song song;
  song.words = std::move(words);
  song.nodeWords = nodeWords;
  song.monoEnd = monoEnd;
  song.totalWords = totalWords;
  song.tempo = tempo;
  song.totalFrames = totalFrames;
  song.framesPerTick = framesPerTick;
  song.SetTracks(std::move(stream));
  return SongBytes(song);
}

Song SongBuilder::Build(uint32_t totalFrames, uint32_t framesPerTick, float tempo) const {
  std::vector<uint8_t> bytes = Bytes(totalFrames, framesPerTick, tempo);
  Song song;
  std::string error;
  // The bytes go through LoadSong, so the returned Song is exactly what loading that file gives,
  // and an invalid build aborts with the loader's message.
  if (!LoadSong(bytes.data(), bytes.size(), &song, &error)) {
    std::fprintf(stderr, "SongBuilder: the built song is invalid: %s\n", error.c_str());
    std::abort();
  }
  return song;
}

}  // namespace corvanelle
