# SPDX-License-Identifier: MIT
# The Windows package: one zip with vaduv.dll, its import library for mingw (libvaduv.dll.a)
# and vaduv.def (for MSVC's lib), the headers, a CMake package and a pkg-config file, the
# command-line peer, the manual pages as text, the licences (libsodium's too, since it is
# linked in) and a README of its own for Windows.
#   cpack -G ZIP --config build-win64/CPackConfig.cmake   (scripts/package-windows.sh does all)
if(TARGET vaduv)
  install(TARGETS vaduv vaduv_headers EXPORT vaduvTargets RUNTIME DESTINATION bin
          ARCHIVE DESTINATION lib INCLUDES DESTINATION include)
  install(FILES $<TARGET_FILE_DIR:vaduv>/vaduv.def DESTINATION lib)
  install(FILES ${VADUV_PUBLIC_HEADERS} DESTINATION include/vaduv)
  # What Linux integrators get from libvaduv-dev, for a MinGW one: the CMake package
  # (find_package(vaduv) with CMAKE_PREFIX_PATH at the unpacked zip) and a pkg-config file
  # that finds the zip from where it lies.
  include(CMakePackageConfigHelpers)
  install(EXPORT vaduvTargets NAMESPACE vaduv:: DESTINATION lib/cmake/vaduv)
  configure_package_config_file(vaduvConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/vaduvConfig.cmake
    INSTALL_DESTINATION lib/cmake/vaduv)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vaduvConfigVersion.cmake
    COMPATIBILITY AnyNewerVersion) # the C interface is unchanged since 1.0
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vaduvConfig.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/vaduvConfigVersion.cmake DESTINATION lib/cmake/vaduv)
  set(pc_to_prefix ../..)
  configure_file(vaduv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vaduv.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vaduv.pc DESTINATION lib/pkgconfig)
endif()
if(TARGET vaduv_cli)
  install(TARGETS vaduv_cli RUNTIME DESTINATION bin)
endif()

# The manual pages as plain text, rendered at build time from the same sources as the Linux
# ones (groff: UTF-8 without overstriking or escape sequences, as Notepad shows text).
find_program(VADUV_GROFF groff REQUIRED)
set(vaduv_manuals "")
foreach(page vaduv.1 libvaduv.3 vaduv-peers.5)
  set(text ${CMAKE_CURRENT_BINARY_DIR}/doc/${page}.txt)
  add_custom_command(OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND ${VADUV_GROFF} -Kutf8 -man -Tutf8 -P-cbou ${CMAKE_CURRENT_LIST_DIR}/man/${page} > ${text}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/${page}
    COMMENT "Rendering the manual page ${page} as text"
    VERBATIM)
  list(APPEND vaduv_manuals ${text})
endforeach()
add_custom_target(vaduv_manuals ALL DEPENDS ${vaduv_manuals})
install(FILES ${vaduv_manuals} DESTINATION doc)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/README-windows.md DESTINATION .)
if(VADUV_WITH_SODIUM)
  install(FILES ${VADUV_SODIUM_LICENSE} DESTINATION . RENAME LICENSE.libsodium)
endif()
# The mingw-w64 runtime (winpthreads asks for its notice in every copy) and GCC's runtime
# libraries are linked into both programs: their terms, as Debian's packages state them.
foreach(licence mingw-w64:mingw-w64-common gcc-runtime:gcc-mingw-w64-base)
  string(REPLACE ":" ";" licence ${licence})
  list(GET licence 0 name)
  list(GET licence 1 package)
  set(file /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: the Windows zip must carry the terms of the "
                        "mingw-w64 runtime it links in (scripts/setup-windows.sh installs it)")
  endif()
  install(FILES ${file} DESTINATION . RENAME LICENSE.${name})
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(vaduv_windows_arch win32)
else()
  set(vaduv_windows_arch win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vaduv)
set(CPACK_PACKAGE_VENDOR "vaduv developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vaduv-${PROJECT_VERSION}-${vaduv_windows_arch})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
include(CPack)
