# Installation of documentation and service files, and Debian packages (CPack).
#
# Components: `programs` (keystow, bumpcheck, their man pages and completion) is what a
# device image gets; `emulator` (libteec, its header and teec.pc, keystow-teed, its systemd
# unit and start script) is the emulated secure world for development machines; `ta` (the
# two TAs built with an OP-TEE TA dev kit, cmake/optee-ta.cmake) is what the device's secure
# world loads, there only with -DKEYSTOW_OPTEE_TA=ON.

option(KEYSTOW_PACKAGE_TESTS "Test that the Debian packages build, unpack and run" OFF)

# --- programs ---------------------------------------------------------------------------

# Man pages go in compressed, as Debian installs them; -n keeps the archive reproducible.
find_program(KEYSTOW_GZIP gzip REQUIRED)
set(keystow_man_pages keystow.1 bumpcheck.1)
set(keystow_compressed_man_pages)
foreach(page IN LISTS keystow_man_pages)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${KEYSTOW_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND keystow_compressed_man_pages ${compressed})
endforeach()
add_custom_target(keystow_man_pages ALL DEPENDS ${keystow_compressed_man_pages})
install(FILES ${keystow_compressed_man_pages}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/completion/keystow
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)

# --- emulator ---------------------------------------------------------------------------

# Files that name installed paths are written at install time, so that they name the prefix
# actually installed to (cmake --install --prefix, CPack's staging prefix), not the one
# configured. The template sees @KEYSTOW_PREFIX@, @KEYSTOW_BINDIR@, @KEYSTOW_LIBDIR@,
# @KEYSTOW_INCLUDEDIR@ (absolute), @KEYSTOW_LIBDIR_RELATIVE@, @KEYSTOW_INCLUDEDIR_RELATIVE@
# (to the prefix) and @KEYSTOW_TEEC_VERSION@.
function(keystow_install_configured template destination component)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    set(KEYSTOW_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KEYSTOW_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(KEYSTOW_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(KEYSTOW_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KEYSTOW_LIBDIR_RELATIVE \"${CMAKE_INSTALL_LIBDIR}\")
    set(KEYSTOW_INCLUDEDIR_RELATIVE \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KEYSTOW_TEEC_VERSION \"${KEYSTOW_TEEC_VERSION}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${template}\" \"\${target}\" @ONLY)
    # In install_manifest*.txt with every other file installed, so that it goes with them.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${target}\")
  " COMPONENT ${component})
endfunction()

if(KEYSTOW_TEEC STREQUAL "emulator")
  get_target_property(KEYSTOW_TEEC_VERSION teec VERSION)
  # pkg-config module `teec`, as a device SDK provides it: what a system-mode build of the
  # programs (-DKEYSTOW_TEEC=system) looks for.
  keystow_install_configured(${PROJECT_SOURCE_DIR}/cmake/teec.pc.in
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig emulator)
endif()

if(KEYSTOW_TEEC STREQUAL "emulator")
  keystow_install_configured(${PROJECT_SOURCE_DIR}/packaging/keystow-teed.service.in
    lib/systemd/system emulator)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/keystow-teed-start
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)
endif()

# --- Debian packages --------------------------------------------------------------------

# The Debian architecture of the binaries built here, not of the machine building them.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$"
     AND (CMAKE_LIBRARY_ARCHITECTURE MATCHES "gnueabihf$" OR CMAKE_CXX_COMPILER MATCHES "gnueabihf"))
    set(keystow_deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(keystow_deb_arch arm64)
  else()
    set(keystow_deb_arch "")
  endif()
else()
  find_program(KEYSTOW_DPKG dpkg)
  if(KEYSTOW_DPKG)
    execute_process(COMMAND ${KEYSTOW_DPKG} --print-architecture
      OUTPUT_VARIABLE keystow_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(KEYSTOW_DEB_ARCHITECTURE "${keystow_deb_arch}" CACHE STRING
  "Debian architecture of the packages (amd64, armhf, ...)")

# What provides libteec at run time. The emulated one is ABI-compatible only with programs
# built against its own header, so an emulator-mode package needs exactly it. A system-mode
# package needs the device's: dpkg-shlibdeps names it from the shlibs of the package that
# ships the libteec linked (Debian's libteec1: "libteec1 (>= 3.19.0)"), when dpkg knows
# that package (optee-client-dev installed, natively or as optee-client-dev:armhf) or the
# library lies in a package tree with its DEBIAN/ directory (dpkg-deb -R). A library from
# anywhere else (an SDK, a dpkg -x unpack) comes with no package name: it is then
# KEYSTOW_DEB_TEEC_DEPENDS's to give.
set(KEYSTOW_DEB_RELEASE 1)
set(KEYSTOW_DEB_TEEC_DEPENDS "auto" CACHE STRING
  "Depends entry of the keystow package for libteec: auto (keystow-emulator in emulator mode, what dpkg-shlibdeps finds in system mode), none, or an entry such as 'libteec1'")
if(KEYSTOW_DEB_TEEC_DEPENDS STREQUAL "auto")
  if(KEYSTOW_TEEC STREQUAL "emulator")
    set(keystow_teec_depends "keystow-emulator (= ${PROJECT_VERSION}-${KEYSTOW_DEB_RELEASE})")
  else()
    set(keystow_teec_depends "")
  endif()
elseif(KEYSTOW_DEB_TEEC_DEPENDS STREQUAL "none")
  set(keystow_teec_depends "")
else()
  set(keystow_teec_depends "${KEYSTOW_DEB_TEEC_DEPENDS}")
endif()

# keystow_teec_package(<out>): the Debian package that ships the libteec linked in system
# mode, as dpkg-shlibdeps will find it: the one dpkg says owns the file, else the one whose
# DEBIAN/control lies above it. Empty when there is none.
function(keystow_teec_package out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TEEC_LIBRARY)
    return()
  endif()
  file(REAL_PATH "${TEEC_LIBRARY}" library)
  find_program(KEYSTOW_DPKG_QUERY dpkg-query)
  # With /usr merged, dpkg may know the file under /lib rather than /usr/lib.
  set(candidates "${library}")
  if(library MATCHES "^/usr(/.*)$")
    list(APPEND candidates "${CMAKE_MATCH_1}")
  endif()
  if(KEYSTOW_DPKG_QUERY)
    foreach(candidate IN LISTS candidates)
      execute_process(COMMAND ${KEYSTOW_DPKG_QUERY} -S "${candidate}"
        OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
      # "libteec1:armhf: /usr/lib/arm-linux-gnueabihf/libteec.so.1.0.0"
      if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  get_filename_component(dir "${library}" DIRECTORY)
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    if(EXISTS "${dir}/DEBIAN/control")
      file(STRINGS "${dir}/DEBIAN/control" package REGEX "^Package: ")
      string(REGEX REPLACE "^Package: *" "" package "${package}")
      set(${out} "${package}" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endfunction()

# The client's other half: Debian's libteec<N> (source optee-client) comes with
# tee-supplicant, without which OP-TEE cannot load a TA from the file system or reach its
# storage. A device integrator's own client may start it some other way.
set(KEYSTOW_DEB_TEEC_RECOMMENDS "auto" CACHE STRING
  "Recommends entry of the keystow package: auto (tee-supplicant when libteec is Debian's libteec<N>), none, or an entry")
set(keystow_teec_recommends "")
if(KEYSTOW_TEEC STREQUAL "system")
  if(keystow_teec_depends MATCHES "^([^ ,(]+)")
    set(keystow_teec_deb "${CMAKE_MATCH_1}")
  else()
    keystow_teec_package(keystow_teec_deb)
  endif()
  if(NOT keystow_teec_deb AND KEYSTOW_DEB_TEEC_DEPENDS STREQUAL "auto")
    message(STATUS "keystow package: no Debian package is known to ship ${TEEC_LIBRARY}, so "
      "its Depends names none for libteec; name one with -DKEYSTOW_DEB_TEEC_DEPENDS=")
  endif()
  if(KEYSTOW_DEB_TEEC_RECOMMENDS STREQUAL "auto" AND keystow_teec_deb MATCHES "^libteec[0-9]+$")
    set(keystow_teec_recommends tee-supplicant)
  endif()
endif()
if(NOT KEYSTOW_DEB_TEEC_RECOMMENDS MATCHES "^(auto|none)$")
  set(keystow_teec_recommends "${KEYSTOW_DEB_TEEC_RECOMMENDS}")
endif()

set(CPACK_PACKAGE_NAME keystow)
set(CPACK_PACKAGE_VENDOR "keystow developers")
set(CPACK_PACKAGE_CONTACT "keystow developers <keystow@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Seal files with a key that never leaves the secure world")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs)
if(KEYSTOW_TEEC STREQUAL "emulator")
  list(APPEND CPACK_COMPONENTS_ALL emulator)
endif()
if(KEYSTOW_OPTEE_TA)
  list(APPEND CPACK_COMPONENTS_ALL ta)
endif()
set(CPACK_COMPONENT_PROGRAMS_DISPLAY_NAME "keystow and bumpcheck")
set(CPACK_COMPONENT_EMULATOR_DISPLAY_NAME "emulated secure world")
set(CPACK_COMPONENT_TA_DISPLAY_NAME "TAs for OP-TEE")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEYSTOW_DEB_RELEASE})
if(KEYSTOW_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KEYSTOW_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find libteec to read the programs, in the build tree or wherever
# the device's was found (a sysroot, a prefix), not only in the system's directories.
if(KEYSTOW_TEEC STREQUAL "emulator")
  get_target_property(keystow_teec_dir teec BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${keystow_teec_dir})
elseif(TEEC_LIBRARY)
  get_filename_component(keystow_teec_dir "${TEEC_LIBRARY}" DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${keystow_teec_dir})
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME keystow)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
"Seal files with a key that never leaves the secure world
 keystow is a client of a sealing trusted application in an OP-TEE secure world: the TA
 generates the root key, seals files into blobs bound to the device, unseals them, rotates
 or deletes the key and tests itself. bumpcheck is a one-shot demo client of a counter TA.
 Both talk to the secure world only through the TEE Client API (libteec).")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${keystow_teec_depends}")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "${keystow_teec_recommends}")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME keystow-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION
"Emulated secure world for keystow
 An emulated OP-TEE secure world for machines without a TEE: a TEE Client API library
 (libteec, its header and pkg-config module) and the daemon keystow-teed, which hosts an
 emulated sealing TA and a counter TA. Includes a systemd unit and a start script.")
# It installs libteec.so.1 and tee_client_api.h where a platform's TEE client would.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_CONFLICTS "libteec1, libteec-dev")

set(CPACK_DEBIAN_TA_PACKAGE_NAME keystow-ta)
set(CPACK_DEBIAN_TA_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TA_DESCRIPTION
"Trusted applications of keystow for an OP-TEE secure world
 The two TAs for an OP-TEE secure world: the sealing TA that keystow talks to and the
 counter TA of bumpcheck, built with the platform's OP-TEE TA dev kit and signed for it.
 They are installed to /lib/optee_armtz, where OP-TEE's tee-supplicant loads TAs from.
 .
 What they need from the device: an OP-TEE OS built from the release whose TA dev kit
 built them, with the public key of the key that signed them (TA_PUBLIC_KEY; the dev
 kit's default key is OP-TEE's public test key, for development only), with trusted
 storage, and a running tee-supplicant that serves TA loading and the REE file system.")
# A TA image is OP-TEE's signed format, not an ELF file dpkg-shlibdeps could read, and
# needs no library of the normal world.
set(CPACK_DEBIAN_TA_PACKAGE_SHLIBDEPS OFF)

include(CPack)

# --- the package test ------------------------------------------------------------------

if(KEYSTOW_PACKAGE_TESTS AND TARGET keystow-teed)
  enable_testing()
  add_test(NAME package_install
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 900 RUN_SERIAL ON)
endif()
