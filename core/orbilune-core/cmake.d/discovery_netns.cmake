# DNS-SD against python3-zeroconf inside two private network namespaces
# (needs root; skipped otherwise).
if(ORBILUNE_TESTS)
  add_executable(core_discovery_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/netns/discovery_probe.cpp)
  target_link_libraries(core_discovery_probe PRIVATE orbilune_core)
  add_test(NAME core_discovery_netns
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/netns/discovery_netns.sh $<TARGET_FILE:core_discovery_probe> ${ORBILUNE_PYTHON})
  set_tests_properties(core_discovery_netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS netns)
endif()
