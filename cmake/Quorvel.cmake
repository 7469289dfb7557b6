find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(qv_area_enabled name out)
  if(QV_AREAS STREQUAL "" OR name IN_LIST QV_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Adds every subfolder of `root` that has a CMakeLists.txt and whose name is an enabled area.
# `base` and `platform` go first since everything links them.
function(qv_add_areas root)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${root} ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  set(first base platform net)
  set(ordered)
  foreach(f IN LISTS first)
    if(f IN_LIST children)
      list(APPEND ordered ${f})
    endif()
  endforeach()
  foreach(c IN LISTS children)
    if(NOT c IN_LIST first)
      list(APPEND ordered ${c})
    endif()
  endforeach()
  foreach(c IN LISTS ordered)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${root}/${c})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT c MATCHES "^(native|tests|bench|fuzz|support|build.*|cmake|\\..*)$")
      qv_area_enabled(${c} area_on)
      if(area_on)
        add_subdirectory(${dir} ${CMAKE_CURRENT_BINARY_DIR}/${root}/${c})
      endif()
    endif()
  endforeach()
endfunction()

# Build-time levers. Unity builds merge a target's sources in batches so shared headers and
# templates are compiled once per batch; precompiled headers take the third-party headers
# (nlohmann-json, GoogleTest) off every unit. Both are on by default; turn them off to check
# that every file includes what it uses.
option(QV_UNITY "Unity builds for libraries and tests" ON)
option(QV_PCH "Precompiled headers for libraries and tests" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Sources per unity unit")

# The shared precompiled headers: one for library code, one for tests. Targets reuse them,
# so each is compiled once per build folder. Call after the global compile options are set,
# since every reuser must compile with the same flags.
function(qv_add_pch_targets)
  if(NOT QV_PCH)
    return()
  endif()
  set(stdlib <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view> <vector>)
  set(src ${CMAKE_BINARY_DIR}/qv_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the precompiled header.\n")
  add_library(qv_pch_native OBJECT ${src})
  target_link_libraries(qv_pch_native PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(qv_pch_native PRIVATE ${stdlib} <nlohmann/json.hpp>)
  if(QV_TESTS)
    add_library(qv_pch_test OBJECT ${src})
    target_link_libraries(qv_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(qv_pch_test PRIVATE ${stdlib} <nlohmann/json.hpp> <gtest/gtest.h>)
    qv_test_code(qv_pch_test)
  endif()
endfunction()

# Test code is built with AddressSanitizer only: the undefined-behaviour checks stay on the
# code under test, and off the assertion templates, where they cost a third of the compile.
function(qv_test_code target)
  if(QV_ASAN)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# Unity build and the shared precompiled header `pch` (qv_pch_native or qv_pch_test) for one target.
# Test files of one program are merged too, so their file-local names must differ.
function(qv_speed_up target pch)
  if(pch STREQUAL "qv_pch_test")
    qv_test_code(${target})
  endif()
  if(QV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  if(QV_PCH AND TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# qv_library(name SOURCES ... LIBS ...): one library target per folder, include root at repo top.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  qv_speed_up(${name} qv_pch_native)
endfunction()

# A test's deadline: `seconds` is a few times its usual time in the address-sanitizer build
# on a busy machine; the thread-sanitizer build runs about three times slower.
function(qv_test_timeout name seconds)
  if(QV_TSAN)
    math(EXPR seconds "${seconds} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
endfunction()

# qv_test(name SOURCES ... LIBS ... [TIMEOUT seconds]): a GoogleTest program registered with
# CTest. Without TIMEOUT its deadline is a minute.
function(qv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qv_test_support GTest::gmock GTest::gtest GTest::gtest_main)
  qv_speed_up(${name} qv_pch_test)
  add_test(NAME ${name} COMMAND ${name})
  set(env "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QV_BINARY_DIR=${PROJECT_BINARY_DIR}" "QV_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
  if(QV_TSAN)
    # Programs the tests start inherit it too.
    list(APPEND env "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_suppressions.txt second_deadlock_stack=1")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  qv_test_timeout(${name} ${A_TIMEOUT})
endfunction()

# qv_fuzz(name SOURCES ... LIBS ... [MAX_LEN bytes]): a libFuzzer target; its seed corpus is
# corpus/<name>. MAX_LEN caps the inputs the fuzzer makes where larger ones reach nothing new
# and only slow it down; without it the scripts' default applies.
function(qv_fuzz name)
  cmake_parse_arguments(A "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS "${name}|${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}|${A_MAX_LEN}")
endfunction()

# qv_bench(name SOURCES ... LIBS ...): a Google Benchmark program.
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QV_BENCH_TARGETS ${name})
endfunction()

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(QV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BENCH)
  find_package(benchmark REQUIRED)
endif()

# qv_soname(libname out hints): the run-time name (SONAME) of a library, for programs that
# open it by name.
function(qv_soname libname out hints)
  find_library(_lib_${libname} NAMES ${libname} HINTS ${hints} REQUIRED)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_lib_${libname}} OUTPUT_VARIABLE _dump COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no SONAME in ${_lib_${libname}}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
