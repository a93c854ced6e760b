# The two TAs (ta/counter, ta/sealing) for an OP-TEE secure world, built with OP-TEE's TA
# dev kit through their Makefiles, and installed to /lib/optee_armtz, where OP-TEE's
# tee-supplicant loads TAs from, as component `ta` (the Debian package keystow-ta).
#
#   -DKEYSTOW_OPTEE_TA=ON -DTA_DEV_KIT_DIR=/path/to/export-ta_arm32 [-DTA_SIGN_KEY=key.pem]
#
# The dev kit is the device's (its SDK ships export-ta_arm32 from the OP-TEE OS build the
# device runs), or one scripts/build-optee-ta.sh built. Without TA_SIGN_KEY the TAs are
# signed with the dev kit's default key, which only an OP-TEE built with it accepts.

option(KEYSTOW_OPTEE_TA "Build the counter and sealing TAs with an OP-TEE TA dev kit (TA_DEV_KIT_DIR)" OFF)
if(NOT KEYSTOW_OPTEE_TA)
  return()
endif()

set(TA_DEV_KIT_DIR "$ENV{TA_DEV_KIT_DIR}" CACHE PATH
  "OP-TEE TA dev kit: the export-ta_arm32 directory of the device's OP-TEE OS build")
if(NOT TA_DEV_KIT_DIR)
  message(FATAL_ERROR "KEYSTOW_OPTEE_TA needs TA_DEV_KIT_DIR: the TA dev kit (export-ta_arm32) "
    "from the device's SDK, or build-ta/ta_dev_kit after scripts/build-optee-ta.sh")
endif()
# Not resolved further: build-ta/ta_dev_kit, a link, follows scripts/build-optee-ta.sh.
get_filename_component(TA_DEV_KIT_DIR "${TA_DEV_KIT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
if(NOT EXISTS "${TA_DEV_KIT_DIR}/mk/ta_dev_kit.mk")
  message(FATAL_ERROR "TA_DEV_KIT_DIR=${TA_DEV_KIT_DIR} is no TA dev kit (no mk/ta_dev_kit.mk)")
endif()

set(TA_SIGN_KEY "" CACHE FILEPATH
  "Private key (PEM) the TAs are signed with; empty: the dev kit's default key (development only)")
if(TA_SIGN_KEY AND NOT EXISTS "${TA_SIGN_KEY}")
  message(FATAL_ERROR "TA_SIGN_KEY=${TA_SIGN_KEY}: no such file")
endif()

# The toolchain file's prefix when cross compiling for armhf; a TA is built by the same tools.
if(KEYSTOW_CROSS_PREFIX)
  set(keystow_optee_ta_cross_default "${KEYSTOW_CROSS_PREFIX}")
else()
  set(keystow_optee_ta_cross_default "arm-linux-gnueabihf-")
endif()
set(KEYSTOW_OPTEE_TA_CROSS_COMPILE "${keystow_optee_ta_cross_default}" CACHE STRING
  "Prefix of the cross tools the TAs are built with (the dev kit's CROSS_COMPILE)")

# The dev kit's signing script needs python3 with the cryptography module; the first python3
# on PATH (pyenv, a virtualenv) may lack it, so the system's is preferred.
find_program(KEYSTOW_OPTEE_TA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KEYSTOW_OPTEE_TA_PYTHON3 python3 REQUIRED)
execute_process(COMMAND ${KEYSTOW_OPTEE_TA_PYTHON3} -c "import cryptography"
  RESULT_VARIABLE keystow_optee_ta_python_ok OUTPUT_QUIET ERROR_QUIET)
if(NOT keystow_optee_ta_python_ok EQUAL 0)
  message(FATAL_ERROR "${KEYSTOW_OPTEE_TA_PYTHON3} cannot import cryptography, which the dev kit "
    "signs TAs with (Debian: python3-cryptography); name another with -DKEYSTOW_OPTEE_TA_PYTHON3=")
endif()
# The dev kit's build is GNU make's, whatever generator builds the rest.
find_program(KEYSTOW_OPTEE_TA_MAKE NAMES gmake make REQUIRED)

add_custom_target(optee_ta ALL)
foreach(ta IN ITEMS counter sealing)
  set(source ${PROJECT_SOURCE_DIR}/ta/${ta})
  file(STRINGS ${source}/Makefile binary REGEX "^BINARY *=")
  string(REGEX REPLACE "^BINARY *= *" "" uuid "${binary}")
  set(out ${PROJECT_BINARY_DIR}/optee-ta/${ta})
  set(image ${out}/${uuid}.ta)
  set(sign_key)
  if(TA_SIGN_KEY)
    get_filename_component(key "${TA_SIGN_KEY}" ABSOLUTE)
    set(sign_key TA_SIGN_KEY=${key})
  endif()
  # The dev kit tracks the sources itself, so it runs every time. It signs again only when
  # the image is older than the key file, which a key changed for an older one is not: the
  # image is removed first, and signing again takes a moment. The outer make's flags
  # (jobserver, -s, variables from its command line) are not the dev kit's.
  add_custom_target(optee_ta_${ta}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${image}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
      ${KEYSTOW_OPTEE_TA_MAKE} -C ${source} O=${out} TA_DEV_KIT_DIR=${TA_DEV_KIT_DIR}
      CROSS_COMPILE=${KEYSTOW_OPTEE_TA_CROSS_COMPILE} PYTHON3=${KEYSTOW_OPTEE_TA_PYTHON3} ${sign_key}
    BYPRODUCTS ${image}
    COMMENT "Building the ${ta} TA (${uuid}.ta) with the OP-TEE TA dev kit"
    VERBATIM)
  add_dependencies(optee_ta optee_ta_${ta})
  # Absolute: OP-TEE's tee-supplicant looks for TAs there, whatever the prefix.
  install(FILES ${image} DESTINATION /lib/optee_armtz COMPONENT ta)
endforeach()
