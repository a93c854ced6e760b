# How the programs find their libraries, built and installed.
#
# In the build tree a program needs the directory of the libteec it was linked with (the
# emulator's, or an SDK's outside the system's directories), and CMake links it with that
# directory as its RUNPATH. Installed, it finds its libraries in the system's directories.
#
# CMake rewrites the RUNPATH of an installed target, and to be able to, links the build-tree
# program with a RUNPATH that ends in an empty element (a trailing ':'). The loader takes an
# empty element for the current directory: the program would load a libteec planted wherever
# it is started from, as root too. So the programs are installed as files, not as targets:
# CMake then has nothing to rewrite and links them with their directories alone, and the
# installed copy loses its RUNPATH here (and is stripped, as a target would be, on request).
#
# An installation outside the system's directories (scripts/run.sh's, into ~/.local) keeps
# the emulator's libteec in its own lib/, where the loader does not look:
# KEYSTOW_INSTALL_RUNPATH (e.g. $ORIGIN/../lib) is then the installed programs' RUNPATH. The
# build-tree program is linked with it after its own directories, so that the installed
# copy's RUNPATH is cut down to it in place (an ELF file's RUNPATH can shrink, not grow).
set(KEYSTOW_INSTALL_RUNPATH "" CACHE STRING
  "RUNPATH of the installed keystow and bumpcheck (empty: none, the system's libteec)")

function(keystow_install_program target component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(installed "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  endif()
  if(KEYSTOW_INSTALL_RUNPATH)
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "${KEYSTOW_INSTALL_RUNPATH}")
    string(REPLACE "$" "\\$" runpath "${KEYSTOW_INSTALL_RUNPATH}")
    set(set_runpath "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${runpath}\")")
  else()
    set(set_runpath "file(RPATH_REMOVE FILE \"${installed}\")")
  endif()
  install(CODE "
    ${set_runpath}
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${installed}\")
    endif()
  " COMPONENT ${component})
endfunction()
