# Instrumented builds, each in a build directory of its own (.ci/stages/sanitize.sh,
# .ci/stages/fuzz.sh):
#
#   -DKEYSTOW_SANITIZE=address,undefined   every target under ASan and UBSan
#   -DKEYSTOW_SANITIZE=thread              every target under TSan
#   -DKEYSTOW_FUZZ=ON                      the libFuzzer targets of fuzz/ (clang only)
#
# Included before any target is defined, so that the flags reach the whole tree: the
# programs, the TEE access layer, libteec, the daemon and its TAs, and the tests.
set(KEYSTOW_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread (empty: none)")
option(KEYSTOW_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(KEYSTOW_SANITIZE)
  string(REPLACE "," ";" keystow_sanitizers "${KEYSTOW_SANITIZE}")
  foreach(sanitizer IN LISTS keystow_sanitizers)
    if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "KEYSTOW_SANITIZE: unknown sanitizer '${sanitizer}' (address, undefined, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST keystow_sanitizers AND "address" IN_LIST keystow_sanitizers)
    message(FATAL_ERROR "KEYSTOW_SANITIZE: thread cannot be combined with address")
  endif()
  # Every finding stops the run: a report that scrolls past in a passing test proves nothing.
  add_compile_options(-fsanitize=${KEYSTOW_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KEYSTOW_SANITIZE})
endif()

if(KEYSTOW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KEYSTOW_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  # Coverage feedback for every library the fuzz targets link; libFuzzer's main() is linked
  # into the targets alone (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16 implements
  # what it needs (conditionally trivial special members) but still reports 201907.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  # The fuzz targets are defined once every library they link has been (a deferred call may
  # include a file, not add a directory).
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include ${PROJECT_SOURCE_DIR}/fuzz/fuzz_targets.cmake)
endif()

# clang links the sanitizer runtimes into executables only; a shared library built with
# --no-undefined (libteec) would then fail to link. Its sanitizer symbols come from the program.
if(KEYSTOW_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL keystow_allow_sanitizer_symbols)
  function(keystow_allow_sanitizer_symbols)
    if(KEYSTOW_TEEC STREQUAL "emulator")
      target_link_options(teec PRIVATE "LINKER:-z,undefs")
    endif()
  endfunction()
endif()
