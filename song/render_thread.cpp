// RenderThread on POSIX threads and on Windows threads; a build without
// threads (WebAssembly) runs the work at once on its own stack, which its
// link options size.

#include "song/render_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/node.h"

#if defined(_WIN32)
#include <windows.h>
#elif !defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__)
#include <pthread.h>
#include <unistd.h>
#define CORVANELLE_POSIX_THREADS 1
#endif

namespace corvanelle {
namespace {

// Prints the stack size in MiB (the byte count shifted right by 20) with the failing call and its
// error code, then aborts. Every start failure in this file ends here, so callers never see a
// thread that did not start.
[[noreturn]] void CannotStart(const char* what, int code) {
  std::fprintf(stderr, "corvanelle: cannot start a render thread with a %zu MiB stack (%s: %d)\n",
               kRenderStackBytes >> 20, what, code);
  std::abort();
}

}  // namespace

#if defined(_WIN32)

static DWORD WINAPI RunEntry(void* thread) {
  RenderThread::Enter(thread);
  return 0;
}

// entry_ and context_ are stored before the thread is created, because the new thread reads them
// through `this` in Enter.
void RenderThread::Start(void (*entry)(void*), void* context) {
  entry_ = entry;
  context_ = context;
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes kRenderStackBytes the reserved stack size rather than
  // the committed one.
  handle_ = CreateThread(nullptr, kRenderStackBytes, RunEntry, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!handle_) CannotStart("CreateThread", int(GetLastError()));
}

// joined_ makes join idempotent, so the destructor's join after an explicit one neither waits
// again nor closes the handle twice.
void RenderThread::join() {
  if (joined_) return;
  joined_ = true;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
}

#elif defined(CORVANELLE_POSIX_THREADS)

static void* RunEntry(void* thread) {
  RenderThread::Enter(thread);
  return nullptr;
}

void RenderThread::Start(void (*entry)(void*), void* context) {
  entry_ = entry;
  context_ = context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // If setting the stack size fails, pthread_create is skipped and the same error code goes to
  // CannotStart.
  int code = pthread_attr_setstacksize(&attributes, kRenderStackBytes);
  pthread_t thread{};
  if (code == 0) code = pthread_create(&thread, &attributes, RunEntry, this);
  pthread_attr_destroy(&attributes);
  if (code != 0) CannotStart("pthread_create", code);
  // pthread_t is copied byte for byte into the void* slot, so the header needs no pthread types;
  // the static_assert guarantees it fits.
  static_assert(sizeof(pthread_t) <= sizeof(handle_));
  std::memcpy(&handle_, &thread, sizeof thread);
}

void RenderThread::join() {
  if (joined_) return;
  joined_ = true;
  pthread_t thread{};
  std::memcpy(&thread, &handle_, sizeof thread);
  pthread_join(thread, nullptr);
}

#else

// Without threads the work runs to completion on the caller's stack; marking it joined keeps join
// and the destructor from doing anything.
void RenderThread::Start(void (*entry)(void*), void* context) {
  entry(context);
  joined_ = true;
}

void RenderThread::join() {}

#endif

RenderThread::~RenderThread() { join(); }

void RenderThread::Enter(void* thread) {
  auto* t = static_cast<RenderThread*>(thread);
  t->entry_(t->context_);
}

#if defined(_WIN32)

// An auto-reset event that starts unsignaled: a SetEvent with no waiter stays signaled until one
// wait consumes it, so repeated posts collapse into one.
WakeSignal::WakeSignal() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!event_) CannotStart("CreateEvent", int(GetLastError()));
}
WakeSignal::~WakeSignal() { CloseHandle(event_); }
void WakeSignal::Post() { SetEvent(event_); }
void WakeSignal::Wait() { WaitForSingleObject(event_, INFINITE); }

static unsigned Processors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return unsigned(info.dwNumberOfProcessors);
}

#elif defined(CORVANELLE_POSIX_THREADS)

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;
void WakeSignal::Post() {
  {
    // The flag is set under the mutex before the notify, so a waiter that has just found posted_
    // false and is about to sleep cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = true;
  }
  wake_.notify_one();
}
void WakeSignal::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate wait survives spurious wakeups, and clearing the flag afterwards lets each post
  // satisfy one wait only.
  wake_.wait(lock, [this] { return posted_; });
  posted_ = false;
}

static unsigned Processors() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell; that case counts as one processor.
  return count > 0 ? unsigned(count) : 1;
}

#else

// Without threads nobody else can post: a wait finds the post or never ends.
WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;
void WakeSignal::Post() { posted_ = true; }
void WakeSignal::Wait() {
  // No other thread exists that could post, so waiting without a post could never end.
  if (!posted_) std::abort();
  posted_ = false;
}

static unsigned Processors() { return 1; }

#endif

bool ParseRenderThreads(const char* text, unsigned* threads) {
  // Only the exact strings "1" and "2" pass: "12", "" and null fail and leave *threads unchanged.
  if (!text || (text[0] != '1' && text[0] != '2') || text[1] != '\0') return false;
  *threads = unsigned(text[0] - '0');
  return true;
}

unsigned DefaultRenderThreads() {
  unsigned threads = 1;
  // An unset variable gives a null pointer, which fails the parse and falls through to the
  // processor count.
  if (ParseRenderThreads(std::getenv("CORVANELLE_THREADS"), &threads)) return threads;
  return kThreadsAvailable && Processors() >= 2 ? 2 : 1;
}

}  // namespace corvanelle
