#pragma once
// Splits song source text into tokens. Newlines are tokens (statements end
// at them) except inside parentheses, where a node's inputs may run over
// several lines. A '#' that begins a word starts a comment to the end of the
// line; inside a word it is a sharp ("C#4"). A string ("file name") runs to
// the next double quote on the same line.

#include <string>
#include <vector>

namespace corvanelle::songtool {

enum class Tok { kIdent, kNumber, kString, kPunct, kNewline, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // a string's text without its quotes; punctuation: "(", ")", "{", "}", ",", ":", "=", "@", "..", "+", "/", "->", ";"
  int line = 0, col = 0;
  bool Is(const char* punct) const { return kind == Tok::kPunct && text == punct; }
  bool IsWord(const char* word) const { return kind == Tok::kIdent && text == word; }
};

struct LexError {
  int line, col;
  std::string message;
};

std::vector<Token> Lex(const std::string& text, std::vector<LexError>* errors);

}  // namespace corvanelle::songtool
