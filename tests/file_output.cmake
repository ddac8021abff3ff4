# Interrupted writes of the command-line tools (size limit, full disk, kill,
# two writers of one name), end to end.
if(TARGET corvanelle-render AND TARGET corvanelle-song)
  add_test(NAME interrupted_writes
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/interrupted_writes_test.sh $<TARGET_FILE_DIR:corvanelle-render>
                   ${PROJECT_SOURCE_DIR}/data/corvanelle.cvsong)
  set_tests_properties(interrupted_writes PROPERTIES LABELS native TIMEOUT 600)
endif()
