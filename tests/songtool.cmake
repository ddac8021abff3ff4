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
