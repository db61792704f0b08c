# Unity builds: a package's sources are compiled in batches, one
# translation unit each, so the standard library, Boost.JSON, GoogleTest and
# our own core headers are parsed, and their inline code generated, once per
# batch instead of once per file. Files of one package must therefore not
# share file-local names.
option(QS_UNITY_BUILD "Compile each package's sources in batches" ON)
set(QS_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")

function(qs_unity target)
  if(QS_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QS_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Precompiled headers: the standard headers nearly every file includes, and
# for test programs GoogleTest too, are parsed once per build instead of once
# per batch. One host target builds each header with the flags of its users
# (the libraries, the test programs), which then reuse it.
option(QS_PRECOMPILED_HEADERS "Share precompiled standard and test headers" ON)
set(QS_PCH_STANDARD <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <shared_mutex> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <unordered_set> <variant> <vector>)

function(qs_precompiled target host)
  if(QS_PRECOMPILED_HEADERS AND TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# qs_library(<name> SOURCES ... [DEPS ...])
#   One static library per package folder; the project root is the include
#   root, so headers are included as "framework/tools/hook/hook.h".
function(qs_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qs_unity(${name})
  qs_precompiled(${name} qs_pch_library)
endfunction()

# GCC 12 at -O2 and above reports std::variant members of test tables
# (qs::Any values moved into table rows and objects) as maybe
# uninitialized, and the memcpy inside std::string's operator+ and
# assignments as overlapping; both are false positives of that compiler
# (fixed in GCC 13) that the plain table and string code of tests and
# benchmarks trips. In files that use the precompiled standard headers it
# also reports that same memcpy's bound as out of range
# (-Wstringop-overflow, -Warray-bounds); the same files compiled without
# the precompiled header report nothing. Library code stays under all four
# warnings.
function(qs_without_gcc12_false_positives target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overflow
      -Wno-array-bounds)
  endif()
endfunction()

# A sanitized build instruments the code under test: every library and the
# server. A test program's own files are left uninstrumented (it still links
# the sanitizer runtimes, so every allocation, and every access the libraries
# make, stays checked). Instrumenting the test bodies, which are mostly
# assertion macros, costs about a third of their compile time; inline library
# code a test file instantiates is checked wherever a library instantiates it.
function(qs_uninstrumented target)
  if(QS_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# qs_test(<name> SOURCES ... [DEPS ...] [SHARDS n] [SLOW])
#   One GoogleTest executable per package, registered with CTest. A program
#   with SHARDS is registered as n tests, <name>_0 ..., each running every
#   n-th of its tests, so a long program spreads over the cores. A SLOW
#   program is started before the others: without timings of an earlier
#   run, CTest starts them in order, and one long program started last
#   leaves the other cores idle at the end.
function(qs_test name)
  if(NOT QS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SLOW" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qs_testmain GTest::gmock GTest::gtest)
  qs_unity(${name})
  qs_without_gcc12_false_positives(${name})
  qs_uninstrumented(${name})
  qs_precompiled(${name} qs_pch_test)
  set(tests ${name})
  if(ARG_SHARDS)
    set(tests)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name})
      set_tests_properties(${name}_${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}_${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(ARG_SLOW)
    set_tests_properties(${tests} PROPERTIES COST 100)
  endif()
endfunction()

# qs_bench(<name> SOURCES ... [DEPS ...])
function(qs_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  qs_without_gcc12_false_positives(${name})
endfunction()

# qs_fuzz(<name> SOURCES ... DEPS ...)
#   A libFuzzer target, built only with QS_BUILD_FUZZ (scripts/fuzz); its
#   source is a *_fuzz.cpp beside the code it feeds.
function(qs_fuzz name)
  if(NOT QS_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# qs_package(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_SHARDS n] [SLOW_TEST])
#   A package folder whose sources are every .cpp in it and whose tests are
#   every *_test.cpp: the library <name> and, when tests exist, <name>_test.
function(qs_package name)
  cmake_parse_arguments(ARG "SLOW_TEST" "TEST_SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  qs_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(tests)
    set(slow)
    if(ARG_SLOW_TEST)
      set(slow SLOW)
    endif()
    qs_test(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS} SHARDS ${ARG_TEST_SHARDS} ${slow})
  endif()
endfunction()

if(QS_PRECOMPILED_HEADERS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qs_pch_host.cpp CONTENT "// Builds a shared precompiled header.\n")
  add_library(qs_pch_library OBJECT ${CMAKE_BINARY_DIR}/qs_pch_host.cpp)
  target_precompile_headers(qs_pch_library PRIVATE ${QS_PCH_STANDARD})
  if(QS_BUILD_TESTS)
    add_library(qs_pch_test OBJECT ${CMAKE_BINARY_DIR}/qs_pch_host.cpp)
    target_link_libraries(qs_pch_test PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(qs_pch_test PRIVATE ${QS_PCH_STANDARD} <gtest/gtest.h> <gmock/gmock.h>)
    qs_without_gcc12_false_positives(qs_pch_test)
    qs_uninstrumented(qs_pch_test)
  endif()
endif()
