# Flags for our own targets only: third-party headers are included as system headers.
function(glimmerbox_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # Boost 1.74's Asio needs <utility> before its own headers with g++ 12.
  target_compile_options(${target} PRIVATE -include utility)
endfunction()

# One library per folder: every .cpp of the folder but the *_test.cpp files. The folder's tests
# become one test program, NAME_tests, whose cases CTest lists one by one.
#
#   glimmerbox_module(NAME LIBS ... TEST_LIBS ...)
function(glimmerbox_module name)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    # A folder that has no code yet still names its place in the dependency graph.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  else()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    glimmerbox_flags(${name})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    glimmerbox_flags(${name}_tests)
    # Tests never reach a default endpoint or the real home: the relay is off and every per-user
    # folder lies inside the build folder (tests that care make their own). The system bus is one
    # that isn't there, so that no test can announce anything through a running Avahi daemon.
    set(home ${CMAKE_BINARY_DIR}/test-home)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT
        "GLIMMERBOX_RELAY=off;NO_COLOR=1;HOME=${home};XDG_CONFIG_HOME=${home}/config;XDG_DATA_HOME=${home}/data;XDG_STATE_HOME=${home}/state;XDG_CACHE_HOME=${home}/cache;XDG_RUNTIME_DIR=${home}/runtime;DBUS_SYSTEM_BUS_ADDRESS=unix:path=${home}/no-system-bus")
  endif()
endfunction()
