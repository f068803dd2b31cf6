# SPDX-License-Identifier: MIT
# The library's entry points, read from the public header: every declaration of the form
#   VADUV_API <type> VADUV_CALL vaduv_Name(...)
# at the start of a line. The .def file and the export checks derive from this one list, so a
# new entry point cannot be forgotten in either.
function(vaduv_entry_points header out_var)
  file(READ "${header}" text)
  string(REGEX MATCHALL "\nVADUV_API[^\n;(]*VADUV_CALL[ \t]*vaduv_[A-Za-z0-9_]+[ \t]*\\(" decls "${text}")
  set(names "")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*VADUV_CALL[ \t]*(vaduv_[A-Za-z0-9_]+).*" "\\1" name "${decl}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "no entry points found in ${header}")
  endif()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
