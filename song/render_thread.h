#pragma once
// Threads that render. Evaluation recurses once per graph level, and the
// loader accepts graphs up to kMaxGraphDepth levels deep (engine/node.h), so
// whatever renders runs on a stack of kRenderStackBytes, whatever the
// platform's default for new threads or the main thread (ulimit -s, a
// Windows program's 1 or 2 MiB).

#include <functional>

namespace corvanelle {

// A thread with a stack of kRenderStackBytes, started at construction and
// joined by join() or at destruction. Aborts with a message if the system
// cannot start it.
class RenderThread {
 public:
  explicit RenderThread(std::function<void()> work);
  ~RenderThread();  // joins
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  void join();

 private:
  std::function<void()> work_;
  void* handle_ = nullptr;
  bool joined_ = false;
};

// Runs `work` on a RenderThread and waits for it.
void RunOnRenderStack(const std::function<void()>& work);
// For a program's main: runs `main` on a RenderThread and returns its result.
int RunMainOnRenderStack(int (*main)(int, char**), int argc, char** argv);

}  // namespace corvanelle
