# Project-wide compile settings and the helpers every folder uses.

set(TOLVEXAN_WARNINGS -Wall -Wextra)
# In a unity build every source but the first is an included file, and GCC
# warns of anonymous-namespace types inside templates of included files; in
# a .cpp that is where they belong.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TOLVEXAN_WARNINGS -Wno-subobject-linkage)
endif()
if(TOLVEXAN_WERROR)
  list(APPEND TOLVEXAN_WARNINGS -Werror)
endif()

# UBSan's checks of every pointer use (null, alignment, the dynamic type of
# polymorphic objects) take about a third of the sanitized build's compile
# time at -O0 and catch little that ASan does not: a null dereference stops
# the program with ASan's report, and the wire formats are read byte by byte
# or with memcpy. They are left out unless asked for; every other UBSan check
# (overflow, shifts, bounds, returns, enums, non-null arguments...) stays.
option(TOLVEXAN_SANITIZE_POINTERS "Sanitized builds also check every pointer use (UBSan null, alignment, vptr)" OFF)
# TOLVEXAN_SANITIZER picks the sanitizers of a sanitized build: "address"
# (ASan and UBSan, the dev preset) or "thread" (ThreadSanitizer alone, the
# tsan preset; it cannot be combined with ASan).
set(TOLVEXAN_SANITIZER "address" CACHE STRING "Sanitizers of a sanitized build: address (ASan + UBSan) or thread (TSan)")
set_property(CACHE TOLVEXAN_SANITIZER PROPERTY STRINGS address thread)
if(TOLVEXAN_SANITIZE AND TOLVEXAN_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that the sanitizer does not see std::atomic_thread_fence,
  # which Boost.Asio's reference counts and handler fences use; what that
  # blind spot makes it report is in scripts/tsan.supp.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(TOLVEXAN_SANITIZE AND TOLVEXAN_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(NOT TOLVEXAN_SANITIZE_POINTERS)
    add_compile_options(-fno-sanitize=null,alignment,vptr)
  endif()
  add_link_options(-fsanitize=address,undefined)
elseif(TOLVEXAN_SANITIZE)
  message(FATAL_ERROR "TOLVEXAN_SANITIZER is address or thread, not ${TOLVEXAN_SANITIZER}")
endif()
# Sanitized builds keep line tables and function names only (-g1): every
# frame of a sanitizer's report and of a backtrace still has its file and
# line, but the descriptions of types and variables go, which GCC writes for
# every instantiation of Asio's and Beast's templates in every object and
# which the assembler and the linker then carry (the HTTP and WebSocket
# clients' batch: 215 s of processor time and 157 MB with -g, 172 s and
# 129 MB with -g1). A debugging session that needs to see variables sets
# TOLVEXAN_FULL_DEBUG_INFO.
option(TOLVEXAN_FULL_DEBUG_INFO "Sanitized builds keep the full debug information (-g), not only line tables" OFF)
if(TOLVEXAN_SANITIZE AND NOT TOLVEXAN_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()
if(TOLVEXAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "the fuzz build needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# clang 14 cannot emit the function-type check inside coroutines
# ("Cannot represent a difference across sections").
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TOLVEXAN_SANITIZE OR TOLVEXAN_FUZZ))
  add_compile_options(-fno-sanitize=function)
endif()

# Sanitized builds are test builds: their executables are linked without PIE,
# which halves the start of a test process (millions of relative relocations
# fewer in each run of a large test binary, and ctest starts one per test).
# Release builds keep the toolchain's default.
if(TOLVEXAN_SANITIZE)
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

# lld links the large debug binaries several times faster than the default
# linker; used when it is there.
option(TOLVEXAN_LLD "Link with lld when it is installed" ON)
if(TOLVEXAN_LLD)
  find_program(TOLVEXAN_LLD_PROGRAM NAMES ld.lld ld.lld-14)
  if(TOLVEXAN_LLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld TOLVEXAN_HAS_LLD)
    if(TOLVEXAN_HAS_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()

# Precompiled headers (GCC): the standard library and the core of
# Boost.Asio, which nearly every source takes through our headers, are parsed
# once per build instead of once per source. The parse of a sanitized batch
# drops by about two thirds, but GCC's collector then walks the loaded header
# in every batch: on the whole the batches measured took 2 to 8 % less
# processor time (a desktop batch 77 s instead of 83 s). The libraries and the
# programs share one precompiled header and the tests another (GoogleTest's
# on top); -Winvalid-pch makes a source whose flags no longer match the
# shared header's (a definition of its own that the headers test) an error
# instead of a silently slower build: such a target takes its own
# (tolvexan_precompiled_headers(<target> OWN)). fmt stays out: its headers
# compile themselves at -Og between a push and a pop of GCC's options, and
# GCC 12 does not restore the options after a precompiled header that holds
# such a pair (every later function of the source was compiled with
# __OPTIMIZE__ defined).
set(pch_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(pch_default ON)
endif()
option(TOLVEXAN_PCH "Precompile the headers that most sources take" ${pch_default})
set(TOLVEXAN_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <span> <sstream> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
  <boost/asio/any_completion_handler.hpp> <boost/asio/as_tuple.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(TOLVEXAN_PCH_TEST_HEADERS ${TOLVEXAN_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
if(TOLVEXAN_PCH)
  list(APPEND TOLVEXAN_WARNINGS -Winvalid-pch)
endif()

# tolvexan_precompiled_headers(<target> [TESTS] [OWN])
# Gives <target> the shared precompiled header of the programs (of the tests
# with TESTS), or with OWN one of its own from the same headers.
function(tolvexan_precompiled_headers target)
  cmake_parse_arguments(P "TESTS;OWN" "" "" ${ARGN})
  if(NOT TOLVEXAN_PCH)
    return()
  endif()
  set(headers ${TOLVEXAN_PCH_HEADERS})
  set(from tolvexan_pch)
  set(deps deps::asio fmt::fmt)
  if(P_TESTS)
    set(headers ${TOLVEXAN_PCH_TEST_HEADERS})
    set(from tolvexan_pch_tests)
    list(APPEND deps GTest::gmock GTest::gtest)
  endif()
  if(P_OWN)
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  if(NOT TARGET ${from})
    add_library(${from} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_compile_options(${from} PRIVATE ${TOLVEXAN_WARNINGS})
    target_link_libraries(${from} PRIVATE ${deps})
    target_precompile_headers(${from} PRIVATE ${headers})
    set_target_properties(${from} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()

# Headers live beside their sources; other folders include them as
# "<folder>/<file>.hpp" through a link made in the build tree.
set(TOLVEXAN_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${TOLVEXAN_INCLUDE_ROOT})

# Sources listed as compiled alone (relative to <dir>) stay out of the unity
# batches: they define helpers under names another file of the target uses,
# or need macros set before a header that an earlier file of the batch took.
function(tolvexan_compiled_alone dir)
  foreach(file ${ARGN})
    set_source_files_properties(${dir}/${file} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# tolvexan_library(NAME <name> ALIAS <include name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE files]
#                  [ALONE files] [OWN_PCH])
# One library per folder: every .cpp under src/ belongs to it, but for the
# EXCLUDE files (relative to src/, such as a program's main.cpp). ALONE files
# (relative to src/) are kept out of unity batches. OWN_PCH: a precompiled
# header of its own (its private dependencies add flags that the shared one
# was not built with).
function(tolvexan_library)
  cmake_parse_arguments(L "OWN_PCH" "NAME;ALIAS" "PUBLIC_DEPS;PRIVATE_DEPS;EXCLUDE;ALONE" ${ARGN})
  tolvexan_compiled_alone(${CMAKE_CURRENT_SOURCE_DIR}/src ${L_ALONE})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(excluded ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${excluded})
  endforeach()
  set(target tolvexan_${L_NAME})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(NOT EXISTS ${TOLVEXAN_INCLUDE_ROOT}/${L_ALIAS})
    get_filename_component(parent ${TOLVEXAN_INCLUDE_ROOT}/${L_ALIAS} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${TOLVEXAN_INCLUDE_ROOT}/${L_ALIAS} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${TOLVEXAN_INCLUDE_ROOT})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(sources)
    target_compile_options(${target} PRIVATE ${TOLVEXAN_WARNINGS})
    target_link_libraries(${target} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    if(L_OWN_PCH)
      tolvexan_precompiled_headers(${target} OWN)
    else()
      tolvexan_precompiled_headers(${target})
    endif()
  else()
    target_link_libraries(${target} INTERFACE ${L_PUBLIC_DEPS})
  endif()
  add_library(tolvexan::${L_NAME} ALIAS ${target})
endfunction()

# tolvexan_unit_tests(NAME <name> DEPS ... [LABELS ...] [ENVIRONMENT ...] [ALONE files])
# Every .cpp in tests/ becomes part of one GoogleTest binary; ALONE files
# (relative to tests/) are kept out of unity batches.
function(tolvexan_unit_tests)
  cmake_parse_arguments(T "" "NAME" "DEPS;LABELS;ENVIRONMENT;ALONE" ${ARGN})
  if(NOT TOLVEXAN_TESTS)
    return()
  endif()
  tolvexan_compiled_alone(${CMAKE_CURRENT_SOURCE_DIR}/tests ${T_ALONE})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target tolvexan_${T_NAME}_tests)
  # Every test program gathers ICE candidates on loopback only, so that the
  # tests pass on a machine whose only network is loopback.
  add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/loopback_ice.cpp)
  target_compile_options(${target} PRIVATE ${TOLVEXAN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE TOLVEXAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TOLVEXAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  tolvexan_precompiled_headers(${target} TESTS)
  # CMake 3.25's test discovery writes a list-valued property as separate
  # words, which breaks every property after the first entry: one variable
  # at most here; tests that need more set them in-process.
  list(LENGTH T_ENVIRONMENT env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "tolvexan_unit_tests(${T_NAME}): one ENVIRONMENT variable at most")
  endif()
  # Each test gets a temporary folder of its own (tests/support/own_tmpdir).
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/own_tmpdir)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_NAME}" ENVIRONMENT "${T_ENVIRONMENT}" TIMEOUT 300)
endfunction()

# tolvexan_fuzz_target(NAME <name> SOURCES ... DEPS ...)
# With TOLVEXAN_FUZZ a libFuzzer binary; otherwise the same entry point is linked
# with a small driver that replays fuzz/corpus/<name>/ as a regression test.
function(tolvexan_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${F_NAME})
  if(TOLVEXAN_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TOLVEXAN_FUZZ_TARGETS ${target})
  elseif(TOLVEXAN_TESTS)
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${target}_corpus COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
    set_tests_properties(${target}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    return()
  endif()
  target_compile_options(${target} PRIVATE ${TOLVEXAN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${F_DEPS})
endfunction()

# tolvexan_benchmark(NAME <name> SOURCES ... DEPS ...)
function(tolvexan_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target bench_${B_NAME})
  add_executable(${target} ${B_SOURCES})
  target_compile_options(${target} PRIVATE ${TOLVEXAN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TOLVEXAN_BENCHMARKS ${target})
endfunction()


# The order of the tests. ctest -j starts the tests it expects to take
# longest first, by the time each took in the last run of this build tree;
# a fresh tree (CI's clean clone) has no last run, and without a COST ctest
# starts the tests in the order they were declared: the end-to-end tests,
# declared last and minutes long, would start last and leave the other
# processors idle while the last of them ran. Every test declared with
# add_test gets its TIMEOUT as its COST at the end of its folder, unless it
# sets a COST of its own; the GoogleTest cases, seconds each and found only
# once their program is built, keep the COST of 0 and fill the gaps.
function(add_test)
  _add_test(${ARGV})
  get_property(costed DIRECTORY PROPERTY TOLVEXAN_TEST_COSTS)
  if(NOT costed)
    set_property(DIRECTORY PROPERTY TOLVEXAN_TEST_COSTS ON)
    cmake_language(DEFER CALL tolvexan_test_costs)
  endif()
endfunction()

function(tolvexan_test_costs)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} COST cost)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT cost AND timeout)
      set_tests_properties(${test} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()
