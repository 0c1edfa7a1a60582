# Helpers that keep every component and test target built the same way.

# -Wmismatched-new-delete misfires on Asio coroutine frames (g++ 12).
set(WAYVANE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Wno-mismatched-new-delete)

# wayvane_component(<name> SOURCES ... [DEPS ...])
# Declares the static library wayvane_<name> (alias wayvane::<name>) whose
# headers are included as "wayvane/<dir>/<file>.h".
function(wayvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target wayvane_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(wayvane::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${WAYVANE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# wayvane_test(<name> LABELS ... SOURCES ... DEPS ...)
# One GoogleTest executable registered with CTest under the given labels.
function(wayvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${WAYVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The test list is read when CTest starts; on a machine busy with other
  # builds that can take longer than the default 5 s, which would fail the
  # whole run.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  # gtest_discover_tests (CMake 3.25) writes each element of a property's
  # list as an argument of its own, so a second label would be read as a
  # property name and the timeout after it lost. The discovered tests get
  # their labels and timeout again, whole, from a file CTest reads after the
  # list (the discovery's file sets ${name}_TESTS).
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${properties_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
  endif()
endfunction()
