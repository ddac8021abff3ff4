# The tests whose code runs on several threads (render job, player logic,
# ALSA playback, file output, several song engines at once, renders on two
# threads) form their own program with the label "threads", which the
# ThreadSanitizer build (CORVANELLE_TSAN) runs.
set(thread_test_sources player_logic_test.cpp alsa_playback_test.cpp file_output_test.cpp song_engines_test.cpp
                        parallel_render_test.cpp)
get_target_property(native_sources corvanelle_tests SOURCES)
foreach(source ${thread_test_sources})
  list(FILTER native_sources EXCLUDE REGEX "/${source}$")
endforeach()
set_property(TARGET corvanelle_tests PROPERTY SOURCES ${native_sources})

list(TRANSFORM thread_test_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
add_executable(corvanelle_thread_tests ${thread_test_sources} ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp)
# These tests fork children; they keep the process to its main thread and
# TSan's own (none of them renders a deep graph), as forking from a second
# thread under ThreadSanitizer can hang the child.
target_link_libraries(corvanelle_thread_tests PRIVATE corvanelle_player corvanelle_random_song corvanelle_embedded_song
                      GTest::gtest_main)
target_include_directories(corvanelle_thread_tests PRIVATE ${PROJECT_SOURCE_DIR})
if(TARGET corvanelle_alsa)
  target_link_libraries(corvanelle_thread_tests PRIVATE corvanelle_alsa)
  target_compile_definitions(corvanelle_thread_tests PRIVATE CORVANELLE_HAVE_ALSA=1)
endif()
gtest_discover_tests(corvanelle_thread_tests DISCOVERY_TIMEOUT 60)
# gtest_discover_tests gives its tests one label at most; both are set once
# ctest has read the discovered tests.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/thread_test_labels.cmake
     "if(corvanelle_thread_tests_TESTS)\n"
     "  set_tests_properties(\${corvanelle_thread_tests_TESTS} PROPERTIES LABELS \"native;threads\")\n"
     "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/thread_test_labels.cmake)
