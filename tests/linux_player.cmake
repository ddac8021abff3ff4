# The terminal player, end to end in a real terminal (tmux). Its command
# logic and ALSA playback are tested natively (threads.cmake).
if(TARGET corvanelle AND TARGET corvanelle-render)
  add_test(NAME linux_player_e2e
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/linux_player_test.sh $<TARGET_FILE_DIR:corvanelle>)
  set_tests_properties(linux_player_e2e PROPERTIES LABELS e2e TIMEOUT 3600)
endif()
