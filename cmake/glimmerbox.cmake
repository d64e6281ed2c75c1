# Flags for our own targets only: third-party headers are included as system headers.
function(glimmerbox_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # Boost 1.74's Asio needs <utility> before its own headers with g++ 12.
  target_compile_options(${target} PRIVATE -include utility)
endfunction()

# The layers as the build declares them, for scripts/check-layers: every target of ours, where
# its files lie and its direct links among our targets, written at configure time to
# ${CMAKE_BINARY_DIR}/layers.txt, one line per target:
#
#   target <TAB> link;link... <TAB> place;place...
#
# A place is a file, or a folder ending in "/" whose files (not those of its subfolders) belong
# to the target unless a file of another target names them.
#
#   glimmerbox_layer(TARGET [FOLDER])   FOLDER: the current source folder, else the target's sources
function(glimmerbox_layer target)
  cmake_parse_arguments(ARG "FOLDER" "" "" ${ARGN})
  if(ARG_FOLDER)
    file(RELATIVE_PATH places ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(places "${places}/")
  else()
    get_target_property(sources ${target} SOURCES)
    set(places "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH place ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND places ${place})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY GLIMMERBOX_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY GLIMMERBOX_LAYER_PLACES_${target} "${places}")
endfunction()

# Runs once every CMakeLists.txt has been read, so that every target and link is known.
function(glimmerbox_write_layers)
  get_property(targets GLOBAL PROPERTY GLIMMERBOX_LAYER_TARGETS)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    set(ours "")
    foreach(link IN LISTS links)
      if(link IN_LIST targets)
        list(APPEND ours ${link})
      endif()
    endforeach()
    get_property(places GLOBAL PROPERTY GLIMMERBOX_LAYER_PLACES_${target})
    string(APPEND text "${target}\t${ours}\t${places}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL glimmerbox_write_layers)

# A fuzz target, STEM.cpp (defining LLVMFuzzerTestOneInput) with its seeds in the folder STEM_seeds
# beside it, linked with the module it reads for. In the fuzzing build (GLIMMERBOX_FUZZ, clang) it
# is a libFuzzer program; in every other build it is a program that feeds it each seed, run as
# the test STEM.Seeds, so that a target that no longer compiles or fails on a seed shows at once.
function(glimmerbox_fuzz_target source module)
  get_filename_component(stem ${source} NAME_WE)
  add_executable(${stem} ${source})
  target_link_libraries(${stem} PRIVATE ${module} glimmerbox_fuzz_support)
  glimmerbox_flags(${stem})
  glimmerbox_layer(${stem})
  if(GLIMMERBOX_FUZZ)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${stem} PRIVATE glimmerbox_seed_runner)
    add_test(NAME ${stem}.Seeds COMMAND ${stem} ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_seeds)
    set_tests_properties(${stem}.Seeds PROPERTIES ENVIRONMENT "GLIMMERBOX_RELAY=off")
  endif()
endfunction()

# One library per folder: every .cpp of the folder but the *_test.cpp and *_fuzz.cpp files. The
# folder's tests become one test program, NAME_tests, whose cases CTest lists one by one; each
# *_fuzz.cpp becomes a fuzz target (glimmerbox_fuzz_target). The fuzzing build makes no test
# programs.
#
#   glimmerbox_module(NAME [DISPLAY] LIBS ... TEST_LIBS ... [EXCLUDE file.cpp ...])
#
# EXCLUDE keeps files of the folder out of the library, such as a program's main.cpp, which the
# test program would otherwise take for its own entry, and out of the test program, such as the
# tests of a program of their own. DISPLAY runs each test case under
# tests/support/with-display: a display and a session bus of its own.
function(glimmerbox_module name)
  cmake_parse_arguments(ARG "DISPLAY" "" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM sources ${fuzzers})
  endif()
  if(GLIMMERBOX_FUZZ)
    set(tests "")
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
  glimmerbox_layer(${name} FOLDER)
  foreach(fuzzer IN LISTS fuzzers)
    glimmerbox_fuzz_target(${fuzzer} ${name})
  endforeach()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    glimmerbox_flags(${name}_tests)
    glimmerbox_layer(${name}_tests)
    if(ARG_DISPLAY)
      # Read by gtest_discover_tests, for the listing and for every case.
      set_target_properties(${name}_tests PROPERTIES
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with-display)
    endif()
    # Tests never reach a default endpoint or the real home: the relay is off, updates are asked of
    # a loopback port where nothing listens, and every per-user folder lies inside the build folder
    # (tests that care make their own). The system bus is one that isn't there, so that no test
    # can announce anything through a running Avahi daemon.
    set(home ${CMAKE_BINARY_DIR}/test-home)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT
        "GLIMMERBOX_RELAY=off;GLIMMERBOX_UPDATE_URL=https://127.0.0.1:9/;NO_COLOR=1;HOME=${home};XDG_CONFIG_HOME=${home}/config;XDG_DATA_HOME=${home}/data;XDG_STATE_HOME=${home}/state;XDG_CACHE_HOME=${home}/cache;XDG_RUNTIME_DIR=${home}/runtime;DBUS_SYSTEM_BUS_ADDRESS=unix:path=${home}/no-system-bus")
  endif()
endfunction()

# Compiles the files into the target as the table FUNCTION() of embedded_files.h, remade when a
# file changes (cmake/embed_files.cmake).
#
#   glimmerbox_embed_files(TARGET FUNCTION BASE FILES...)
function(glimmerbox_embed_files target function base)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DBASE=${base}
      "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
