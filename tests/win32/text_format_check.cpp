// text_format_check.exe: the Windows player's formatted text
// (shell/win32/text_format.cpp), run under Wine by scripts/test.d/windows.sh:
// the conversions the player's messages use, C99's length modifiers, and
// snprintf's cut and result. Prints one line per check and exits non-zero
// if any failed.

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int gPassed = 0, gFailed = 0;

void Check(const char* what, const char* got, const char* expected, int result, int expectedResult) {
  bool ok = std::strcmp(got, expected) == 0 && result == expectedResult;
  (ok ? gPassed : gFailed) += 1;
  // Printed with fputs: the output must not depend on what is checked.
  std::fputs(ok ? "ok - " : "FAIL - ", stdout);
  std::fputs(what, stdout);
  if (!ok) {
    std::fputs(": got \"", stdout);
    std::fputs(got, stdout);
    std::fputs("\", expected \"", stdout);
    std::fputs(expected, stdout);
    std::fputs("\"", stdout);
  }
  std::fputs("\n", stdout);
}

}  // namespace

int main() {
  char text[64];
  struct Formatted {
    const char* what;
    const char* expected;
    int (*format)(char*, size_t);
  };
  const Formatted formats[] = {
      {"%zu", "79599932 bytes", [](char* t, size_t n) { return std::snprintf(t, n, "%zu bytes", size_t(79599932)); }},
      {"%zu of a value above 32 bits", "1099511627776",
       [](char* t, size_t n) { return std::snprintf(t, n, "%zu", size_t(1) << 40); }},
      {"%llu", "18446744073709551615", [](char* t, size_t n) { return std::snprintf(t, n, "%llu", 18446744073709551615ull); }},
      {"%u, %d and %s", "word 65535: Sum, -3",
       [](char* t, size_t n) { return std::snprintf(t, n, "word %u: %s, %d", 65535u, "Sum", -3); }},
      {"%04X and %08X", "0x00AB 0xFFFFFFFF",
       [](char* t, size_t n) { return std::snprintf(t, n, "0x%04X 0x%08X", 0xABu, 0xFFFFFFFFu); }},
      {"%g", "100 -0.5", [](char* t, size_t n) { return std::snprintf(t, n, "%g %g", 100.0, -0.5); }},
      {"%% and widths", "100% ab  |    42",
       [](char* t, size_t n) { return std::snprintf(t, n, "100%% %-4s| %5zu", "ab", size_t(42)); }},
      {"%% before z", "%zu", [](char* t, size_t n) { return std::snprintf(t, n, "%%zu"); }},
  };
  for (const Formatted& f : formats) {
    std::memset(text, 'x', sizeof text);
    int result = f.format(text, sizeof text);
    Check(f.what, text, f.expected, result, int(std::strlen(f.expected)));
  }

  // A cut text ends in a zero; the result is the whole text's length.
  std::memset(text, 'x', sizeof text);
  int result = std::snprintf(text, 8, "%s and %zu", "0123456789", size_t(7));
  Check("a text cut to the buffer", text, "0123456", result, 16);
  Check("a text exactly one too long", text, "0123456", std::snprintf(text, 8, "01234567"), 8);
  // No room at all: nothing is written, the length is still given.
  text[0] = 'x';
  text[1] = 0;
  Check("no room", text, "x", std::snprintf(text, 0, "%d", 12345), 5);

  // fprintf goes through the same formatting.
  char path[] = "text_format_check.tmp";
  std::FILE* f = std::fopen(path, "w+b");
  int written = f ? std::fprintf(f, "corvanelle: a block of %zu bytes\n", size_t(1) << 33) : -1;
  char back[64] = {};
  if (f) {
    std::rewind(f);
    size_t n = std::fread(back, 1, sizeof back - 1, f);
    back[n] = 0;
    std::fclose(f);
    std::remove(path);
  }
  Check("fprintf", back, "corvanelle: a block of 8589934592 bytes\n", written, 40);

  std::printf("text format: %d passed, %d failed\n", gPassed, gFailed);
  return gFailed ? 1 : 0;
}
