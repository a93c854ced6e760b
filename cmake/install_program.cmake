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
function(keystow_install_program target component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(installed "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  endif()
  install(CODE "
    file(RPATH_REMOVE FILE \"${installed}\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${installed}\")
    endif()
  " COMPONENT ${component})
endfunction()
