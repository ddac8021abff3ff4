#pragma once
// corvanelle-song's listening commands: `play` (a song from any bar, through
// ALSA, following its sources as they change) and `audition` (a short phrase
// on an instrument file, played or written to a WAV file).

#include <string>
#include <vector>

namespace corvanelle::songtool {

// Each takes the arguments after the command's name and returns the exit
// status; messages go to stdout and stderr.
int AuditionCommand(const std::vector<std::string>& args);
int PlayCommand(const std::vector<std::string>& args);

extern const char kAuditionUsage[];
extern const char kPlayUsage[];

}  // namespace corvanelle::songtool
