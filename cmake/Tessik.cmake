# Helpers shared by every folder.

# tessik_test_compile_options(<target>)
# The compile options of test code.
function(tessik_test_compile_options target)
  if(TESSIK_SANITIZE OR TESSIK_TSAN)
    # Test bodies call into the optimised libraries and spend no measurable time of their own: built
    # unoptimised they run as fast and take less than half the compile time (the tests' objects
    # are most of the sanitizer build).
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The share of the test run each kind of test takes. The run has two slots for each core and one
# more (scripts/test). A test that keeps a processor busy takes two, so no more busy tests run than
# there are cores. A test that mostly waits (on the scripted libraries' manual clock, a peer's
# timer) takes one: two such tests share a core, and the extra slot lets one run beside two busy
# tests. A test that keeps the frame clock of a service on the real capture libraries takes three,
# so beside it run no more than one busy test or two waiting ones. A serial test runs alone.
set(TESSIK_SHARE_BUSY PROCESSORS 2)
set(TESSIK_SHARE_LIGHT PROCESSORS 1)
set(TESSIK_SHARE_PACED PROCESSORS 3)
set(TESSIK_SHARE_SERIAL RUN_SERIAL TRUE)

# tessik_add_test(<name> SOURCES <files...> LIBS <targets...> [INCLUDES <dirs...>]
#                  [DEFINITIONS <defs...>] [DEPENDS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#                  [SERIAL <filter>] [PACED <filter>] [LIGHT <filter>] [APART <files...>])
# Builds one GoogleTest program and registers each of its tests with CTest. Nothing is built when
# the tests are off, so callers set everything about the program here rather than on the target.
function(tessik_add_test name)
  if(NOT TESSIK_TESTS)
    return()
  endif()
  # SERIAL: a gtest filter of tests that run alone (they measure the simulated devices in real time
  # and miss their frames when the machine is full).
  # APART: sources of a program compiled on their own, outside its single unit (their file-local
  # helpers share names with another source's).
  # PACED: a gtest filter of tests that keep a service's frame clock; see below.
  # LIGHT: a gtest filter of tests that mostly wait ("*": the whole program); see below.
  cmake_parse_arguments(T "" "TIMEOUT;SERIAL;PACED;LIGHT" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS;LABELS;PROPERTIES;APART" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Programs that list the XML platform's test environment link the one compiled copy of it.
  set(xml_environment ${CMAKE_SOURCE_DIR}/runtime/tests/XmlEnvironment.cpp)
  if(xml_environment IN_LIST T_SOURCES AND TARGET runtime_xml_test_environment)
    list(REMOVE_ITEM T_SOURCES ${xml_environment})
    list(APPEND T_LIBS runtime_xml_test_environment)
  endif()
  add_executable(${name} ${T_SOURCES})
  tessik_test_compile_options(${name})
  # A program of several sources is compiled as one unit: the headers they share (GoogleTest, the
  # standard library, the code under test) are read and instrumented once instead of once per
  # source. Every program reuses the header the first one precompiles (their compile options are the
  # same). Programs on Qt are compiled position-independent, as Qt asks, so that header is not
  # theirs. C sources of a test (headers checked from C) compile as they are.
  set(unit_sources ${T_SOURCES})
  list(FILTER unit_sources EXCLUDE REGEX "\\.c$")
  foreach(source ${T_SOURCES})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  list(LENGTH unit_sources unit_count)
  get_property(pch_owner GLOBAL PROPERTY TESSIK_TEST_PCH_OWNER)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  if(unit_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(T_APART)
      set_source_files_properties(${T_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # GCC warns of a class deriving from a file-local one only when that class comes from an included
  # file, which every source of a unit is. Programs of one source go without it too, so that all
  # share one precompiled header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(T_LIBS MATCHES "Qt6::")
  elseif(pch_owner)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  else()
    set_property(GLOBAL PROPERTY TESSIK_TEST_PCH_OWNER ${name})
    target_precompile_headers(${name} PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <cstring> <functional> <memory> <mutex> <string>
      <thread> <vector>)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  # An empty LABELS value would take the next word as the label.
  set(props TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Each CTest name is the test's own GoogleTest name. Left to itself, discovery writes the printed
  # parameter value into the names of parameterised tests, and a struct prints as its raw bytes
  # (pointers, padding): such names change from build to build. Parameterised suites name their
  # cases with a name generator instead.
  # Each group is discovered with its own filter and share of the run (TESSIK_SHARE_<group>, above);
  # the busy rest is what no group names.
  set(taken)
  foreach(group SERIAL PACED LIGHT)
    if(NOT T_${group})
      continue()
    endif()
    set(filter "${T_${group}}")
    if(taken)
      set(filter "${filter}-${taken}")
      set(taken "${taken}:${T_${group}}")
    else()
      set(taken "${T_${group}}")
    endif()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "${filter}"
      PROPERTIES ${props} ${TESSIK_SHARE_${group}})
  endforeach()
  if(NOT T_LIGHT STREQUAL "*")
    if(taken)
      set(filter "-${taken}")
    else()
      set(filter "*")
    endif()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "${filter}"
      PROPERTIES ${props} ${TESSIK_SHARE_BUSY})
  endif()
endfunction()

# tessik_stage_app_data(<target> <source dir>)
# Copies an App_Data folder beside the target's binary after each build.
function(tessik_stage_app_data target src)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${src} $<TARGET_FILE_DIR:${target}>/App_Data
    VERBATIM)
endfunction()
