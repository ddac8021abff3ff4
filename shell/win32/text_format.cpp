// Formatted text for the Windows player through the system's C library
// (msvcrt.dll) instead of MinGW's own printf, whose floating-point
// conversion alone is some 20 KB of the program. The player formats only
// short messages: the song loader's reasons and the engine's last words on
// standard error.
//
// msvcrt.dll knows neither C99's size_t and long long length modifiers nor
// its snprintf's result; both are supplied here.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// `format` with the length modifiers z, j, t and ll spelled the way msvcrt.dll
// spells a 64-bit argument (I64). False if it does not fit `out`.
bool SystemFormat(const char* format, char* out, size_t room) {
  size_t n = 0;
  auto put = [&](const char* text, size_t count) {
    if (n + count >= room) return false;
    std::memcpy(out + n, text, count);
    n += count;
    return true;
  };
  for (const char* p = format; *p;) {
    if (*p != '%') {
      if (!put(p++, 1)) return false;
      continue;
    }
    const char* directive = p++;
    while (*p && std::strchr("-+ #0123456789.*", *p)) ++p;  // flags, width, precision
    if (!put(directive, size_t(p - directive))) return false;
    if (*p == 'z' || *p == 'j' || *p == 't') {
      if (!put("I64", 3)) return false;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      if (!put("I64", 3)) return false;
      p += 2;
    }
    if (*p && !put(p++, 1)) return false;  // the conversion itself (or a second %)
  }
  out[n] = 0;
  return true;
}

}  // namespace

// What snprintf does: at most `count` - 1 characters and a terminating zero;
// the result is the length of the whole text.
extern "C" int __cdecl __mingw_vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  char own[1024];
  if (!SystemFormat(format, own, sizeof own)) {
    if (count) buffer[0] = 0;
    return -1;
  }
  va_list measure;
  va_copy(measure, args);
  int length = _vscprintf(own, measure);
  va_end(measure);
  if (count) {
    _vsnprintf(buffer, count, own, args);
    buffer[count - 1] = 0;  // msvcrt.dll leaves a cut text unterminated
    if (length >= 0 && size_t(length) < count) buffer[length] = 0;
  }
  return length;
}

// What vfprintf does, for texts of up to a kilobyte (longer ones are cut).
extern "C" int __cdecl __mingw_vfprintf(FILE* stream, const char* format, va_list args) {
  char text[1024];
  int length = __mingw_vsnprintf(text, sizeof text, format, args);
  if (length < 0) return length;
  size_t size = std::strlen(text);
  return std::fwrite(text, 1, size, stream) == size ? length : -1;
}
