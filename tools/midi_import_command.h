#pragma once
// corvanelle-song import: a Standard MIDI File to song source.

#include <string>
#include <vector>

namespace corvanelle {

// Runs "import" with the arguments after the command word; returns the exit
// status.
int ImportCommand(const std::vector<std::string>& args);

}  // namespace corvanelle
