# The song toolchain: its library in the unit tests, and the command line
# end to end (compile, dump, compile again to the same bytes; a bad source's
# message and exit status; no partial output file).
target_link_libraries(corvanelle_tests PRIVATE corvanelle_songtool)

add_test(NAME songtool_command_line
  COMMAND ${CMAKE_COMMAND}
          -DTOOL=$<TARGET_FILE:corvanelle-song>
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/songtool
          -DSONG_SOURCE=${PROJECT_SOURCE_DIR}/data/corvanelle.cvsong
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/songtool
          -P ${CMAKE_CURRENT_SOURCE_DIR}/songtool/command_line.cmake)
set_tests_properties(songtool_command_line PROPERTIES LABELS native)

# The song check reads the first version of the song from its fixture.
target_compile_definitions(corvanelle_tests PRIVATE CORVANELLE_SONGTOOL_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/songtool")

# play and audition through an ALSA device that writes to a file: the
# captured frames, --watch; and play's keys in a real terminal (tmux).
if(TARGET corvanelle_alsa AND TARGET corvanelle-render)
  add_test(NAME song_play_capture
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/song_play_test.sh $<TARGET_FILE_DIR:corvanelle-song>
                   ${CMAKE_CURRENT_LIST_DIR}/songtool)
  set_tests_properties(song_play_capture PROPERTIES LABELS native TIMEOUT 600)
  add_test(NAME song_play_keys
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/song_play_test.sh $<TARGET_FILE_DIR:corvanelle-song>
                   ${CMAKE_CURRENT_LIST_DIR}/songtool keys)
  set_tests_properties(song_play_keys PROPERTIES LABELS e2e TIMEOUT 600)
endif()

# corvanelle-render --diagnose.
target_link_libraries(corvanelle_tests PRIVATE corvanelle_diagnose)

# The tutorial's song, and excerpts of it (corvanelle-render --from/--to).
if(TARGET corvanelle-render)
  add_test(NAME songtool_tutorial_and_excerpts
    COMMAND ${CMAKE_COMMAND}
            -DTOOL=$<TARGET_FILE:corvanelle-song>
            -DRENDER=$<TARGET_FILE:corvanelle-render>
            -DDOCS=${PROJECT_SOURCE_DIR}/docs/song-format.md
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/tutorial
            -P ${CMAKE_CURRENT_SOURCE_DIR}/songtool/tutorial.cmake)
  set_tests_properties(songtool_tutorial_and_excerpts PROPERTIES LABELS native)
endif()
