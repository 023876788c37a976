# The local API's one table (service/api/local_api.json) and the generator that makes code of
# it at build time (tools/local-api-gen). Generated C++ lands below ${TALLY_GENERATED_DIR},
# which the targets that use it add to their include path.
set(TALLY_LOCAL_API_TABLE ${PROJECT_SOURCE_DIR}/service/api/local_api.json)
set(TALLY_LOCAL_API_GEN ${PROJECT_SOURCE_DIR}/tools/local-api-gen/local_api_gen.py)
set(TALLY_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# tally_local_api_generate(KIND OUTPUT...): runs the generator's command KIND ("routes",
# "bound") writing OUTPUT..., again whenever the table or the generator changes.
function(tally_local_api_generate kind)
  add_custom_command(
    OUTPUT ${ARGN}
    COMMAND ${Python3_EXECUTABLE} ${TALLY_LOCAL_API_GEN} ${TALLY_LOCAL_API_TABLE} ${kind} ${ARGN}
    DEPENDS ${TALLY_LOCAL_API_TABLE} ${TALLY_LOCAL_API_GEN}
    COMMENT "Making the local API's ${kind} from service/api/local_api.json"
    VERBATIM)
endfunction()
