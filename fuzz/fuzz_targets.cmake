# libFuzzer targets (configure with clang and -DKEYSTOW_FUZZ=ON; .ci/stages/fuzz.sh runs them).
# Each links the code it fuzzes and libFuzzer's main(); the corpus of each is fuzz/corpus/<name>.
# Included at the end of the top-level directory by cmake/sanitizers.cmake; the programs go to
# <build>/fuzz/.
set(KEYSTOW_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
add_custom_target(fuzz_targets)
function(keystow_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  list(TRANSFORM FUZZ_SOURCES PREPEND ${KEYSTOW_FUZZ_DIR}/ REGEX "^[^/]")
  add_executable(${name} ${FUZZ_SOURCES})
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBRARIES})
  target_include_directories(${name} PRIVATE ${KEYSTOW_FUZZ_DIR} ${FUZZ_INCLUDES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
endfunction()

keystow_fuzz_target(blob_header_fuzz SOURCES blob_header_fuzz.cpp LIBRARIES keystow_core)
keystow_fuzz_target(info_reply_fuzz SOURCES info_reply_fuzz.cpp LIBRARIES keystow_core)
keystow_fuzz_target(uuid_text_fuzz SOURCES uuid_text_fuzz.cpp LIBRARIES keystow_tee)
keystow_fuzz_target(utf8_fuzz SOURCES utf8_fuzz.cpp LIBRARIES keystow_common)
keystow_fuzz_target(daemon_messages_fuzz SOURCES daemon_messages_fuzz.cpp LIBRARIES emu_daemon)
# The library's decoder is inside libteec, whose exports are the TEEC_ functions alone: its
# source is compiled in.
keystow_fuzz_target(client_reply_fuzz
  SOURCES client_reply_fuzz.cpp ${PROJECT_SOURCE_DIR}/emulator/client/operation_codec.cpp
  LIBRARIES emu_protocol
  INCLUDES ${PROJECT_SOURCE_DIR}/emulator/client)
keystow_fuzz_target(unseal_blob_fuzz SOURCES unseal_blob_fuzz.cpp
  LIBRARIES ta_sealing_sources emu_migration emu_ta_host
  INCLUDES ${PROJECT_SOURCE_DIR}/ta/sealing ${PROJECT_SOURCE_DIR}/keystow/src)
target_compile_definitions(unseal_blob_fuzz PRIVATE UNSEAL_STATE_FILE="${KEYSTOW_FUZZ_DIR}/unseal_state")

