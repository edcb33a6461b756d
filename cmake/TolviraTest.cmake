# tolvira_add_test(NAME <name> LABEL <labels...> SOURCES <files...> [LIBS <targets...>]
#                  [OWN_MAIN | QT_MAIN] [TIMEOUT <seconds>])
#
# One GoogleTest executable per call, registered with CTest under the given label
# (storage, service, speech, channel, ui, integration). Tests run in their own
# build-tree folder so relative files (runtime/, logs/, transcripts/) stay there.
# OWN_MAIN: the sources bring their own main(). QT_MAIN: the widget tests' shared
# main() with a QApplication (tests/support/qt_test_main.cpp).
# Each program links the test support named by TOLVIRA_TEST_SUPPORT in the
# calling folder (tests/CMakeLists.txt) and its LIBS: a unit test names the
# layer it tests there.
function(tolvira_add_test)
  cmake_parse_arguments(ARG "OWN_MAIN;QT_MAIN" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(WIN32 AND NOT ARG_NAME IN_LIST TOLVIRA_WINDOWS_TESTS)
    return()
  endif()
  if(ARG_QT_MAIN)
    list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/qt_test_main.cpp)
    list(APPEND ARG_LIBS Qt6::Widgets)
    set(ARG_OWN_MAIN ON)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${TOLVIRA_TEST_SUPPORT} ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest_main)
  endif()
  tolvira_register_test(${ARG_NAME} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tolvira_register_test(<target> LABEL <labels...> [TIMEOUT <seconds>])
#
# Registers a test program with CTest, run in its own build-tree folder. In the
# Windows build it runs under Wine (the toolchain's emulator; nothing runs at
# build time), which finds the DLLs through WINEPATH.
function(tolvira_register_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABEL" ${ARGN})
  set(workdir "${CMAKE_BINARY_DIR}/testrun/${name}")
  file(MAKE_DIRECTORY "${workdir}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${workdir}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(WIN32)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEPATH=${TOLVIRA_WINEPATH}")
  endif()
endfunction()
