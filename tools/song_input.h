#pragma once
// The song a command-line tool works on: a song file named on the command
// line, or the embedded song.

#include <string>

#include "song/song_file.h"

namespace corvanelle {

// Reads and checks the song file at `path`, or the embedded song when `path`
// is null. On failure returns false and sets `error` to one line that names
// the song and says what is wrong and where.
bool LoadSongInput(const char* path, Song* song, std::string* error);

}  // namespace corvanelle
