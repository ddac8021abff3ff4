# The embedded song's checks render the whole song and every channel on its
# own, so they run as their own program, in the Release test pass only
# (label "song", not "native", which the sanitizer pass repeats). They and
# the meter's own tests need the song meter (libebur128, FFTW).
get_target_property(native_sources corvanelle_tests SOURCES)
list(FILTER native_sources EXCLUDE REGEX "/song(_meter)?_test\\.cpp$")
set_property(TARGET corvanelle_tests PROPERTY SOURCES ${native_sources})

if(TARGET corvanelle_meter)
  add_executable(corvanelle_meter_tests ${CMAKE_CURRENT_LIST_DIR}/song_meter_test.cpp)
  target_link_libraries(corvanelle_meter_tests PRIVATE corvanelle_meter corvanelle_test_main)
  target_include_directories(corvanelle_meter_tests PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(corvanelle_meter_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native)
endif()

if(TARGET corvanelle_meter AND NOT CORVANELLE_SANITIZE)
  add_executable(corvanelle_song_tests ${CMAKE_CURRENT_LIST_DIR}/song_test.cpp)
  target_link_libraries(corvanelle_song_tests PRIVATE corvanelle_meter corvanelle_songtool corvanelle_wav
                                                      corvanelle_embedded_song corvanelle_test_main)
  target_include_directories(corvanelle_song_tests PRIVATE ${PROJECT_SOURCE_DIR})
  # One process, so that the song is rendered and measured once for all of
  # its checks (gtest prints each check's result).
  add_test(NAME song_checks COMMAND corvanelle_song_tests)
  set_tests_properties(song_checks PROPERTIES LABELS song TIMEOUT 1800)
endif()
