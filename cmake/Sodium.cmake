# SPDX-License-Identifier: MIT
# vaduv::sodium, the libsodium the sealed form is built on. On Linux Debian's, through
# pkg-config. For Windows, where Debian ships none, the static build scripts/sodium-windows.sh
# makes once per machine from Debian's source package: VADUV_SODIUM_ROOT (the toolchain files
# name its default) holds include/, lib/libsodium.a and its LICENSE. A build without it must
# be asked for (-DVADUV_WITH_SODIUM=OFF), so that a DLL that refuses every key is never made by
# accident.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(vaduv_sodium INTERFACE)
  target_link_libraries(vaduv_sodium INTERFACE PkgConfig::SODIUM)
  add_library(vaduv::sodium ALIAS vaduv_sodium)
  return()
endif()

set(VADUV_SODIUM_ROOT "${VADUV_SODIUM_ROOT}" CACHE PATH "libsodium built for the target (include/, lib/)")
# Outside the target's system root: not re-rooted like the toolchain's own search paths.
find_path(VADUV_SODIUM_INCLUDE_DIR sodium.h PATHS "${VADUV_SODIUM_ROOT}/include"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(VADUV_SODIUM_LIBRARY NAMES libsodium.a PATHS "${VADUV_SODIUM_ROOT}/lib"
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VADUV_SODIUM_INCLUDE_DIR OR NOT VADUV_SODIUM_LIBRARY)
  unset(VADUV_SODIUM_INCLUDE_DIR CACHE) # looked for again at the next configure
  unset(VADUV_SODIUM_LIBRARY CACHE)
  message(FATAL_ERROR "No libsodium for this Windows target in \"${VADUV_SODIUM_ROOT}\" "
    "(VADUV_SODIUM_ROOT). Debian ships none for mingw: scripts/setup-windows.sh builds it once "
    "from Debian's source package (about 5 minutes a target). Or configure with "
    "-DVADUV_WITH_SODIUM=OFF for a library without sealing, which refuses every key.")
endif()
add_library(vaduv_sodium INTERFACE)
target_include_directories(vaduv_sodium SYSTEM INTERFACE ${VADUV_SODIUM_INCLUDE_DIR})
# Linked in whole: without SODIUM_STATIC its header would ask for the functions from a DLL.
target_link_libraries(vaduv_sodium INTERFACE ${VADUV_SODIUM_LIBRARY})
target_compile_definitions(vaduv_sodium INTERFACE SODIUM_STATIC=1)
add_library(vaduv::sodium ALIAS vaduv_sodium)
set(VADUV_SODIUM_LICENSE "${VADUV_SODIUM_ROOT}/LICENSE")
