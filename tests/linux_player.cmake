# The players' shared command logic is tested natively in corvanelle_tests.
target_link_libraries(corvanelle_tests PRIVATE corvanelle_player)
