// Ten-band octave graphic equaliser: ten fixed band-pass resonators from
// 16 kHz down to 31.25 Hz, each weighted by its own gain input and summed.
// There is no dry path.

#include "nodes/graphic_eq.h"

#include <array>

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// Band-pass rows (c0, c1, c2) with 0 dB peak gain, highest band first:
// c0 = (1 - a)/(1 + a), c1 = a/(1 + a), c2 = 2 cos(w)/(1 + a). Stored in single
// precision; the rounding moves the two lowest centres to about 62.2 Hz and
// 30.7 Hz. Row b is weighted by the gain of input 10 - b.
constexpr float kBandCoefficients[kGraphicEqBands][3] = {
    {0x1.ef93cp-3f, 0x1.841bp-2f, -0x1.9ded4p-1f},  // 16 kHz
    {0x1.cb598p-2f, 0x1.1a534p-2f, 0x1.35d98p-1f},  // 8 kHz
    {0x1.56394p-1f, 0x1.538d8p-3f, 0x1.679bap+0f},  // 4 kHz
    {0x1.a2912p-1f, 0x1.75bb6p-4f, 0x1.be856p+0f},  // 2 kHz
    {0x1.ceee8p-1f, 0x1.888c4p-5f, 0x1.e286cp+0f},  // 1 kHz
    {0x1.e6d9p-1f, 0x1.926eep-6f, 0x1.f2284p+0f},   // 500 Hz
    {0x1.f344p-1f, 0x1.97804p-7f, 0x1.f94fep+0f},   // 250 Hz
    {0x1.f997ap-1f, 0x1.9a11p-8f, 0x1.fcb72p+0f},   // 125 Hz
    {0x1.fccfcp-1f, 0x1.9813cp-9f, 0x1.fe62cp+0f},  // 62.5 Hz
    {0x1.fe674p-1f, 0x1.98b6ep-10f, 0x1.ff326p+0f}, // 31.25 Hz
};

// The rows as pairs, each coefficient in both lanes: one 16-byte load each.
struct BandRow {
  StereoPair c0, c1, c2;
};
const std::array<BandRow, kGraphicEqBands> kBandRows = [] {
  std::array<BandRow, kGraphicEqBands> rows;
  for (int b = 0; b < kGraphicEqBands; ++b) {
    rows[b] = {Pair(double(kBandCoefficients[b][0])), Pair(double(kBandCoefficients[b][1])),
               Pair(double(kBandCoefficients[b][2]))};
  }
  return rows;
}();

// One row's memories in the WorkBlock, rows in table order.
struct BandMemory {
  StereoPair x1, x2;  // scaled input one and two frames ago
  StereoPair y1, y2;  // band output one and two frames ago
};
static_assert(sizeof(BandMemory) * kGraphicEqBands <= kWorkBlockBytes);

void OnControlTick(Node* node, GraphicEqState& s) {
  for (int k = kGraphicEqBands; k >= 1; --k) s.gain[k - 1] = LevelToGain(In(node, k));
}

}  // namespace

void ComputeGraphicEq(Node* node) {
  auto& s = StateOf<GraphicEqState>(node);
  if (IsControlTick(node)) OnControlTick(node, s);

  auto* bands = static_cast<BandMemory*>(node->buffer);
  const StereoPair x = In(node, 0) * Pair<BitsOf(0.75)>();
  StereoPair out;
  for (int b = 0; b < kGraphicEqBands; ++b) {
    const StereoPair c0 = kBandRows[b].c0, c1 = kBandRows[b].c1, c2 = kBandRows[b].c2;
    BandMemory m = bands[b];
    const StereoPair y = (c1 * (x - m.x2) + c2 * m.y1) - c0 * m.y2;
    m.x2 = m.x1;
    m.x1 = x;
    m.y2 = m.y1;
    m.y1 = y;
    bands[b] = m;
    out = s.gain[kGraphicEqBands - 1 - b] * y + out;
  }
  node->output = out;
}

}  // namespace corvanelle
