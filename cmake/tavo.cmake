# The sources of this platform: SOURCES plus POSIX or WIN.
function(tavo_platform_sources out)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;WIN" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(WIN32)
    list(APPEND srcs ${ARG_WIN})
  else()
    list(APPEND srcs ${ARG_POSIX})
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# tavo_library(<ns> SOURCES ... [POSIX ...] [WIN ...] [DEPS ...])
# One static library per namespace, with its platform files chosen here so
# that portable sources never see an OS header.
function(tavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;WIN;DEPS" ${ARGN})
  tavo_platform_sources(srcs SOURCES ${ARG_SOURCES} POSIX ${ARG_POSIX} WIN ${ARG_WIN})
  add_library(tavo_${name} STATIC ${srcs})
  target_include_directories(tavo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavo_test(<name> SOURCES ... [POSIX ...] [WIN ...] DEPS ... [TIMEOUT seconds]):
# a GoogleTest binary registered with ctest, each test with a time limit
# (300 s by default; a cross build registers the binary as one test with
# twice that). A binary that declares its own limit holds long tests:
# its limit is also their cost, so that a parallel ctest starts them first
# even without the timings of an earlier run.
function(tavo_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;POSIX;WIN;DEPS" ${ARGN})
  set(props)
  if(ARG_TIMEOUT)
    set(props COST ${ARG_TIMEOUT})
  else()
    set(ARG_TIMEOUT 300)
  endif()
  tavo_platform_sources(srcs SOURCES ${ARG_SOURCES} POSIX ${ARG_POSIX} WIN ${ARG_WIN})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(WIN32)
    # Run under Wine through it, discovery included (scripts/wine-run).
    add_dependencies(${name} tavo_wine_exit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under the emulator (Wine) starting a program costs a second or more:
    # the binary runs once with all its tests, rather than once a test.
    add_test(NAME ${name} COMMAND ${name})
    math(EXPR whole "${ARG_TIMEOUT} * 2")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${whole} ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${props})
  endif()
endfunction()

# tavo_program(<name> SOURCES ... DEPS ...): one of the shipped programs. Both
# land in build/<preset>/bin, side by side as they are installed, because the
# backup agent starts the device agent from its own folder.
function(tavo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
