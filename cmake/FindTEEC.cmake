# FindTEEC: a platform's TEE Client API, the header tee_client_api.h and the library libteec.
#
# The pkg-config module `teec` decides when there is one (optee_client 4.x installs it, and
# so does the emulator's build); otherwise the header and the library are searched as CMake
# searches any package: CMAKE_PREFIX_PATH, the sysroot (CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH)
# and the system directories, the multiarch one (lib/<CMAKE_LIBRARY_ARCHITECTURE>)
# included. That second way finds a client that ships no .pc file, as Debian 12's
# optee-client-dev (3.19.0) does not.
#
# Results:
#   TEEC::TEEC         the imported target to link, whichever way found it
#   TEEC_FOUND
#   TEEC_LIBRARY       the library file linked (libteec.so, or what pkg-config named)
#   TEEC_INCLUDE_DIR   the directory of tee_client_api.h (cache; empty when pkg-config
#                      found the module, whose flags the target carries)
#   TEEC_FOUND_BY      "pkg-config" or "path"
# Cache entries TEEC_INCLUDE_DIR and TEEC_LIBRARY may be set to force a header or library.

include(FindPackageHandleStandardArgs)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT TEEC_INCLUDE_DIR AND NOT TEEC_LIBRARY)
  pkg_check_modules(PC_TEEC QUIET IMPORTED_TARGET teec)
endif()

if(PC_TEEC_FOUND)
  set(TEEC_FOUND_BY pkg-config)
  # pkg_check_modules resolved -lteec to a file in the module's library directories.
  set(TEEC_LIBRARY "${pkgcfg_lib_PC_TEEC_teec}")
  find_package_handle_standard_args(TEEC
    REQUIRED_VARS TEEC_LIBRARY
    VERSION_VAR PC_TEEC_VERSION
    REASON_FAILURE_MESSAGE "pkg-config module teec (${PC_TEEC_MODULE_NAME}) names no library teec")
  if(TEEC_FOUND AND NOT TARGET TEEC::TEEC)
    add_library(TEEC::TEEC INTERFACE IMPORTED)
    target_link_libraries(TEEC::TEEC INTERFACE PkgConfig::PC_TEEC)
  endif()
  return()
endif()

set(TEEC_FOUND_BY path)
find_path(TEEC_INCLUDE_DIR tee_client_api.h
  DOC "Directory of the TEE Client API header tee_client_api.h")
find_library(TEEC_LIBRARY teec
  DOC "The TEE Client API library (libteec)")

# What was searched, for the message when something is missing: the same roots CMake used.
set(teec_missing)
if(NOT TEEC_INCLUDE_DIR)
  list(APPEND teec_missing "the header tee_client_api.h")
endif()
if(NOT TEEC_LIBRARY)
  list(APPEND teec_missing "the library libteec")
endif()
set(teec_reason "")
if(teec_missing)
  list(JOIN teec_missing " and " teec_missing_text)
  set(teec_where "the system's directories")
  if(CMAKE_PREFIX_PATH)
    string(PREPEND teec_where "CMAKE_PREFIX_PATH (${CMAKE_PREFIX_PATH}), ")
  endif()
  if(CMAKE_SYSROOT)
    string(APPEND teec_where ", inside the sysroot ${CMAKE_SYSROOT}")
  endif()
  if(CMAKE_LIBRARY_ARCHITECTURE)
    string(APPEND teec_where " (libraries also in lib/${CMAKE_LIBRARY_ARCHITECTURE})")
  endif()
  if(PKG_CONFIG_FOUND)
    set(teec_pc "There is no pkg-config module teec")
  else()
    set(teec_pc "pkg-config is not installed")
  endif()
  string(CONCAT teec_reason
    "Not found: ${teec_missing_text}. ${teec_pc}, and the search went through ${teec_where}. "
    "Install the platform's TEE client development files (Debian: optee-client-dev), or name "
    "their prefix with -DCMAKE_PREFIX_PATH=<dir> (the directory holding "
    "include/tee_client_api.h and lib/), or set TEEC_INCLUDE_DIR and TEEC_LIBRARY.")
endif()

find_package_handle_standard_args(TEEC
  REQUIRED_VARS TEEC_LIBRARY TEEC_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "${teec_reason}")

if(TEEC_FOUND AND NOT TARGET TEEC::TEEC)
  add_library(TEEC::TEEC UNKNOWN IMPORTED)
  set_target_properties(TEEC::TEEC PROPERTIES
    IMPORTED_LOCATION "${TEEC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TEEC_INCLUDE_DIR}")
endif()
mark_as_advanced(TEEC_INCLUDE_DIR TEEC_LIBRARY)
