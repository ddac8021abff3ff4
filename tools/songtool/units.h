#pragma once
// Readable values for node inputs whose mapping is fixed: "440 Hz" for an
// oscillator's increment, "300 ms" for an envelope time, "-6 dB" for a gain
// on the engine's level law, "1/16" or "1/8 dotted" for a glide or a delay
// in beats. Each becomes the plain number that the input reads, so a
// readable value compiles to the same words as that number written out.

#include <cstdint>
#include <string>

#include "tools/songtool/parser.h"

namespace corvanelle::songtool {

// Where a value goes: the node type id, the input index and the node's first
// parameter word (modes and flags that change an input's mapping).
struct UnitSite {
  uint32_t type = 0;
  int input = 0;
  uint16_t param = 0;
};

// The plain number for a value with a unit at `site`, at the song's tempo
// (beats per minute) and meter. On failure returns false with a message that
// says which units the input takes.
bool ConvertUnit(const UnitSite& site, const RefExpr& value, double tempo, int meter, double* out, std::string* error);

// Beat lengths of the engine's beat table, by index (0 to 32), as exact
// fractions of a beat.
Rational BeatTableEntry(int index);
constexpr int kBeatTableSize = 33;

}  // namespace corvanelle::songtool
