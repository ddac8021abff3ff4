# Rendering must give the same bytes on every build. The render thread runs
# with round-toward-zero and flush-to-zero, so the compiler may neither fuse
# multiply-adds nor fold inexact constant expressions in its own rounding mode.
if(EMSCRIPTEN)
  # WebAssembly has round to nearest only; the exact-rounding arithmetic
  # needs no more than unfused, unreordered operations.
  add_compile_options(-ffp-contract=off -fno-fast-math -msimd128 -Wall -Wextra)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off -fno-fast-math)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-frounding-math)
  else()
    # clang honours the dynamic rounding mode only with strict FP semantics.
    add_compile_options(-ffp-model=strict)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86")
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
  add_compile_options(-Wall -Wextra)
endif()
