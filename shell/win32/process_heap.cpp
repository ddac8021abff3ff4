// The player's operator new and delete: blocks of the process heap. The
// standard library's versions report failure with an exception, which
// brings the whole exception machinery into the program; the player has no
// use for it. A request the heap cannot meet ends the program with the
// system's out-of-memory code, as an uncaught bad_alloc would end it.

#include <windows.h>

#include <cstddef>
#include <new>

namespace {

void* Allocate(std::size_t size) {
  if (void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return block;
  FatalAppExitA(0, "Out of memory");
  ExitProcess(ERROR_NOT_ENOUGH_MEMORY);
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
