# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model:
# the win32 variant has no std::thread). The Windows dependencies and Qt live in
# a cache outside the checkout that scripts/setup windows fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVIRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVIRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVIRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVIRA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TOLVIRA_MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${TOLVIRA_MINGW_TRIPLE}-gcc-ranlib-posix)

if(NOT TOLVIRA_WINDOWS_CACHE)
  if(DEFINED ENV{TOLVIRA_WINDOWS_CACHE})
    set(TOLVIRA_WINDOWS_CACHE "$ENV{TOLVIRA_WINDOWS_CACHE}")
  else()
    set(TOLVIRA_WINDOWS_CACHE /var/cache/tolvira-windows)
  endif()
endif()
# try_compile projects see the toolchain file again; hand the cache folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVIRA_WINDOWS_CACHE)

set(CMAKE_FIND_ROOT_PATH
    /usr/${TOLVIRA_MINGW_TRIPLE}
    ${TOLVIRA_WINDOWS_CACHE}/prefix
    ${TOLVIRA_WINDOWS_CACHE}/qt)
set(CMAKE_PREFIX_PATH ${TOLVIRA_WINDOWS_CACHE}/prefix ${TOLVIRA_WINDOWS_CACHE}/qt)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Qt's package files look for their host tools (moc, rcc, uic) through the
# native Qt under QT_HOST_PATH, so packages are searched in both places.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# pkg-config sees only the cache's .pc files, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} ${TOLVIRA_WINDOWS_CACHE}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(TOLVIRA_WINE NAMES wine64 wine)
if(TOLVIRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVIRA_WINE})
endif()
