# The Windows build (windows preset, cmake/mingw-w64-x86_64.cmake): the
# dependencies come from the cache scripts/setup windows fills, the header-only
# libraries from the header links in it. No ICU, PulseAudio or PocketSphinx, and
# no service stack (it stays a Linux program).
#
# TOLVIRA_WINDOWS_LAYERS names the Qt-free layers (src/<layer>) this build
# compiles, every one of them, and with them their unit tests (tests/unit/<layer>);
# the Qt views follow with Qt (TOLVIRA_WINDOWS_QT below). TOLVIRA_WINDOWS_TESTS
# names the test programs among those that run under Wine; the rest need Linux
# (the service stack, PulseAudio, POSIX time zones).
set(TOLVIRA_WINDOWS_LAYERS common audio protocol storage service speech channel caption composition)
# common_tests: the executor, bounded JSON and the library loader (a DLL beside
# the test, one planted in the working directory); storage_tests: the store with
# DPAPI; service_windows_tests: Windows' root store in the links' TLS context;
# audio_capture_tests: the reading loop, mixing and packet gathering;
# audio_wasapi_tests: WASAPI against the PulseAudio endpoints Wine shows;
# peer_json_tests: the JSON every request body is written with.
set(TOLVIRA_WINDOWS_TESTS common_tests storage_tests service_windows_tests audio_capture_tests
                          audio_wasapi_tests peer_json_tests)
# The Qt views, tolvira.exe and its smoke test come in once Qt is in the cache
# (its build is the cache's last and longest), so the rest can be built and
# tested while it goes on.
if(EXISTS "${TOLVIRA_WINDOWS_CACHE}/stamps/qtbase")
  set(TOLVIRA_WINDOWS_QT ON)
else()
  set(TOLVIRA_WINDOWS_QT OFF)
  message(STATUS "No Qt in ${TOLVIRA_WINDOWS_CACHE} yet: tolvira.exe is left out of this build")
endif()

if(NOT TOLVIRA_WINDOWS_CACHE)
  message(FATAL_ERROR "The Windows build needs cmake/mingw-w64-x86_64.cmake as its toolchain file")
endif()
if(NOT EXISTS "${TOLVIRA_WINDOWS_CACHE}/stamps/openssl")
  message(FATAL_ERROR "No Windows dependencies in ${TOLVIRA_WINDOWS_CACHE}: run scripts/setup windows")
endif()

# Windows 10 is the oldest target; Asio and the Windows headers read this.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

find_package(Threads REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
set(OPENSSL_ROOT_DIR "${TOLVIRA_WINDOWS_CACHE}/prefix")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# The static libcrypto uses Winsock and the certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

# Header-only: Boost (Beast, Asio), nlohmann-json, and spdlog with fmt in their
# header-only modes.
set(tolvira_windows_include "${TOLVIRA_WINDOWS_CACHE}/prefix/include")
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE "${tolvira_windows_include}")
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${tolvira_windows_include}")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE "${tolvira_windows_include}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog INTERFACE "${tolvira_windows_include}")
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

if(TOLVIRA_WINDOWS_QT)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  set(CMAKE_AUTOMOC ON)
endif()

# Where Wine finds the DLLs the programs load: mingw's runtime (libstdc++,
# libgcc, winpthread), OpenSSL and curl, and Qt. The package copies them beside
# tolvira.exe instead.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE tolvira_mingw_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(tolvira_mingw_runtime "${tolvira_mingw_libstdcxx}" DIRECTORY)
set(TOLVIRA_WINDOWS_DLL_DIRS
    "${tolvira_mingw_runtime}" /usr/x86_64-w64-mingw32/lib
    "${TOLVIRA_WINDOWS_CACHE}/prefix/bin" "${TOLVIRA_WINDOWS_CACHE}/qt/bin")
set(tolvira_wine_dirs ${TOLVIRA_WINDOWS_DLL_DIRS})
list(TRANSFORM tolvira_wine_dirs PREPEND "Z:")
list(JOIN tolvira_wine_dirs "\\;" TOLVIRA_WINEPATH)
