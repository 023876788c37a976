# The page built into velmora: the Vue app of frontend/ (npm ci, then vite build into the build
# tree). Its files become a GResource compiled into the program, so nothing is read from disk
# at run time.
set(VELMORA_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(VELMORA_PAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/page)
set(VELMORA_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_resources.c)

find_program(NPM npm REQUIRED)
file(GLOB_RECURSE VELMORA_FRONTEND_INPUTS CONFIGURE_DEPENDS
     ${VELMORA_FRONTEND_DIR}/src/* ${VELMORA_FRONTEND_DIR}/public/*)
file(GLOB VELMORA_FRONTEND_CONFIGS ${VELMORA_FRONTEND_DIR}/*.config.*)
list(APPEND VELMORA_FRONTEND_INPUTS ${VELMORA_FRONTEND_DIR}/index.html
     ${VELMORA_FRONTEND_DIR}/package-lock.json ${VELMORA_FRONTEND_CONFIGS})
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp
  DEPENDS ${VELMORA_FRONTEND_DIR}/package-lock.json ${VELMORA_FRONTEND_DIR}/package.json
  WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR}
  COMMENT "Installing the page's packages (npm ci)"
  VERBATIM)
# The page's table of operations (src/generated/operations.js) is kept in the tree; the build
# fails while it is not what the local API's table makes, and says how to make it again.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page-operations.stamp
  COMMAND ${Python3_EXECUTABLE} ${TALLY_LOCAL_API_GEN} ${TALLY_LOCAL_API_TABLE} check-page
          ${VELMORA_FRONTEND_DIR}/src/generated/operations.js
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/page-operations.stamp
  DEPENDS ${TALLY_LOCAL_API_TABLE} ${TALLY_LOCAL_API_GEN}
          ${VELMORA_FRONTEND_DIR}/src/generated/operations.js
  COMMENT "Checking the page's table of operations against service/api/local_api.json"
  VERBATIM)
add_custom_target(velmora_page_operations ALL
                  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/page-operations.stamp)

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  COMMAND ${NPM} exec --no -- vite build --logLevel warn --outDir ${VELMORA_PAGE_DIR} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp ${CMAKE_CURRENT_BINARY_DIR}/page-operations.stamp
          ${VELMORA_FRONTEND_INPUTS}
  WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR}
  COMMENT "Building the page (vite build)"
  VERBATIM)

# The page's own tests (Vitest), on the packages the build installed. Vitest passes a run with
# skipped cases; here every case must run.
add_test(NAME velmora_page_vitest COMMAND ${NPM} test WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR})
set_tests_properties(velmora_page_vitest PROPERTIES TIMEOUT 600
                     FAIL_REGULAR_EXPRESSION "[1-9][0-9]* (skipped|todo)")

add_custom_command(
  OUTPUT ${VELMORA_PAGE_SOURCE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.py
          --glib-compile-resources ${GLIB_COMPILE_RESOURCES} ${VELMORA_PAGE_DIR}
          ${VELMORA_PAGE_SOURCE}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/page.stamp ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.py
  COMMENT "Embedding the page into velmora"
  VERBATIM)
