# The Windows build: the platform layer with its tests, and what of common/ it builds on.
# The service and the desktop program need OpenSSL, curl, nghttp2, SQLCipher and libarchive
# built for Windows first; until then they are not part of this build.
include(CTest)

# GoogleTest from Debian's sources, built with the same compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# fmt (which the time stamps and settings lines are formatted with) is used header-only here,
# from Debian's headers. Only its folder is put on the include path: the rest of /usr/include
# belongs to the Linux C library.
set(TALLY_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header_only)
file(MAKE_DIRECTORY ${TALLY_HEADER_ONLY_DIR})
file(CREATE_LINK /usr/include/fmt ${TALLY_HEADER_ONLY_DIR}/fmt SYMBOLIC)
add_library(tally_header_only INTERFACE)
target_include_directories(tally_header_only SYSTEM INTERFACE ${TALLY_HEADER_ONLY_DIR})
target_compile_definitions(tally_header_only INTERFACE FMT_HEADER_ONLY)

# Windows headers: UTF-16 calls are named explicitly (the W forms), and min/max stay functions.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

add_library(tally_common STATIC
  common/command_line_words.cc
  common/config_lines.cc
  common/mask.cc
  common/result.cc
  common/timestamp.cc)
target_include_directories(tally_common PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tally_common PUBLIC tally_header_only)

# tally_unit_test(NAME SOURCES... LIBS ...): a GoogleTest program, run by ctest through Wine.
# Its main also runs the child roles that tests start as second processes.
function(tally_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/platform/windows/testing/test_main.cc)
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest tally_platform shell32)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

add_subdirectory(platform)
