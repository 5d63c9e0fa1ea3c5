# orbilune_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [TSAN])
# One GoogleTest binary; each test case is its own CTest test.
# TSAN marks a concurrent test that is also run under ThreadSanitizer.
function(orbilune_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ORBILUNE_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_TSAN)
    list(APPEND T_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY ORBILUNE_TSAN_TESTS ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests splits list-valued PROPERTIES at every ';', so the
  # environment goes through the test launcher and labels are joined into one.
  set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env
    "ORBILUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "ORBILUNE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "ORBILUNE_PYTHON=${ORBILUNE_PYTHON}")
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(LENGTH T_LABELS _n)
    if(_n GREATER 1)
      message(FATAL_ERROR "orbilune_add_test(${T_NAME}): one label at most")
    endif()
    list(APPEND _props LABELS ${T_LABELS})
  endif()
  # Listing the cases runs the binary (for GUI tests inside a fresh X session),
  # which takes far longer than the default 5 s on a loaded machine.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${_props})
endfunction()

# orbilune_add_fuzzer(NAME name SOURCES ... LIBS ...): built only in the fuzz build.
function(orbilune_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ORBILUNE_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORBILUNE_FUZZERS ${F_NAME})
endfunction()

# orbilune_add_gui_test(NAME name SOURCES ... LIBS ... [TIMEOUT s])
# A GoogleTest binary whose every case runs inside tests/gui/xsession.sh: a
# private D-Bus session, HOME and XDG folders, Xvfb, openbox and trayer.
# Label "gui". LeakSanitizer is off there: GTK and WebKit keep caches for the
# life of the process that it would report.
function(orbilune_add_gui_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ORBILUNE_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env
    "ORBILUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "ORBILUNE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "ORBILUNE_PYTHON=${ORBILUNE_PYTHON}"
    "ASAN_OPTIONS=detect_leaks=0"
    ${PROJECT_SOURCE_DIR}/tests/gui/xsession.sh)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS gui)
endfunction()
