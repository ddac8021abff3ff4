#pragma once
// Threads that render. Evaluation recurses once per graph level, and the
// loader accepts graphs up to kMaxGraphDepth levels deep (engine/node.h), so
// whatever renders runs on a stack of kRenderStackBytes, whatever the
// platform's default for new threads or the main thread (ulimit -s, a
// Windows program's 1 or 2 MiB).

#include <functional>

#if !defined(_WIN32) && (!defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__))
#include <condition_variable>
#include <mutex>
#endif

namespace corvanelle {

// Whether this build can start threads (a WebAssembly build without them
// runs a RenderThread's work at once, on the calling thread).
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kThreadsAvailable = false;
#else
constexpr bool kThreadsAvailable = true;
#endif

// The number of threads a render uses unless told otherwise: the
// CORVANELLE_THREADS environment variable if it holds 1 or 2, else 2 where
// the machine has two processors or more, else 1.
unsigned DefaultRenderThreads();
// Reads a thread count given by the user: 1 or 2. False for anything else.
bool ParseRenderThreads(const char* text, unsigned* threads);

// A wake-up that one thread posts and another waits for. A post while
// nobody waits is kept for the next wait (once, however many posts).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Post();
  void Wait();

 private:
#if defined(_WIN32)
  void* event_;
#elif defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  bool posted_ = false;
#else
  std::mutex mutex_;
  std::condition_variable wake_;
  bool posted_ = false;
#endif
};

// A thread with a stack of kRenderStackBytes, started at construction and
// joined by join() or at destruction. Aborts with a message if the system
// cannot start it.
class RenderThread {
 public:
  // Runs entry(context).
  RenderThread(void (*entry)(void*), void* context) { Start(entry, context); }
  // Runs a copy of `work`. (Kept out of the .cpp file, so that a program
  // that starts its threads the other way links no std::function call and
  // none of the exception support its bad_function_call needs.)
  explicit RenderThread(std::function<void()> work) : work_(std::move(work)) { Start(RunWork, this); }
  ~RenderThread();  // joins
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  void join();
  // The new thread's first call (for the system's thread entry): runs
  // entry(context).
  static void Enter(void* thread);

 private:
  static void RunWork(void* self) { static_cast<RenderThread*>(self)->work_(); }
  void Start(void (*entry)(void*), void* context);

  std::function<void()> work_;
  void (*entry_)(void*) = nullptr;
  void* context_ = nullptr;
  void* handle_ = nullptr;
  bool joined_ = false;
};

// Runs `work` on a RenderThread and waits for it.
inline void RunOnRenderStack(const std::function<void()>& work) { RenderThread(work).join(); }
// For a program's main: runs `main` on a RenderThread and returns its result.
inline int RunMainOnRenderStack(int (*main)(int, char**), int argc, char** argv) {
  int result = 0;
  RunOnRenderStack([&] { result = main(argc, argv); });
  return result;
}

}  // namespace corvanelle
