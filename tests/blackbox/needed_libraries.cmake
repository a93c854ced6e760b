# Checks that ELF files load no shared library but those allowed: a one-shot program pays for
# every library it needs at each start (opening, mapping, relocating), and a device has to
# ship each of them.
#
#   cmake -DREADELF=<readelf> -DFILES=<file|file...> -DALLOWED=<regex> -P needed_libraries.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${FILES}")
set(problems "")
foreach(file IN LISTS files)
  execute_process(COMMAND ${READELF} -d ${file} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    string(APPEND problems "\n  ${file}: readelf failed: ${error}")
    continue()
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[([^]]*)\\]$" "\\1" library "${entry}")
    if(NOT library MATCHES "${ALLOWED}")
      string(APPEND problems "\n  ${file} needs ${library}")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "libraries beyond ${ALLOWED}:${problems}")
endif()
