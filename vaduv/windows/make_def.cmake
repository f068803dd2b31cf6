# SPDX-License-Identifier: MIT
# Writes vaduv.def from the linker's list of exports (-Wl,--output-def), after checking that it
# names exactly the entry points of the header; on 32-bit Windows the names keep their
# __stdcall argument size ("vaduv_Ping@8"), which `lib /def /machine:x86` needs to make an
# import library whose calls bind the plain names, and an import library is made from it.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/EntryPoints.cmake)
vaduv_entry_points("${HEADER}" expected)

file(STRINGS "${LINKED_DEF}" lines)
set(names "")
set(entries "")
foreach(line IN LISTS lines)
  # "    name @1", or with --kill-at "    name = name@8 @1"
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)( = ([A-Za-z0-9_@]+))? @[0-9]+")
    set(name ${CMAKE_MATCH_1})
    set(entry ${name})
    if(BITS EQUAL 4)
      set(entry "${CMAKE_MATCH_3}")
      if(NOT entry MATCHES "^${name}@[0-9]+$")
        message(FATAL_ERROR "${name} is not __stdcall in the 32-bit DLL (${line})")
      endif()
    endif()
    list(APPEND names ${name})
    list(APPEND entries ${entry})
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "the DLL exports ${names}\nthe header declares ${expected}")
endif()

list(SORT entries)
set(text "; The entry points of vaduv.dll, as declared in defines.h.\nLIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(APPEND text "    ${entry}\n")
endforeach()
file(WRITE "${DEF}" "${text}")

if(BITS EQUAL 4)
  execute_process(COMMAND ${DLLTOOL} -d "${DEF}" -D "${DLL_NAME}" -l "${IMPORT_LIBRARY}" -k
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DLLTOOL} could not make ${IMPORT_LIBRARY}")
  endif()
endif()
