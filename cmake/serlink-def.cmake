# SPDX-License-Identifier: MIT
# Writes the module-definition file shipped with serlink.dll and builds the import library from it.
#
# The names and their decoration come from the linker (--output-def), the order and the expected
# set from the public header. On 32-bit Windows a client compiled from the header calls
# _Name@N (__stdcall, N = bytes of arguments) while the DLL exports the plain Name, so the .def
# lists Name@N and the import library is made with --kill-at: decorated symbols that import the
# plain names. The import library the linker writes itself holds plain symbols, which such a client
# cannot link against.
#
# With MSVC_DLLTOOL (llvm-dlltool) it also writes MSVC_IMPLIB, the same import library in the form
# Visual C++ links against (decorated symbols whose import name type is "undecorate", as the
# Microsoft linker makes them when it links a DLL with a .def).
#
#   cmake -DLINKER_DEF=... -DNAMES=a,b,c -DDEF=serlink.def -DDLLTOOL=... -DIMPLIB=serlink.dll.a
#         -DDLL_NAME=serlink.dll [-DMSVC_DLLTOOL=... -DMSVC_IMPLIB=serlink.lib -DMSVC_MACHINE=i386]
#         -P serlink-def.cmake

foreach(var LINKER_DEF NAMES DEF DLLTOOL IMPLIB DLL_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "serlink-def.cmake: ${var} not given")
  endif()
endforeach()

# Lines like "    COM_Open = COM_Open@4 @7" (32-bit) or "    COM_Open @7" (64-bit).
file(STRINGS ${LINKER_DEF} lines)
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_0-9]+)( = ([A-Za-z_0-9@]+))?[ \t]+@[0-9]+")
    set(name ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_3)
      set(decorated_${name} ${CMAKE_MATCH_3})
    else()
      set(decorated_${name} ${name})
    endif()
    list(APPEND exported ${name})
  endif()
endforeach()

string(REPLACE "," ";" wanted "${NAMES}")
set(missing)
set(entries)
foreach(name IN LISTS wanted)
  if(NOT DEFINED decorated_${name})
    list(APPEND missing ${name})
  endif()
  string(APPEND entries "  ${decorated_${name}}\n")
endforeach()
set(extra ${exported})
list(REMOVE_ITEM extra ${wanted})
if(missing OR extra)
  message(FATAL_ERROR "${DLL_NAME} exports differ from the header: missing [${missing}], "
                      "not in the header [${extra}]")
endif()

set(def "; ${DLL_NAME}: the functions of serlink.h. Every one is __stdcall and is exported under\n")
string(APPEND def "; its plain name; on 32-bit Windows the names below carry the decoration (Name@N)\n")
string(APPEND def "; that a client's compiler refers to, for building an import library.\n")
string(APPEND def "LIBRARY ${DLL_NAME}\nEXPORTS\n${entries}")
file(WRITE ${DEF} "${def}")

# Run beside the library, so that its members are not named after the build directory.
get_filename_component(implib_dir ${IMPLIB} DIRECTORY)
get_filename_component(implib_name ${IMPLIB} NAME)
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${DEF} --dllname ${DLL_NAME}
                        --output-lib ${implib_name}
                WORKING_DIRECTORY ${implib_dir}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed (${rc})")
endif()

if(MSVC_DLLTOOL)
  get_filename_component(msvc_name ${MSVC_IMPLIB} NAME)
  execute_process(COMMAND ${MSVC_DLLTOOL} -m ${MSVC_MACHINE} -k -d ${DEF} -D ${DLL_NAME}
                          -l ${msvc_name}
                  WORKING_DIRECTORY ${implib_dir}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "llvm-dlltool failed (${rc})")
  endif()
endif()
