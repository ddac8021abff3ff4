# The random test songs with which scripts/test.d/exact-rounding.sh compares
# the exact-rounding renderer with the SSE2 one.
add_executable(corvanelle_test_songs ${CMAKE_CURRENT_LIST_DIR}/exact/make_test_songs.cpp)
target_link_libraries(corvanelle_test_songs PRIVATE corvanelle_random_song)
