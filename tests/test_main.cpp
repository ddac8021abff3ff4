// The test programs' main: the tests run on a thread with the render stack,
// as every program that renders does.

#include <gtest/gtest.h>

#include "song/render_thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return corvanelle::RunMainOnRenderStack([](int, char**) { return RUN_ALL_TESTS(); }, argc, argv);
}
