// Writes a small placeholder song: a few notes of a plain sine voice with a
// decaying level, on channel 1. It stands in until the real song is written.

#include <cstdio>

#include "song/song_builder.h"

using namespace corvanelle;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_placeholder_song OUT.song\n");
    return 2;
  }
  SongBuilder b;
  // Voice: a key-tracked sine (waveform 0, width 1) times a decaying level
  // made from the voice's gate and velocity; the voice ends once its level
  // has fallen below the threshold of the AliveGate's source.
  Ref zero = b.Zero();
  Ref osc = b.Node(kUnisonOscillator, {zero, zero, b.Const(1.0), zero, zero, b.Const(0.25)}, {0x0800}, false);
  Ref env = b.Node(kEnvelope, {zero, zero, b.Const(0.02), b.Const(0.2), b.Const(0.3), b.Const(0.15), b.Const(1.0)},
                   {0x70}, false);
  Ref velocity = b.Node(kVoiceVelocity, {b.Const(1.0)}, {}, false);
  Ref amp = b.Node(kMultiply, {env, velocity}, {}, false);
  Ref out = b.Node(kVoiceOutput, {osc, amp, b.Node(kAliveGate, {env}, {}, false)}, {}, false);
  b.Instrument(1, out);
  const int notes[] = {62, 65, 69, 67, 65, 64, 62};
  uint32_t tick = 0;
  for (int note : notes) {
    b.NoteOn(1, tick, note, 100);
    b.NoteOff(1, tick + 300, note);
    tick += 413;  // one beat at 100 beats per minute
  }
  std::vector<uint8_t> bytes = b.Bytes(64 * (tick + 1200));
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_placeholder_song: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
