# Checks that the programs and libraries of a build, as built and as installed, never make
# the loader search the current directory: every RUNPATH and RPATH element is an absolute
# directory or one relative to the file itself ($ORIGIN). An empty element, or a relative one,
# is taken relative to whatever directory the program is started from, so a library planted
# there would be loaded, as root too. Installed files also name no directory of the build tree.
#
#   cmake -DREADELF=<readelf> -DBUILD_DIR=<build tree> -DSCRATCH_DIR=<empty directory>
#         -DFILES=<file|file...> -DMODULE_DIRS=<directory|...> -P runpath_check.cmake
#
# FILES are checked as built, every *.so in MODULE_DIRS too; then the whole build is installed
# into SCRATCH_DIR and every ELF file installed is checked.
cmake_minimum_required(VERSION 3.25)

set(problems "")

# Appends to `problems` what is wrong with the search paths of the ELF file `file`.
function(check_search_path file installed)
  execute_process(COMMAND ${READELF} -d ${file} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    set(problems "${problems}\n  ${file}: readelf failed: ${error}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\(([A-Z]+)\\).*\\[([^]]*)\\]$" "\\1" kind "${entry}")
    string(REGEX REPLACE "^\\(([A-Z]+)\\).*\\[([^]]*)\\]$" "\\2" value "${entry}")
    # Split by hand: a list would drop the empty elements this looks for.
    set(rest "${value}")
    while(TRUE)
      string(FIND "${rest}" ":" colon)
      if(colon EQUAL -1)
        set(element "${rest}")
      else()
        string(SUBSTRING "${rest}" 0 ${colon} element)
        math(EXPR after "${colon} + 1")
        string(SUBSTRING "${rest}" ${after} -1 rest)
      endif()
      if(element STREQUAL "")
        set(problems "${problems}\n  ${file}: ${kind} [${value}] has an empty element (the current directory)")
      elseif(NOT element MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        set(problems "${problems}\n  ${file}: ${kind} [${value}] has the relative element '${element}'")
      elseif(installed AND (element STREQUAL BUILD_DIR OR element MATCHES "^${BUILD_DIR_PATTERN}/"))
        set(problems "${problems}\n  ${file}: ${kind} [${value}] names the build tree")
      endif()
      if(colon EQUAL -1)
        break()
      endif()
    endwhile()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" BUILD_DIR_PATTERN "${BUILD_DIR}")

string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" module_dirs "${MODULE_DIRS}")
foreach(dir IN LISTS module_dirs)
  file(GLOB modules "${dir}/*.so")
  if(NOT modules)
    set(problems "${problems}\n  ${dir}: no modules")
  endif()
  list(APPEND files ${modules})
endforeach()
foreach(file IN LISTS files)
  check_search_path(${file} FALSE)
endforeach()

file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH_DIR}/usr
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES FALSE "${SCRATCH_DIR}/*")
set(installed_elf 0)
foreach(file IN LISTS installed)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    math(EXPR installed_elf "${installed_elf} + 1")
    check_search_path(${file} TRUE)
  endif()
endforeach()
list(LENGTH files built)
if(installed_elf LESS built)
  set(problems "${problems}\n  ${installed_elf} ELF files installed, fewer than the ${built} built")
endif()
file(REMOVE_RECURSE ${SCRATCH_DIR})

if(problems)
  message(FATAL_ERROR "library search paths that reach the current directory or the build tree:${problems}")
endif()
list(JOIN files "\n  " checked)
message(STATUS "${built} files built and ${installed_elf} installed search no relative directory:\n  ${checked}")
