# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 toolchain files: include it after setting VADUV_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1) # Windows 7 and later

# The -posix compilers: GCC 12's -win32 flavour has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${VADUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VADUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VADUV_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VADUV_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the target")
set(CMAKE_DLLTOOL ${VADUV_MINGW_TRIPLE}-dlltool CACHE FILEPATH "dlltool of the target")

set(CMAKE_FIND_ROOT_PATH /usr/${VADUV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libsodium for this target, which Debian does not ship for mingw: scripts/sodium-windows.sh
# builds it once per machine into this folder (VADUV_SODIUM_CACHE moves it).
if(NOT VADUV_SODIUM_ROOT)
  if(DEFINED ENV{VADUV_SODIUM_CACHE})
    set(VADUV_SODIUM_ROOT $ENV{VADUV_SODIUM_CACHE}/${VADUV_MINGW_TRIPLE})
  else()
    set(VADUV_SODIUM_ROOT /var/cache/vaduv-sodium/${VADUV_MINGW_TRIPLE})
  endif()
endif()
