# The players' shared command logic is tested natively in corvanelle_tests,
# and so is ALSA playback where ALSA is there.
target_link_libraries(corvanelle_tests PRIVATE corvanelle_player)
if(TARGET corvanelle_alsa)
  target_link_libraries(corvanelle_tests PRIVATE corvanelle_alsa)
  target_compile_definitions(corvanelle_tests PRIVATE CORVANELLE_HAVE_ALSA=1)
endif()

# The terminal player, end to end in a real terminal (tmux).
if(TARGET corvanelle AND TARGET corvanelle-render)
  add_test(NAME linux_player_e2e
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/linux_player_test.sh $<TARGET_FILE_DIR:corvanelle>)
  set_tests_properties(linux_player_e2e PROPERTIES LABELS e2e TIMEOUT 3600)
endif()
