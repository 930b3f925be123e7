# SPDX-License-Identifier: MIT
# Makes the Windows release: a zip holding one folder with the library (serlink.dll, its import
# libraries serlink.lib and serlink.dll.a, serlink.def, serlink.h), corvane.exe, a README for
# Windows users and the licence, both of which get CR LF line ends whatever the checkout has.
#   cmake -DNAME=serlink-1.0.0-win32 -DDIR=<build dir> -DFILES="a|b|..." -DREADME=<file>
#         -DLICENSE=<file> [-DSTRIP=<strip>] -P release.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" FILES "${FILES}")
set(stage ${DIR}/release/${NAME})
file(REMOVE_RECURSE ${DIR}/release)
file(MAKE_DIRECTORY ${stage})
foreach(f IN LISTS FILES)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "The Windows release needs ${f}, which the build did not make")
  endif()
  file(COPY "${f}" DESTINATION ${stage})
endforeach()
# The programs without their symbol tables, as users get them.
if(STRIP)
  foreach(program corvane.exe serlink.dll)
    execute_process(COMMAND ${STRIP} ${stage}/${program} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Could not strip ${program}")
    endif()
  endforeach()
endif()
foreach(pair "README|README.txt" "LICENSE|LICENSE.txt")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  file(READ "${${source}}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${stage}/${target} "${text}")
endforeach()
file(REMOVE ${DIR}/${NAME}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${DIR}/${NAME}.zip --format=zip ${NAME}
  WORKING_DIRECTORY ${DIR}/release RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Could not make ${DIR}/${NAME}.zip")
endif()
