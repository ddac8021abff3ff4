#pragma once
// The song language's view of the node types: names, input names, and the
// symbolic forms of parameter words (waveforms, modes, flags) in both
// directions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanelle::songtool {

struct TypeInfo {
  const char* name;               // as written in sources ("Multiply")
  uint32_t id;                    // the default NodeType id
  std::vector<const char*> inputs;  // input names in input order; empty with `variadic`
  bool variadic = false;          // Sum: any number of unnamed inputs
  std::vector<double> defaults;   // per input: NaN = required, else the default constant
};

// The type a source name stands for, or null.
const TypeInfo* FindType(const std::string& name);
// The source type of a NodeType id (65..70 all give VoiceParameter), or null.
const TypeInfo* TypeOfId(uint32_t id);
// Index of an input name of a type, or -1.
int InputIndex(const TypeInfo& type, const std::string& name);
// A printable input name ("signal", or "3" beyond the named inputs).
std::string InputName(const TypeInfo& type, int index);
// Parameter words the engine reads after the inputs.
int ParamWords(uint32_t id);

// One modifier word after a node's closing parenthesis: a symbol, or a
// symbol with a value ("stages 2", "keys 48..60").
struct Modifier {
  std::string word;
  bool hasValue = false;
  int64_t value = 0, value2 = 0;  // value2: the high end of a range
  bool isRange = false;
  int line = 0, col = 0;
};

// Turns a node's modifiers into its type id and parameter words. Returns an
// error message, or an empty string on success. `id` starts at the type's
// default id; `words` receives ParamWords(id) words.
std::string EncodeModifiers(const TypeInfo& type, const std::vector<Modifier>& mods, uint32_t* id,
                            std::vector<uint16_t>* words, const Modifier** bad);

// The modifiers that give back exactly `id` and `words` (for the dump), or
// nothing when the words hold bits that have no symbol.
std::optional<std::string> DecodeModifiers(uint32_t id, const std::vector<uint16_t>& words);

// Note names: "C4" is 60, "A4" 69; sharps with '#', flats with 'b'.
std::optional<int> ParseNoteName(const std::string& text);
std::string NoteName(int note);

}  // namespace corvanelle::songtool
