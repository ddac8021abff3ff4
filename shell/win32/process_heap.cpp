// The player's operator new and delete, and what the standard library does
// when a container is misused or cannot grow.
//
// The standard library's versions report failure with an exception, which
// brings the whole exception machinery into the program (and with it the
// library's strings, its error classes and the random device behind them);
// the player has no use for it. A request the heap cannot meet ends the
// program with the system's out-of-memory code, as an uncaught bad_alloc
// would end it, and a broken container invariant ends it at once, as an
// uncaught length_error would.

#include <windows.h>

#include <cstddef>
#include <new>
#include <string>

namespace {

[[noreturn]] void End(const char* why, UINT code) {
  FatalAppExitA(0, why);
  ExitProcess(code);
}

void* Allocate(std::size_t size) {
  if (void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return block;
  End("Out of memory", ERROR_NOT_ENOUGH_MEMORY);
}

void Release(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

// The library's containers and strings call these where they would throw.
// Defined here, they keep the library's own versions (and everything those
// bring) out of the program.
namespace std {
void __throw_bad_alloc() { End("Out of memory", ERROR_NOT_ENOUGH_MEMORY); }
void __throw_bad_array_new_length() { End("Out of memory", ERROR_NOT_ENOUGH_MEMORY); }
void __throw_length_error(const char*) { End("Container too large", ERROR_NOT_ENOUGH_MEMORY); }
void __throw_logic_error(const char*) { End("Internal error", ERROR_INTERNAL_ERROR); }
void __throw_invalid_argument(const char*) { End("Internal error", ERROR_INTERNAL_ERROR); }
void __throw_out_of_range(const char*) { End("Internal error", ERROR_INTERNAL_ERROR); }
void __throw_out_of_range_fmt(const char*, ...) { End("Internal error", ERROR_INTERNAL_ERROR); }
}  // namespace std
