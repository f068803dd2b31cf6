# SPDX-License-Identifier: MIT
# vaduv.dll as Windows programs expect it: every entry point under its plain name ("vaduv_Ping",
# also on 32-bit Windows where the compiler decorates __stdcall names as "_vaduv_Ping@8"),
# with an import library for mingw programs and a .def file for MSVC's `lib /def`.
set_target_properties(vaduv PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
set(vaduv_linked_def ${CMAKE_CURRENT_BINARY_DIR}/vaduv-linked.def)
target_link_options(vaduv PRIVATE -Wl,--output-def,${vaduv_linked_def})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(vaduv PRIVATE -Wl,--kill-at)
endif()
# The .def from the link, checked against the header; on 32-bit also the import library, since
# the linker's own one would name the plain symbols instead of the decorated ones callers use.
add_custom_command(TARGET vaduv POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/common/vaduv/defines.h
          -DLINKED_DEF=${vaduv_linked_def} -DDEF=$<TARGET_FILE_DIR:vaduv>/vaduv.def
          -DDLL_NAME=$<TARGET_FILE_NAME:vaduv> -DIMPORT_LIBRARY=$<TARGET_LINKER_FILE:vaduv>
          -DDLLTOOL=${CMAKE_DLLTOOL} -DBITS=${CMAKE_SIZEOF_VOID_P}
          -P ${CMAKE_CURRENT_LIST_DIR}/make_def.cmake
  VERBATIM)
