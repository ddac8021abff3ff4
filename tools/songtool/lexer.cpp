// The song source tokenizer.

#include "tools/songtool/lexer.h"

#include <cctype>

namespace corvanelle::songtool {

std::vector<Token> Lex(const std::string& s, std::vector<LexError>* errors) {
  std::vector<Token> out;
  // depth counts open parentheses, so newlines inside them are dropped.
  int line = 1, col = 1, depth = 0;
  size_t i = 0;
  auto push = [&](Tok kind, std::string text, int l, int c) { out.push_back({kind, std::move(text), l, c}); };
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '.'; };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      // Emits at most one newline token per run of line breaks, none before the first token and
      // none inside parentheses.
      if (depth == 0 && !out.empty() && out.back().kind != Tok::kNewline) push(Tok::kNewline, "\n", line, col);
      ++i, ++line, col = 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i, ++col;
      continue;
    }
    // A '#' only reaches here at the start of a token, because identifier scanning absorbs a '#'
    // inside a word.
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    int startCol = col;
    if (c == '"') {
      // An unclosed string reports an error and skips to the end of the line. The newline itself
      // is left for the next pass, so the statement still ends.
      size_t end = s.find_first_of("\"\n", i + 1);
      if (end == std::string::npos || s[end] != '"') {
        errors->push_back({line, startCol, "a string needs its closing '\"' on the same line"});
        end = end == std::string::npos ? s.size() : end;
        col += int(end - i);
        i = end;
        continue;
      }
      push(Tok::kString, s.substr(i + 1, end - i - 1), line, startCol);
      col += int(end + 1 - i);
      i = end + 1;
      continue;
    }
    // A number may also start with '-' or '.' when a digit follows, as in -3, .5 or -.5. A '.'
    // followed by '.' is left for the .. operator, so ..5 is not a number.
    bool digitAhead = i + 1 < s.size() && (std::isdigit(static_cast<unsigned char>(s[i + 1])) ||
                                           (s[i + 1] == '.' && i + 2 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 2]))));
    if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '.') && digitAhead && !(c == '.' && i + 1 < s.size() && s[i + 1] == '.'))) {
      size_t start = i;
      if (c == '-') ++i;
      // Hex literals take 0x or 0X after the optional minus, as in -0x10.
      if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
      } else {
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // A '.' starts a fraction only when it is not part of .., so 1..4 lexes as 1, .. and 4.
        if (i < s.size() && s[i] == '.' && !(i + 1 < s.size() && s[i + 1] == '.')) {
          ++i;
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        // An exponent is taken only when digits follow its optional sign, so in 2e+ the e is left
        // for the check below.
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
          size_t j = i + 1;
          if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
          if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
            i = j;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
          }
        }
      }
      // A letter or underscore right after the number turns the whole word into an error instead
      // of a token, so 3db reports "'3db' is not a number".
      if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
        while (i < s.size() && isWordChar(s[i])) ++i;
        errors->push_back({line, startCol, "'" + s.substr(start, i - start) + "' is not a number"});
      } else {
        push(Tok::kNumber, s.substr(start, i - start), line, startCol);
      }
      col += int(i - start);
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      // Identifiers take letters, digits, '_' and '#'. A '-' joins only right after a note letter
      // A to G, or after that letter's '#' or 'b', and only before a digit. So C-1 and Bb-2 are
      // single words, while x-1 splits into x and the number -1.
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '#' ||
                              (s[i] == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
                               i == start + 1 + (start + 1 < s.size() && (s[start + 1] == '#' || s[start + 1] == 'b')) &&
                               s[start] >= 'A' && s[start] <= 'G')))
        ++i;
      push(Tok::kIdent, s.substr(start, i - start), line, startCol);
      col += int(i - start);
      continue;
    }
    // Two-character operators are matched before single characters, so -> and .. are not split.
    static const char* kTwo[] = {"..", "->"};
    bool two = false;
    for (const char* p : kTwo)
      if (s.compare(i, 2, p) == 0) {
        push(Tok::kPunct, p, line, startCol);
        i += 2, col += 2, two = true;
        break;
      }
    if (two) continue;
    if (std::string("(){},:=@+/;").find(c) != std::string::npos) {
      if (c == '(') ++depth;
      // A stray ')' never takes depth below zero.
      if (c == ')' && depth > 0) --depth;
      push(Tok::kPunct, std::string(1, c), line, startCol);
      ++i, ++col;
      continue;
    }
    // Any other character, including a lone '-', is reported and skipped.
    errors->push_back({line, col, std::string("unexpected character '") + c + "'"});
    ++i, ++col;
  }
  // A non-empty token list gets a closing newline before kEnd, so the last statement ends even
  // when the text has no trailing newline.
  if (!out.empty() && out.back().kind != Tok::kNewline) push(Tok::kNewline, "\n", line, col);
  push(Tok::kEnd, "", line, col);
  return out;
}

}  // namespace corvanelle::songtool
