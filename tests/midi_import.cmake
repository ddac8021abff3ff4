# MIDI import: the unit tests compare the stored example and fuzz seeds with
# the files they make (so they need the source folder); the command line
# end to end.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/midi_import_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "CORVANELLE_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")

add_test(NAME midi_import_command_line
  COMMAND ${CMAKE_COMMAND}
          -DTOOL=$<TARGET_FILE:corvanelle-song>
          -DEXAMPLE=${PROJECT_SOURCE_DIR}/docs/midi-example.mid
          -DDAMAGED=${PROJECT_SOURCE_DIR}/fuzz/corpus/midi_import_fuzz/chunk_past_file.mid
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/midi_import
          -P ${CMAKE_CURRENT_SOURCE_DIR}/songtool/midi_import_command_line.cmake)
set_tests_properties(midi_import_command_line PROPERTIES LABELS native)
