# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (packages
# mingw-w64 or g++-mingw-w64-x86-64). scripts/build-windows.sh does all of
# it; by hand:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCORVANELLE_HOST_TOOLS_DIR=<native build>/bin ...
# Build-time tools cannot run on the build machine from a cross build, so a
# native build supplies them (corvanelle-song and corvanelle-pack, see
# data/CMakeLists.txt); configuring without them stops with a message.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
# The win32 thread model needs no winpthreads DLL; the player uses only
# Windows threads and std::atomic.
find_program(CMAKE_C_COMPILER NAMES ${mingw_triple}-gcc-win32 ${mingw_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_triple}-g++-win32 ${mingw_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
