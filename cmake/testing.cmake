include(CTest)
include(GoogleTest)

# tally_unit_test(NAME SOURCES... LIBS ...): a GoogleTest binary beside its code.
function(tally_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS unit)
  set_property(GLOBAL APPEND PROPERTY TALLY_UNIT_TESTS ${name})
endfunction()

# tally_integration_test(NAME SOURCES... LIBS ...): a GoogleTest binary under tests/integration/
# whose cases cross process boundaries (real programs, inotify end to end, the platform
# simulator); labelled "integration", never part of `unit_tests`.
function(tally_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TALLY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS integration)
endfunction()

# The target `unit_tests` builds every GoogleTest binary but the desktop program's; `ctest -L
# unit` runs the unit tests that were built.
function(tally_add_unit_tests_target)
  get_property(tests GLOBAL PROPERTY TALLY_UNIT_TESTS)
  list(REMOVE_ITEM tests velmora_app_test)
  add_custom_target(unit_tests DEPENDS ${tests})
endfunction()

# tally_py_test(NAME SCRIPT): an integration test written with Python's unittest; it gets the
# build's binaries and the source tree through the environment. unittest ends "OK (skipped=N)"
# with status 0 when a case skips: such a run fails here, since every case must run.
function(tally_py_test name script)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -m unittest -v ${script}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS integration
    FAIL_REGULAR_EXPRESSION "skipped=[1-9]" ENVIRONMENT
    "TALLY_BUILD_DIR=${CMAKE_BINARY_DIR};TALLY_SOURCE_DIR=${CMAKE_SOURCE_DIR};TALLYD=$<TARGET_FILE:tallyd>;PYTHONDONTWRITEBYTECODE=1")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/subfolders.cmake)
