#pragma once
// The song linter behind `corvanelle-song check`: compiles a song and points
// at what is probably a mistake although it compiles. With a `key` and a
// `chords` plan: notes outside the key, notes held a semitone against a
// chord tone, bass notes on strong beats outside the chord. Always:
// placements of patterns that overlap on one instrument, more notes at once
// than an instrument's voices, notes no instrument takes, controller
// changes nothing reads.

#include <vector>

#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {

// Compiles and checks the sources (read as one song, in order). Returns false
// when the song does not compile (the errors say why); the warnings come in
// file and line order.
bool CheckSong(const std::vector<SourceFile>& sources, std::vector<Diagnostic>* errors,
               std::vector<Diagnostic>* warnings, const ReadSource& read = ReadSourceFile);

}  // namespace corvanelle::songtool
