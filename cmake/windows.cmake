# The Windows build: the platform layer with its tests, and what of common/ it builds on; with
# TALLY_WINDOWS_DEPS (the prefix scripts/windows-deps prints) also the service, tallyd.exe.
include(CTest)
include(cmake/subfolders.cmake)

# GoogleTest from Debian's sources, built with the same compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TALLY_WINDOWS_DEPS "" CACHE PATH
    "The prefix of the libraries scripts/windows-deps built; empty: the platform layer only")

# Header-only libraries from Debian's headers: fmt (which the time stamps and settings lines
# are formatted with), and for the service nlohmann's JSON and Boost (Asio, Beast). Only their
# folders are put on the include path: the rest of /usr/include belongs to the Linux C library.
set(TALLY_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header_only)
file(MAKE_DIRECTORY ${TALLY_HEADER_ONLY_DIR})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS ${TALLY_HEADER_ONLY_DIR}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${TALLY_HEADER_ONLY_DIR}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(tally_header_only INTERFACE)
target_include_directories(tally_header_only SYSTEM INTERFACE ${TALLY_HEADER_ONLY_DIR})
target_compile_definitions(tally_header_only INTERFACE FMT_HEADER_ONLY)

# Windows headers: UTF-16 calls are named explicitly (the W forms), and min/max stay functions.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# tally_unit_test(NAME SOURCES... LIBS ...): a GoogleTest program, run by ctest through Wine.
# Its main also runs the child roles that tests start as second processes. The service's own
# unit tests (their fixtures live in tests/, on Linux only) are not built for Windows: the service
# is tested there through tallyd.exe itself (tests/integration/windows).
function(tally_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(TALLY_WINDOWS_SERVICE_FOLDERS)
    # Declared (the folders set its properties) but never built.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/platform/windows/testing/test_main.cc)
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest tally_platform shell32)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

if(NOT TALLY_WINDOWS_DEPS)
  add_library(tally_base STATIC
    common/command_line_words.cc
    common/config_lines.cc
    common/never_wait.cc
    common/result.cc
    common/timestamp.cc)
  target_include_directories(tally_base PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tally_base PUBLIC tally_header_only)
  add_library(tally_common STATIC common/mask.cc)
  target_link_libraries(tally_common PUBLIC tally_base)
  add_subdirectory(platform)
  return()
endif()

# The third-party libraries, static, under the names the Linux build finds them by.
if(NOT EXISTS ${TALLY_WINDOWS_DEPS}/lib/libsqlcipher.a)
  message(FATAL_ERROR "TALLY_WINDOWS_DEPS=${TALLY_WINDOWS_DEPS} holds no libraries: run scripts/windows-deps")
endif()
set(deps_lib ${TALLY_WINDOWS_DEPS}/lib)
# tally_windows_import(NAME [ARCHIVE file.a] LIBS ... DEFINES ... INCLUDES ...): a static
# library of the prefix (linked before what it LIBS needs), or an interface of other names.
function(tally_windows_import name)
  cmake_parse_arguments(D "" "ARCHIVE" "LIBS;DEFINES;INCLUDES" ${ARGN})
  if(D_ARCHIVE)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${D_ARCHIVE})
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endif()
  if(NOT D_INCLUDES)
    set(D_INCLUDES ${TALLY_WINDOWS_DEPS}/include)
  endif()
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${D_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${D_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${D_LIBS}")
endfunction()
tally_windows_import(tally_zlib ARCHIVE /usr/x86_64-w64-mingw32/lib/libz.a)
tally_windows_import(OpenSSL::Crypto ARCHIVE ${deps_lib}/libcrypto.a LIBS ws2_32 crypt32 user32)
tally_windows_import(OpenSSL::SSL ARCHIVE ${deps_lib}/libssl.a LIBS OpenSSL::Crypto)
tally_windows_import(PkgConfig::NGHTTP2 ARCHIVE ${deps_lib}/libnghttp2.a DEFINES NGHTTP2_STATICLIB)
tally_windows_import(CURL::libcurl ARCHIVE ${deps_lib}/libcurl.a
  LIBS PkgConfig::NGHTTP2 OpenSSL::SSL tally_zlib wldap32 winmm ws2_32 advapi32 crypt32 bcrypt
  DEFINES CURL_STATICLIB)
tally_windows_import(PkgConfig::SQLCIPHER ARCHIVE ${deps_lib}/libsqlcipher.a LIBS OpenSSL::Crypto
                     INCLUDES ${TALLY_WINDOWS_DEPS}/include/sqlcipher)
tally_windows_import(tally_zstd ARCHIVE ${deps_lib}/libzstd.a)
tally_windows_import(tally_lzma ARCHIVE ${deps_lib}/liblzma.a)
tally_windows_import(tally_bz2 ARCHIVE ${deps_lib}/libbz2.a)
tally_windows_import(PkgConfig::LIBARCHIVE ARCHIVE ${deps_lib}/libarchive.a
  LIBS tally_zstd tally_lzma tally_bz2 tally_zlib bcrypt
  DEFINES LIBARCHIVE_STATIC LZMA_API_STATIC)
tally_windows_import(Boost::headers LIBS tally_header_only ws2_32 mswsock)
tally_windows_import(fmt::fmt LIBS tally_header_only)
tally_windows_import(nlohmann_json::nlohmann_json LIBS tally_header_only)
find_package(Threads REQUIRED)
# The local API's routes are generated from its table, as in the Linux build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(cmake/local_api.cmake)

set(TALLY_WINDOWS_SERVICE_FOLDERS ON)
add_subdirectory(common)
set(TALLY_WINDOWS_SERVICE_FOLDERS OFF)
add_subdirectory(platform)
set(TALLY_WINDOWS_SERVICE_FOLDERS ON)
add_subdirectory(service)
add_subdirectory(tests/integration/windows)
