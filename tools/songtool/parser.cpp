// The song source parser.

#include "tools/songtool/parser.h"

#include "tools/songtool/harmony.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

namespace corvanelle::songtool {

// Produces the usual 'file:line:col: error: message' form, with 'warning' in place of 'error' for
// warnings.
std::string Diagnostic::Format() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + (warning ? ": warning: " : ": error: ") +
         message;
}

// Reads the whole file as bytes. An open failure reports the system's errno text, and the size
// limit is checked once the read is done.
bool ReadSourceFile(const std::string& path, std::string* text, std::string* error) {
  constexpr size_t kMaxSourceBytes = size_t(1) << 30;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  if (text->size() > kMaxSourceBytes) {
    *error = "the file is larger than 1 GiB";
    return false;
  }
  return true;
}

// Keeps the denominator positive and the fraction in lowest terms, so {6, -4} becomes {-3, 2}. The
// == and < below compare by cross-multiplying, so they hold for unreduced fractions too.
Rational Normalize(Rational r) {
  if (r.den < 0) r.num = -r.num, r.den = -r.den;
  int64_t g = std::gcd(r.num < 0 ? -r.num : r.num, r.den);
  if (g > 1) r.num /= g, r.den /= g;
  return r;
}
// Adds over the least common denominator to keep the products small. 1/6 + 1/4 uses g = 2 and
// gives (1 * 2 + 1 * 3) / 12 = 5/12.
Rational operator+(Rational a, Rational b) {
  int64_t g = std::gcd(a.den, b.den);
  return Normalize({a.num * (b.den / g) + b.num * (a.den / g), a.den / g * b.den});
}
Rational operator*(Rational a, Rational b) { return Normalize({a.num * b.num, a.den * b.den}); }
// Cross-multiplies in 128-bit integers, so the product of two 64-bit values does not overflow.
bool operator<(Rational a, Rational b) { return (__int128)a.num * b.den < (__int128)b.num * a.den; }
bool operator==(Rational a, Rational b) { return (__int128)a.num * b.den == (__int128)b.num * a.den; }

// The whole text has to be one strtod number, with no trailing characters, and the nearest float's
// bit pattern is stored. strtod also accepts exponents and hex here, which Decimal refuses.
bool ParseFloatBits(const std::string& text, uint32_t* bits) {
  const char* start = text.c_str();
  char* end = nullptr;
  double d = std::strtod(start, &end);
  if (end == start || *end) return false;
  float f = float(d);
  std::memcpy(bits, &f, 4);
  return true;
}

namespace {

// Declared ahead so that the include statement in Parser can recurse into ParseFile.
std::string FileIdentity(const std::string& path);
void ParseFile(const std::string& fileName, const std::string& text, SongSource* song, std::vector<Diagnostic>* errors,
               const ReadSource& read, int depth);

// A recursive-descent parser over one file's tokens that writes straight into the shared
// SongSource. Each error is recorded and thrown as Failure. Statement catches it and Run then
// skips to the end of the statement, so one bad line gives one diagnostic and parsing goes on.
class Parser {
 public:
  Parser(int file, const std::string& fileName, std::vector<Token> tokens, SongSource* song, std::vector<Diagnostic>* errors,
         const ReadSource& read, int depth)
      : read_(read), depth_(depth), file_(file), fileName_(fileName), t_(std::move(tokens)), song_(song), errors_(errors) {}

  // nestedErrors_ takes out the diagnostics of included files, so an include line that succeeded
  // does not make this file skip the line after it.
  void Run() {
    while (Peek().kind != Tok::kEnd) {
      size_t before = errors_->size(), start = at_;
      nestedErrors_ = 0;
      Statement();
      if (errors_->size() - nestedErrors_ != before) SkipStatement();
      if (at_ == start && Peek().kind != Tok::kEnd) {
        // Never stall: a statement that consumed nothing is skipped.
        errors_->push_back({fileName_, Peek().line, Peek().col, "unexpected " + Describe(Peek())});
        SkipStatement();
        if (at_ == start) Next();
      }
    }
  }

 private:
  // Thrown after the diagnostic is already in errors_, so it carries nothing.
  struct Failure {};

  // Look-ahead past the end is clamped to the last token, so any distance stays in bounds as long
  // as the token list is not empty.
  const Token& Peek(int ahead = 0) const { return t_[std::min(at_ + ahead, t_.size() - 1)]; }
  // Stays on the last token instead of moving past it, so repeated calls at the end keep returning
  // it.
  const Token& Next() {
    const Token& t = t_[at_];
    if (at_ + 1 < t_.size()) ++at_;
    return t;
  }
  Loc LocOf(const Token& t) const { return {file_, t.line, t.col}; }

  // Records the message at the token and unwinds to the nearest catch: Statement, or a block loop
  // that recovers line by line.
  [[noreturn]] void Fail(const Token& at, const std::string& message) {
    errors_->push_back({fileName_, at.line, at.col, message});
    throw Failure{};
  }
  static std::string Describe(const Token& t) {
    if (t.kind == Tok::kNewline) return "the end of the line";
    if (t.kind == Tok::kEnd) return "the end of the file";
    return "'" + t.text + "'";
  }
  void Expect(const char* punct) {
    if (!Peek().Is(punct)) Fail(Peek(), std::string("expected '") + punct + "' but found " + Describe(Peek()));
    Next();
  }
  // A statement ends at a newline or ';', which is consumed, or just before '}' or the end of the
  // file, which are left for the enclosing block or for Run.
  void EndOfStatement() {
    if (Peek().kind == Tok::kNewline || Peek().Is(";")) {
      Next();
      return;
    }
    if (Peek().kind == Tok::kEnd || Peek().Is("}")) return;
    Fail(Peek(), "unexpected " + Describe(Peek()) + " at the end of the statement");
  }
  void SkipNewlines() {
    while (Peek().kind == Tok::kNewline || Peek().Is(";")) Next();
  }
  // After an error: skip to the end of the line, or past a whole block.
  void SkipStatement() {
    // Counts braces so that an error inside a block skips the whole block. A '}' that brings the
    // depth back to zero ends the skip when a newline follows it, and a '}' met at depth zero is
    // consumed and ends the skip.
    int depth = 0;
    while (Peek().kind != Tok::kEnd) {
      const Token& t = Next();
      if (t.Is("{")) ++depth;
      if (t.Is("}")) {
        if (depth == 0) return;
        if (--depth == 0 && (Peek().kind == Tok::kNewline)) return;
      }
      if (t.kind == Tok::kNewline && depth == 0) return;
    }
  }

  std::string Name(const char* what) {
    if (Peek().kind != Tok::kIdent) Fail(Peek(), std::string("expected ") + what + " but found " + Describe(Peek()));
    return Next().text;
  }
  // strtoll with base 0 takes decimal, 0x hex and octal with a leading zero. A leftover character
  // such as a decimal point is refused, and a literal too big for long long saturates and so fails
  // the range check.
  int64_t Integer(const char* what, int64_t lo, int64_t hi) {
    const Token& t = Peek();
    if (t.kind != Tok::kNumber) Fail(t, std::string("expected ") + what + " but found " + Describe(t));
    char* end = nullptr;
    long long v = std::strtoll(t.text.c_str(), &end, 0);
    if (*end) Fail(t, std::string(what) + " must be a whole number, not '" + t.text + "'");
    if (v < lo || v > hi)
      Fail(t, std::string(what) + " " + t.text + " is out of range; it is " + std::to_string(lo) + " to " + std::to_string(hi));
    Next();
    return v;
  }
  // A note is either a name such as 'F#3' or a number. Numbers go up to 255, past the 127 that
  // note names reach.
  int Note() {
    const Token& t = Peek();
    if (t.kind == Tok::kIdent) {
      auto n = ParseNoteName(t.text);
      if (!n) Fail(t, "'" + t.text + "' is not a note; notes are written C4 (60), F#3, Bb2 or as numbers 0 to 127");
      Next();
      return *n;
    }
    return int(Integer("a note", 0, 255));
  }

  // term ('+' term)*, term = NUMBER ['/' NUMBER]; an exact number of beats.
  Rational Beats(const char* what) {
    // Sums the terms as exact rationals, so '1 + 1/2' gives 3/2. A decimal term that is not whole
    // cannot take a denominator: '1.5/2' fails while '3/2' works. Only the total is checked for
    // being negative.
    Rational sum{0, 1};
    while (true) {
      const Token& t = Peek();
      if (t.kind != Tok::kNumber) Fail(t, std::string("expected ") + what + " but found " + Describe(t));
      Rational term = Decimal(t);
      Next();
      if (Peek().Is("/")) {
        Next();
        int64_t den = Integer("a denominator", 1, 1 << 20);
        if (term.den != 1) Fail(t, "write fractions as whole numbers, such as 3/2");
        term = Normalize({term.num, den});
      }
      sum = sum + term;
      if (!Peek().Is("+")) break;
      Next();
    }
    if (sum.num < 0) Fail(Peek(), std::string(what) + " cannot be negative");
    return sum;
  }
  // Builds an exact fraction from the digits, so '1.25' reads as 125/100 and normalizes to 5/4. A
  // '-' anywhere sets the sign. The digit cap near 2^40 keeps num * 10 and den * 10 far from
  // overflow.
  Rational Decimal(const Token& t) {
    const std::string& s = t.text;
    if (s.find_first_of("eExX") != std::string::npos) Fail(t, "'" + s + "' must be a plain decimal number here");
    int64_t num = 0, den = 1;
    bool negative = false, fraction = false;
    for (char c : s) {
      if (c == '-') negative = true;
      else if (c == '.') fraction = true;
      else {
        if (num > (int64_t(1) << 40) || den > (int64_t(1) << 40)) Fail(t, "'" + s + "' has too many digits");
        num = num * 10 + (c - '0');
        if (fraction) den *= 10;
      }
    }
    return Normalize({negative ? -num : num, den});
  }
  // 'B:b' gives bar B and beat b counted from 1. '3:1.5' is bar 3 with a zero-based beat offset of
  // 1/2. A plain number is an absolute beat count with no bar.
  TimeExpr Time() {
    TimeExpr e;
    e.loc = LocOf(Peek());
    Rational first = Beats("a time");
    if (Peek().Is(":")) {
      Next();
      if (first.den != 1 || first.num < 1) Fail(Peek(), "a bar number is a whole number from 1");
      e.hasBar = true;
      e.bar = first.num;
      Rational beat = Beats("a beat");
      if (beat.num < beat.den) Fail(Peek(), "beats within a bar count from 1");
      e.beat = beat + Rational{-1, 1};
    } else {
      e.beat = first;
    }
    return e;
  }

  // 'f32:N' gives raw float bits as an integer up to 0xFFFFFFFF. Anything else has to be a number
  // token, which is converted to the nearest float's bits.
  uint32_t FloatLiteral() {
    const Token& t = Peek();
    if (t.IsWord("f32") && Peek(1).Is(":")) {
      Next(), Next();
      return uint32_t(Integer("the bits of a float", 0, 0xFFFFFFFFll));
    }
    uint32_t bits;
    if (t.kind != Tok::kNumber || !ParseFloatBits(t.text, &bits)) Fail(t, "expected a number but found " + Describe(t));
    Next();
    return bits;
  }

  // The branch is picked from the next one or two tokens. 'Name(' is a node, 'f32:' is raw bits, a
  // bare identifier is a name, and a number followed by '/', '+' or a unit word is a unit value.
  // Another number is a mono constant, '(' starts a stereo pair and '@N' is a word index. The node
  // test has to come before the name test, and the unit test before the plain number test.
  RefExpr Ref() {
    RefExpr r;
    const Token& t = Peek();
    r.loc = LocOf(t);
    if (t.kind == Tok::kIdent && Peek(1).Is("(")) {
      r.kind = RefExpr::kNode;
      r.node = Node();
    } else if (t.IsWord("f32") && Peek(1).Is(":")) {
      r.kind = RefExpr::kMono;
      r.left = r.right = FloatLiteral();
    } else if (t.kind == Tok::kIdent) {
      r.kind = RefExpr::kName;
      r.name = Next().text;
    } else if (t.kind == Tok::kNumber && (Peek(1).Is("/") || Peek(1).Is("+") || IsUnitWord(Peek(1)))) {
      r = UnitValue();
    } else if (t.kind == Tok::kNumber) {
      r.kind = RefExpr::kMono;
      r.left = r.right = FloatLiteral();
    } else if (t.Is("(")) {
      Next();
      r.kind = RefExpr::kStereo;
      r.left = FloatLiteral();
      Expect(",");
      r.right = FloatLiteral();
      Expect(")");
    } else if (t.Is("@")) {
      Next();
      r.kind = RefExpr::kWord;
      r.word = uint32_t(Integer("a word index", 0, 65535));
    } else {
      Fail(t, "expected a node, a name or a number but found " + Describe(t));
    }
    return r;
  }

  // Matches case-sensitively against the unit words UnitValue handles. 'dotted' and 'triplet' are
  // not here because they only ever follow a fraction.
  static bool IsUnitWord(const Token& t) {
    static const char* const kUnits[] = {"Hz", "kHz", "ms", "s", "dB", "st", "semitones", "cents", "beat", "beats", "bar", "bars"};
    if (t.kind != Tok::kIdent) return false;
    for (const char* u : kUnits)
      if (t.text == u) return true;
    return false;
  }

  // NUMBER UNIT ("440 Hz", "300 ms", "-6 dB", "7 st", "1.5 beats"), or a note
  // value ("1/16", "1/8 dotted", "1/4 triplet"; 1/4 is one beat) or a length
  // "3/2 beats". The input it goes to gives it its number.
  RefExpr UnitValue() {
    // A fraction or sum is a note value unless 'beats' or 'bars' follows. '1/8 dotted' is 1/8 * 4
    // * 3/2 = 3/4 beat, '1/4 triplet' is 2/3 beat, and '3/2 bars' in meter 4 is 6 beats. Bars use
    // the meter parsed so far, so a later 'meter' statement does not rescale them.
    RefExpr r;
    r.kind = RefExpr::kUnit;
    r.loc = LocOf(Peek());
    size_t start = at_;
    if (Peek(1).Is("/") || Peek(1).Is("+")) {
      Rational q = Beats("a note value");
      if (Peek().IsWord("beats") || Peek().IsWord("beat")) {
        Next();
        r.beats = q;
      } else if (Peek().IsWord("bars") || Peek().IsWord("bar")) {
        Next();
        r.beats = q * Rational{song_->meter, 1};
      } else {
        r.beats = q * Rational{4, 1};  // a whole note is four beats
        if (Peek().IsWord("dotted")) Next(), r.beats = r.beats * Rational{3, 2};
        else if (Peek().IsWord("triplet")) Next(), r.beats = r.beats * Rational{2, 3};
      }
      r.unit = "beats";
      r.amount = double(r.beats.num) / double(r.beats.den);
    } else {
      // Otherwise exactly one number and one unit word are read. 'kHz' becomes 'Hz' times 1000 and
      // 'semitones' becomes 'st', so each unit has one spelling downstream. Beat and bar units are
      // worked out again exactly with Decimal instead of strtod.
      const Token& number = Next();
      const std::string unit = Next().text;
      char* end = nullptr;
      r.amount = std::strtod(number.text.c_str(), &end);
      if (*end) Fail(number, "'" + number.text + "' is not a number");
      r.unit = unit;
      if (unit == "kHz") r.unit = "Hz", r.amount *= 1000;
      if (unit == "semitones") r.unit = "st";
      if (unit == "beat" || unit == "beats" || unit == "bar" || unit == "bars") {
        r.beats = Decimal(number);
        if (unit == "bar" || unit == "bars") r.beats = r.beats * Rational{song_->meter, 1};
        r.unit = "beats";
        r.amount = double(r.beats.num) / double(r.beats.den);
      }
    }
    // Rebuilds the value's source text from its tokens, with spaces between words but none around
    // '/' or '+', so '1/8 dotted' and '440 Hz' come out as written.
    for (size_t i = start; i < at_; ++i) {
      bool tight = t_[i].Is("/") || t_[i].Is("+") || (i > start && (t_[i - 1].Is("/") || t_[i - 1].Is("+")));
      r.text += (i == start || tight ? "" : " ") + t_[i].text;
    }
    return r;
  }

  // Parses 'Type(inputs) modifiers'. An input may be named with 'key:', where the key is an
  // identifier or a number, except that 'f32:' starts a float literal. A trailing comma before ')'
  // is accepted.
  std::shared_ptr<NodeExpr> Node() {
    auto n = std::make_shared<NodeExpr>();
    n->loc = LocOf(Peek());
    n->type = Next().text;
    Expect("(");
    while (!Peek().Is(")")) {
      Arg a;
      a.loc = LocOf(Peek());
      if ((Peek().kind == Tok::kIdent || Peek().kind == Tok::kNumber) && Peek(1).Is(":") &&
          !Peek().IsWord("f32")) {
        a.key = Next().text;
        Next();
      }
      a.value = Ref();
      n->args.push_back(std::move(a));
      if (Peek().Is(",")) {
        Next();
        continue;
      }
      if (!Peek().Is(")")) Fail(Peek(), "expected ',' or ')' after an input but found " + Describe(Peek()));
    }
    Next();
    // Modifiers are read right after ')'. The word 'mark' sets the node's flag instead of becoming
    // a modifier.
    n->mods = Modifiers(&n->mark);
    return n;
  }

  // Modifier words after a node; `limit` stops after that many words.
  std::vector<Modifier> Modifiers(bool* mark, int limit = 1 << 30) {
    // Stops at the first token that is not an identifier, or at a stop word of the enclosing
    // statement. This keeps 'gain' in 'channel 0 signal X gain Y' from becoming a modifier of X.
    std::vector<Modifier> mods;
    for (int count = 0; count < limit && Peek().kind == Tok::kIdent; ++count) {
      if (std::find(stopWords_.begin(), stopWords_.end(), Peek().text) != stopWords_.end()) break;
      const Token& w = Next();
      if (mark && w.text == "mark") {
        *mark = true;
        continue;
      }
      Modifier m;
      m.word = w.text;
      m.line = w.line, m.col = w.col;
      // 'params 1 2 3' becomes one modifier per number, all with the same word and position, and
      // EncodeModifiers collects them in order. A bare 'params' stays a single modifier with no
      // value, so the encoder can report it.
      if (m.word == "params") {
        bool any = false;
        while (Peek().kind == Tok::kNumber) {
          m.hasValue = true;
          m.value = Integer("a parameter word", 0, 0xFFFF);
          mods.push_back(m);
          any = true;
        }
        if (!any) mods.push_back(m);
        continue;
      }
      // A value is a number from -2^31 to 2^32. For 'keys' it may also be a note name, so 'keys
      // C2..C4' gives 36..60.
      auto value = [&](int64_t* out) {
        if (Peek().kind == Tok::kNumber) {
          *out = Integer("a value", -(int64_t(1) << 31), (int64_t(1) << 32));
          return true;
        }
        if (m.word == "keys" && Peek().kind == Tok::kIdent)
          if (auto n = ParseNoteName(Peek().text)) {
            Next();
            *out = *n;
            return true;
          }
        return false;
      };
      if (value(&m.value)) {
        m.hasValue = true;
        if (Peek().Is("..")) {
          Next();
          m.isRange = true;
          if (!value(&m.value2)) Fail(Peek(), "expected the end of the range but found " + Describe(Peek()));
        }
      }
      mods.push_back(m);
    }
    return mods;
  }

  // Reads 'name [@N] = value'. '@N' pins the definition to word index N, and the statement has to
  // end right after the value.
  void Definition(bool perVoice, std::vector<struct Definition>* into) {
    struct Definition d;
    d.loc = LocOf(Peek());
    d.perVoice = perVoice;
    d.name = Name("a name");
    if (Peek().Is("@")) {
      Next();
      d.hasPosition = true;
      d.position = uint32_t(Integer("a word index", 0, 65535));
    }
    Expect("=");
    d.value = Ref();
    into->push_back(std::move(d));
    EndOfStatement();
  }

  // Clears stop words that a failed statement may have left set, and catches Failure so that Run
  // can decide whether to skip.
  void Statement() {
    stopWords_.clear();
    try {
      SkipNewlines();
      const Token& t = Peek();
      if (t.kind == Tok::kEnd) return;
      if (t.Is("}")) Fail(t, "'}' without a matching '{'");
      StatementBody();
    } catch (Failure&) {
    }
  }

  // 'output' followed by '@' falls through to the definition test, so a positioned definition
  // named output still parses.
  void StatementBody() {
    const Token& t = Peek();
    if (t.kind != Tok::kIdent) Fail(t, "expected a statement but found " + Describe(t));
    const std::string word = t.text;
    if (word == "output" && !Peek(1).Is("@")) {
      Next();
      if (Peek().Is("=")) Next();
      song_->hasOutput = true;
      song_->output = Ref();
      return EndOfStatement();
    }
    // A definition is 'name = ...' or 'name @ N = ...'. It is recognized before the keywords, so
    // any statement word other than 'output' that is followed by '=' makes a definition.
    bool isDefinition = Peek(1).Is("=") || (Peek(1).Is("@") && Peek(3).Is("="));
    if (isDefinition) return Definition(false, &song_->definitions);
    // 'voice NAME' starts a per-voice definition. 'voice' followed by anything else ends as an
    // unknown statement.
    if (word == "voice" && Peek(1).kind == Tok::kIdent) {
      Next();
      return Definition(true, &song_->definitions);
    }
    if (word == "tempo") {
      Next();
      song_->hasTempo = true;
      song_->tempoLoc = LocOf(Peek());
      song_->tempoBits = FloatLiteral();
      return EndOfStatement();
    }
    if (word == "ticksize") {
      Next();
      song_->ticksize = uint32_t(Integer("the tick size", 1, 0xFFFFFFFFll));
      return EndOfStatement();
    }
    if (word == "meter") {
      Next();
      song_->meter = int(Integer("the beats per bar", 1, 64));
      return EndOfStatement();
    }
    if (word == "length") {
      Next();
      song_->hasLength = true;
      song_->lengthLoc = LocOf(Peek());
      song_->length = Beats("the song's length");
      // The length is kept with its unit word, to be turned into time elsewhere. The error below
      // points at the unit word just consumed.
      song_->lengthUnit = Name("a unit (frames, ticks, beats or bars)");
      if (song_->lengthUnit != "frames" && song_->lengthUnit != "ticks" && song_->lengthUnit != "beats" &&
          song_->lengthUnit != "bars")
        Fail(t_[at_ - 1], "unknown unit '" + song_->lengthUnit + "'; use frames, ticks, beats or bars");
      return EndOfStatement();
    }
    if (word == "layout") {
      Next();
      song_->layoutLoc = LocOf(t);
      if (!Peek().IsWord("explicit")) Fail(Peek(), "expected 'layout explicit nodewords N'");
      Next();
      if (!Peek().IsWord("nodewords")) Fail(Peek(), "expected 'nodewords N' after 'layout explicit'");
      Next();
      song_->explicitLayout = true;
      song_->nodeWords = uint32_t(Integer("the number of node words", 0, 65536));
      return EndOfStatement();
    }
    // A block of float literals, stored one per entry in the order given. Only newlines and ';'
    // are skipped between entries, so several may share a line.
    if (word == "constants") {
      Next();
      bool stereo = Peek().IsWord("stereo");
      if (!stereo && !Peek().IsWord("mono")) Fail(Peek(), "expected 'constants mono { ... }' or 'constants stereo { ... }'");
      Next();
      Expect("{");
      while (true) {
        SkipNewlines();
        if (Peek().Is("}")) break;
        ConstantEntry c;
        c.loc = LocOf(Peek());
        c.stereo = stereo;
        if (stereo) {
          Expect("(");
          c.left = FloatLiteral();
          Expect(",");
          c.right = FloatLiteral();
          Expect(")");
        } else {
          c.left = c.right = FloatLiteral();
        }
        song_->constants.push_back(c);
      }
      Next();
      return EndOfStatement();
    }
    // 'words @N [:] W...' stores raw 16-bit words starting at index N; the ':' is optional.
    if (word == "words") {
      Next();
      RawWords r;
      r.loc = LocOf(t);
      Expect("@");
      r.at = uint32_t(Integer("a word index", 0, 65535));
      if (Peek().Is(":")) Next();
      while (Peek().kind == Tok::kNumber) r.words.push_back(uint16_t(Integer("a word", 0, 0xFFFF)));
      song_->rawWords.push_back(std::move(r));
      return EndOfStatement();
    }
    if (word == "channel") {
      Next();
      Channel c;
      c.loc = LocOf(t);
      c.channel = int(Integer("a channel", 0, 15));
      // A node's modifiers end where the next channel setting begins.
      stopWords_ = {"signal", "gain", "unused"};
      while (Peek().kind == Tok::kIdent) {
        const Token& k = Next();
        if (k.text == "signal") c.signal = Ref();
        else if (k.text == "gain") c.gain = Ref();
        else if (k.text == "unused") c.rootRefs = int(Integer("a number of references", 1, 16));
        else Fail(k, "unknown channel setting '" + k.text + "'; use signal, gain or unused");
      }
      stopWords_.clear();
      song_->channels.push_back(std::move(c));
      return EndOfStatement();
    }
    if (word == "include") return IncludeStatement();
    if (word == "key") return KeyStatement();
    if (word == "chords") return ChordsStatement();
    if (word == "instrument") return InstrumentStatement();
    if (word == "pattern" || word == "score") return PatternStatement(word == "score");
    if (word == "track") return TrackStatement();
    Fail(t, "unknown statement '" + word + "'");
  }

  // include "FILE": the file's statements, here.
  void IncludeStatement() {
    // Relative paths resolve against the including file's directory. The depth limit is checked
    // first. After that, a file already read anywhere in this song, keyed by its absolute
    // normalized path, is skipped without a message, which also ends include cycles.
    const Token& k = Next();
    if (Peek().kind != Tok::kString) Fail(Peek(), "expected a file name in double quotes after 'include'");
    const Token& name = Next();
    if (name.text.empty()) Fail(name, "the file name is empty");
    if (!(Peek().kind == Tok::kNewline || Peek().kind == Tok::kEnd || Peek().Is(";")))
      Fail(Peek(), "unexpected " + Describe(Peek()) + " after the file name");
    namespace fs = std::filesystem;
    fs::path path = fs::path(name.text);
    if (path.is_relative()) path = fs::path(fileName_).parent_path() / path;
    std::string shown = path.lexically_normal().string();
    if (depth_ >= kMaxIncludeDepth) Fail(k, "includes nest more than " + std::to_string(kMaxIncludeDepth) + " deep");
    if (!song_->readFiles.insert(FileIdentity(shown)).second) return EndOfStatement();
    std::string text, reason;
    if (!read_(shown, &text, &reason)) Fail(name, "cannot include '" + shown + "': " + reason);
    EndOfStatement();
    // The included file's errors are its own: this statement is complete.
    size_t before = errors_->size();
    ParseFile(shown, text, song_, errors_, read_, depth_ + 1);
    // Counts the nested file's diagnostics so that Run does not treat them as a failure of this
    // include line.
    nestedErrors_ += errors_->size() - before;
  }

  // key TONIC SCALE, "key D minor", "key A harmonic minor".
  void KeyStatement() {
    // A song has one key, across included files too, since the flag lives in the shared
    // SongSource. 'harmonic minor' and 'melodic minor' are two tokens joined into one scale word
    // for ScaleNotes, while the shown name keeps the space.
    const Token& k = Next();
    if (song_->key.declared)
      Fail(k, "the key is declared twice (first at line " + std::to_string(song_->key.loc.line) + ")");
    const Token& tonicToken = Peek();
    std::string tonicText = Name("the key's tonic (a note name such as D, F# or Bb)");
    auto tonic = ParsePitchClass(tonicText);
    if (!tonic) Fail(tonicToken, "'" + tonicText + "' is not a note name; write the tonic as C, F#, Bb ...");
    const Token& scaleToken = Peek();
    std::string scale = Name("a scale (major, minor, harmonic minor, melodic minor, dorian, ...)");
    std::string shown = scale;
    if ((scale == "harmonic" || scale == "melodic") && Peek().IsWord("minor")) {
      Next();
      shown += " minor";
      scale += "minor";
    }
    auto notes = ScaleNotes(*tonic, scale);
    if (!notes)
      Fail(scaleToken, "unknown scale '" + shown +
                           "'; use major, minor, harmonic minor, melodic minor, dorian, phrygian, lydian, mixolydian or "
                           "locrian");
    song_->key.declared = true;
    song_->key.loc = LocOf(k);
    song_->key.name = tonicText + " " + shown;
    song_->key.notes = *notes;
    EndOfStatement();
  }

  // chords { TIME CHORD... [every LEN] [x N] }
  void ChordsStatement() {
    // Each chord line gets its own catch, so a bad line skips only itself and the block goes on.
    // An unclosed block fails the whole statement.
    Next();
    Expect("{");
    while (true) {
      SkipNewlines();
      if (Peek().Is("}")) break;
      if (Peek().kind == Tok::kEnd) Fail(Peek(), "the chords' '{' is never closed");
      size_t before = errors_->size();
      try {
        ChordLineStatement();
      } catch (Failure&) {
      }
      if (errors_->size() != before) SkipStatement();
    }
    Next();
    EndOfStatement();
  }

  // Chord symbols follow the time until 'every' or 'x'. 'none' is a rest and skips chord lookup.
  // 'C/E' reads the bass note after '/' and keeps it in the chord's name.
  void ChordLineStatement() {
    ChordLine line;
    line.loc = LocOf(Peek());
    line.time = Time();
    while (Peek().kind == Tok::kIdent && !Peek().IsWord("every") && !Peek().IsWord("x")) {
      const Token& t = Next();
      ChordSymbol chord;
      chord.loc = LocOf(t);
      chord.name = t.text;
      if (t.text != "none") {
        int bass = -1;
        if (Peek().Is("/")) {
          Next();
          const Token& b = Peek();
          auto pc = b.kind == Tok::kIdent ? ParsePitchClass(b.text) : std::nullopt;
          if (!pc) Fail(b, "expected the bass note after '/' (as in C/E) but found " + Describe(b));
          Next();
          bass = *pc;
          chord.name += "/" + b.text;
        }
        auto notes = ChordNotes(t.text, bass);
        if (!notes)
          Fail(t, "'" + t.text + "' is not a chord; write a root (C, F#, Bb) and a quality: nothing for major, or " +
                      KnownChordQualities() + "; 'none' for no chord");
        chord.notes = *notes;
      }
      line.chords.push_back(chord);
    }
    if (line.chords.empty()) Fail(Peek(), "expected a chord (Dm, Bb, C7, none ...) but found " + Describe(Peek()));
    while (Peek().kind == Tok::kIdent) {
      const Token& o = Next();
      if (o.text == "every") {
        line.hasEvery = true;
        line.every = LengthInBeats();
        if (line.every.num == 0) Fail(o, "'every' needs a length above 0");
      } else if (o.text == "x") {
        line.times = int(Integer("a repeat count", 1, 100000));
      } else {
        Fail(o, "unknown chords setting '" + o.text + "'; use every L [bars|beats] and x N");
      }
    }
    // Several chords, or a repeat count, need 'every' to space them. The error points at the
    // second chord when there is one, and it is pushed directly because its position is a stored
    // Loc rather than a token.
    if ((line.chords.size() > 1 || line.times > 1) && !line.hasEvery) {
      const Loc& at = line.chords.size() > 1 ? line.chords[1].loc : line.loc;
      errors_->push_back({fileName_, at.line, at.col,
                          std::string(line.chords.size() > 1 ? "several chords on one line need" : "a repeated chord needs") +
                              " 'every L' (how long each lasts)"});
      throw Failure{};
    }
    song_->chords.push_back(std::move(line));
    EndOfStatement();
  }

  // Settings come as keyword and value in any order. 'keys', 'voices' and 'params' step back one
  // token and are read by Modifiers limited to one word, with the stop list swapped out so that
  // the word itself does not stop it.
  void InstrumentStatement() {
    Next();
    Instrument ins;
    ins.loc = LocOf(t_[at_ - 1]);
    ins.name = Name("the instrument's name");
    // While the settings are read, these words end any node's modifiers, so a node given to 'root'
    // or 'pitch' leaves the next setting word for this loop.
    stopWords_ = {"channel", "keys", "voices", "glide", "pitch", "extra", "root"};
    while (Peek().kind == Tok::kIdent) {
      const Token& k = Next();
      if (k.text == "channel") ins.channel = int(Integer("a channel", 0, 15));
      else if (k.text == "root") ins.root = Ref();
      else if (k.text == "pitch") ins.pitch = Ref();
      else if (k.text == "glide") ins.glide = Ref();
      else if (k.text == "extra") ins.extra = Ref();
      else if (k.text == "keys" || k.text == "voices" || k.text == "params") {
        --at_;
        std::vector<std::string> stops;
        stops.swap(stopWords_);
        auto mods = Modifiers(nullptr, 1);
        stops.swap(stopWords_);
        for (auto& m : mods) ins.mods.push_back(m);
      } else {
        Fail(k, "unknown instrument setting '" + k.text + "'; use channel, keys, voices, glide, pitch, extra or root");
      }
    }
    stopWords_.clear();
    if (ins.channel < 0) Fail(Peek(), "an instrument needs 'channel C'");
    // Every body line has to be 'name = ...' and becomes a per-voice definition of this
    // instrument. Bad lines are skipped one at a time.
    if (Peek().Is("{")) {
      Next();
      while (true) {
        SkipNewlines();
        if (Peek().Is("}")) break;
        if (Peek().kind == Tok::kEnd) Fail(Peek(), "the instrument's '{' is never closed");
        size_t before = errors_->size();
        try {
          if (Peek().kind != Tok::kIdent || !(Peek(1).Is("="))) Fail(Peek(), "expected 'name = Node(...)' inside an instrument");
          Definition(true, &ins.body);
        } catch (Failure&) {
        }
        if (errors_->size() != before) SkipStatement();
      }
      Next();
    }
    // An instrument needs a voice, from a body or from 'root'; an empty '{ }' with no root fails
    // here.
    if (ins.root.kind == RefExpr::kNone && ins.body.empty())
      Fail(Peek(), "an instrument needs a voice: a '{ ... }' block or 'root NAME'");
    song_->instruments.push_back(std::move(ins));
    EndOfStatement();
  }

  // 'score' is a pattern with no name, stored in scores rather than patterns. Settings before '{'
  // may come in any order, and each line of the block is parsed by Line with its own recovery.
  void PatternStatement(bool score) {
    Next();
    Pattern p;
    p.loc = LocOf(t_[at_ - 1]);
    if (!score) p.name = Name("the pattern's name");
    while (Peek().kind == Tok::kIdent) {
      const Token& k = Next();
      if (k.text == "channel" || k.text == "ch") p.channel = int(Integer("a channel", 0, 15));
      else if (k.text == "vel") p.velocity = int(Integer("a velocity", 1, 255));
      else if (k.text == "length") {
        p.hasLength = true;
        p.length = LengthInBeats();
      } else {
        Fail(k, "unknown pattern setting '" + k.text + "'; use channel, length or vel");
      }
    }
    Expect("{");
    while (true) {
      SkipNewlines();
      if (Peek().Is("}")) break;
      if (Peek().kind == Tok::kEnd) Fail(Peek(), "the pattern's '{' is never closed");
      size_t before = errors_->size();
      try {
        p.lines.push_back(Line());
      } catch (Failure&) {
      }
      if (errors_->size() != before) SkipStatement();
    }
    Next();
    (score ? song_->scores : song_->patterns).push_back(std::move(p));
    EndOfStatement();
  }

  // "2 bars", "6 beats" or "6"; bars count as meter beats (kept as negative
  // denominators would be confusing, so scaled here).
  Rational LengthInBeats() {
    // '2 bars' in meter 3 gives 6 beats. The unit word is optional, and a bare number counts
    // beats.
    Rational r = Beats("a length");
    if (Peek().IsWord("bars") || Peek().IsWord("bar")) {
      Next();
      return r * Rational{song_->meter, 1};
    }
    if (Peek().IsWord("beats") || Peek().IsWord("beat")) Next();
    return r;
  }

  // The time comes first, then an optional 'ch N', then the line's kind, read from its first word:
  // play, off, on, ctl or hit. Anything else is a note line whose notes are joined by '+' before
  // the length and an optional velocity, so 'C4 + E4 + G4 1' is a one-beat chord.
  PatternLine Line() {
    PatternLine l;
    l.loc = LocOf(Peek());
    l.time = Time();
    // 'ch' is taken as a channel prefix only when a number follows it.
    if (Peek().IsWord("ch") && Peek(1).kind == Tok::kNumber) {
      Next();
      l.channel = int(Integer("a channel", 0, 15));
    }
    const Token& k = Peek();
    if (k.IsWord("play")) {
      Next();
      l.kind = PatternLine::kPlay;
      l.pattern = Name("a pattern name");
      while (Peek().kind == Tok::kIdent) {
        const Token& o = Next();
        if (o.text == "ch") l.channel = int(Integer("a channel", 0, 15));
        else if (o.text == "x") l.times = int(Integer("a repeat count", 1, 100000));
        else if (o.text == "every") {
          l.hasEvery = true;
          l.every = LengthInBeats();
        } else if (o.text == "transpose") l.transpose = int(Integer("a transposition", -127, 127));
        else Fail(o, "unknown play setting '" + o.text + "'; use ch, x, every or transpose");
      }
    } else if (k.IsWord("off")) {
      Next();
      l.kind = PatternLine::kOff;
      l.notes.push_back(Note());
    } else if (k.IsWord("on")) {
      Next();
      l.kind = PatternLine::kOn;
      l.notes.push_back(Note());
      if (Peek().kind == Tok::kNumber) l.velocity = int(Integer("a velocity", 1, 255));
    } else if (k.IsWord("ctl")) {
      Next();
      l.kind = PatternLine::kCtl;
      l.controller = int(Integer("a controller", 0, 127));
      l.value = int(Integer("a controller value", -128, 255));
      // 'ctl 7 0 -> 127 4 step 1/4' ramps controller 7 from 0 to 127 over four beats in
      // quarter-beat steps. A zero step is refused.
      if (Peek().Is("->")) {
        Next();
        l.ramp = true;
        l.value2 = int(Integer("a controller value", -128, 255));
        l.length = Beats("the ramp's length in beats");
        if (Peek().IsWord("step")) {
          Next();
          l.step = Beats("the ramp's step in beats");
          if (l.step.num == 0) Fail(Peek(), "a ramp's step must be more than 0");
        }
      }
    } else if (k.IsWord("hit")) {
      Next();
      l.kind = PatternLine::kHit;
      l.controller = int(Integer("a trigger controller", 112, 127));
      l.value = int(Integer("a velocity", 1, 255));
      if (Peek().kind == Tok::kNumber) {
        l.hasLength = true;
        l.length = Beats("the hit's length in beats");
      }
    } else {
      l.kind = PatternLine::kNote;
      l.notes.push_back(Note());
      while (Peek().Is("+")) {
        Next();
        l.notes.push_back(Note());
      }
      l.length = Beats("the note's length in beats");
      if (Peek().kind == Tok::kNumber) l.velocity = int(Integer("a velocity", 1, 255));
    }
    EndOfStatement();
    return l;
  }

  // The kind sets the event layout: 'noteoff' is 0, 'noteon' is 1, 'controller N' is 3, and 'kind
  // K' gives any of 0 to 15. Each event is 'tick : value', with ': velocity' added only when the
  // kind is 1.
  void TrackStatement() {
    Next();
    RawTrack tr;
    tr.loc = LocOf(t_[at_ - 1]);
    const Token& k = Peek();
    if (k.IsWord("noteoff")) Next(), tr.kind = 0;
    else if (k.IsWord("noteon")) Next(), tr.kind = 1;
    else if (k.IsWord("controller")) {
      Next();
      tr.kind = 3;
      tr.controller = uint32_t(Integer("a controller", 0, 255));
    } else if (k.IsWord("kind")) {
      Next();
      tr.kind = uint32_t(Integer("a track kind", 0, 15));
    } else {
      Fail(k, "expected the track's kind: noteoff, noteon, controller N or kind K");
    }
    while (Peek().kind == Tok::kIdent) {
      const Token& o = Next();
      if (o.text == "ch") tr.channel = uint32_t(Integer("a channel", 0, 15));
      else if (o.text == "ctl") tr.controller = uint32_t(Integer("a controller", 0, 255));
      else Fail(o, "unknown track setting '" + o.text + "'; use ch or ctl");
    }
    Expect("{");
    while (true) {
      SkipNewlines();
      if (Peek().Is("}")) break;
      RawEvent e;
      e.loc = LocOf(Peek());
      e.tick = uint32_t(Integer("a tick", 0, 0xFFFFFF));
      Expect(":");
      e.value = Note();
      if (tr.kind == 1) {
        Expect(":");
        e.velocity = int(Integer("a velocity", 0, 255));
      }
      tr.events.push_back(e);
    }
    Next();
    song_->tracks.push_back(std::move(tr));
    EndOfStatement();
  }

  // Includes nested deeper than this fail at the include statement, before the file is read.
  static constexpr int kMaxIncludeDepth = 64;

  std::vector<std::string> stopWords_;  // words that end a node's modifiers here
  const ReadSource& read_;
  int depth_;
  // Diagnostics added by included files during the current statement; Run subtracts them before
  // deciding to skip.
  size_t nestedErrors_ = 0;
  int file_;
  std::string fileName_;
  std::vector<Token> t_;
  // Index of the current token; Next never moves it past the last token.
  size_t at_ = 0;
  SongSource* song_;
  std::vector<Diagnostic>* errors_;
};

// An absolute, lexically normalized path, used as the key in readFiles. Errors from absolute are
// ignored, and symbolic links are not resolved, so two links to one file count as two files.
std::string FileIdentity(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// Adds the file name to song->files so that locations can refer to it by index. Lexer errors are
// copied first, and then every token is parsed even when lexing reported errors.
void ParseFile(const std::string& fileName, const std::string& text, SongSource* song, std::vector<Diagnostic>* errors,
               const ReadSource& read, int depth) {
  int file = int(song->files.size());
  song->files.push_back(fileName);
  std::vector<LexError> lexErrors;
  std::vector<Token> tokens = Lex(text, &lexErrors);
  for (const LexError& e : lexErrors) errors->push_back({fileName, e.line, e.col, e.message});
  Parser(file, fileName, std::move(tokens), song, errors, read, depth).Run();
}

}  // namespace

// Marks the top file as read before parsing it, so an include that leads back to it is skipped,
// and starts at include depth zero.
void ParseSource(const std::string& fileName, const std::string& text, SongSource* song,
                 std::vector<Diagnostic>* errors, const ReadSource& read) {
  if (!song->readFiles.insert(FileIdentity(fileName)).second) return;
  ParseFile(fileName, text, song, errors, read, 0);
}

}  // namespace corvanelle::songtool
