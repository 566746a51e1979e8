# Shared build rules: every package is one library vellmor_<name> with include/, src/, tests/
# and optionally fuzz/ (one libFuzzer target per source file there).

set(VELLMOR_WARNINGS -Wall -Wextra -Wpedantic -Werror)

if(VELLMOR_FUZZ)
  # The fuzz targets link against the same sanitized libraries as the tests.
  set(VELLMOR_SANITIZE ON)
endif()

if(VELLMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # clang 14 cannot apply the function check to coroutine frames.
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check data is mostly pointers: as a position-independent program a large
  # test binary spends about a second in relocations at every start, and ctest starts one per test.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# Coverage for libFuzzer on the code under fuzzing (the libraries and the fuzz targets; the
# programs too, so that they share the libraries' precompiled header), not on the tests.
set(VELLMOR_FUZZ_INSTRUMENT "")
if(VELLMOR_FUZZ)
  set(VELLMOR_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
endif()

# lld links the large sanitized test programs several times faster than GNU ld.
find_program(VELLMOR_LLD NAMES ld.lld-14 ld.lld)
if(VELLMOR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Asio's implementation is compiled once, in vellmor_asio (packages/platform/asio), instead of
# inline in every file that uses it. hiredis asks for 64-bit file offsets; setting it everywhere
# keeps every file compatible with the precompiled headers.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION _FILE_OFFSET_BITS=64)

# Precompiled headers: the heavy third-party headers are parsed once per tree, in one header for
# the libraries and programs and one for the tests, each shared by every target of its kind.
option(VELLMOR_PCH "Use precompiled headers" ON)
set(VELLMOR_PCH_LIBS fmt::fmt nlohmann_json::nlohmann_json tl::expected Boost::headers vellmor_asio)

# vellmor_pch_target(<kind> <header> [OPTIONS <flags>...] [LIBS <targets>...]): builds one of them.
function(vellmor_pch_target kind header)
  cmake_parse_arguments(P "" "" "OPTIONS;LIBS" ${ARGN})
  add_library(vellmor_pch_${kind} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/anchor.cpp)
  target_link_libraries(vellmor_pch_${kind} PRIVATE ${VELLMOR_PCH_LIBS} ${P_LIBS})
  target_compile_options(vellmor_pch_${kind} PRIVATE ${VELLMOR_WARNINGS} ${P_OPTIONS})
  # ccache can only reuse objects built on a precompiled header that has no build time stamp.
  target_compile_options(vellmor_pch_${kind} PRIVATE -Xclang -fno-pch-timestamp)
  target_precompile_headers(vellmor_pch_${kind} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/${header})
endfunction()
if(VELLMOR_PCH)
  vellmor_pch_target(code code.hpp OPTIONS ${VELLMOR_FUZZ_INSTRUMENT})
  vellmor_pch_target(tests tests.hpp LIBS GTest::gmock GTest::gtest)
endif()

# vellmor_use_pch(<target> code|tests): the target's own flags plus the shared header.
function(vellmor_use_pch target kind)
  target_link_libraries(${target} PRIVATE ${VELLMOR_PCH_LIBS})
  if(VELLMOR_PCH)
    target_precompile_headers(${target} REUSE_FROM vellmor_pch_${kind})
  endif()
endfunction()

# Test programs compile as unity batches: each batch of test files is one translation unit, so
# the templates they share (Asio, nlohmann, gtest matchers, fixtures) are instantiated and compiled
# once per batch instead of once per file. Files of one batch share one scope, so two test files
# of a package must not both define a file-local helper of the same name (anonymous namespace,
# static function, file-scope using-directive that makes a name ambiguous). When a batch fails to
# compile after a file was added (batches are consecutive files in name order, so membership
# shifts), rename the helper, or put each file's helpers in a namespace named after the file
# (`namespace reporting_test { ... }`); where a package has a `testing` namespace of its own,
# name gtest's as `::testing`. A file that cannot share a scope at all can be taken out:
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# -DVELLMOR_UNITY_BATCH=0 compiles every test file on its own again; a large value (64) puts each
# package's test files in one batch, which shows most collisions a new file can meet.
set(VELLMOR_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0: no batches)")

if(NOT TARGET programs)
  # What scripts/run needs: every program, and nothing else.
  add_custom_target(programs)
endif()

# vellmor_package(NAME <name> [INTERFACE] [UNITY] DEPS <targets...> [TEST_DEPS <targets...>])
# Sources are every .cpp under src/ but src/main.cpp; tests every .cpp under tests/; fuzzers every
# fuzz/*.cpp. Subfolders of src/ and tests/ group a large package by concern; files there include
# the package's private headers from the top of src/ or tests/.
function(vellmor_package)
  cmake_parse_arguments(P "INTERFACE;UNITY" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(target vellmor_${P_NAME})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  if(P_INTERFACE OR NOT sources)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  else()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    target_compile_options(${target} PRIVATE ${VELLMOR_WARNINGS} ${VELLMOR_FUZZ_INSTRUMENT})
    vellmor_use_pch(${target} code)
    if(P_UNITY AND VELLMOR_UNITY_BATCH GREATER 0)
      # The library's own files as unity batches too, like the test programs (same rules for
      # file-local names; the package says UNITY once its files share a scope cleanly).
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELLMOR_UNITY_BATCH})
    endif()
  endif()
  add_library(vellmor::${P_NAME} ALIAS ${target})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_options(${target}_tests PRIVATE ${VELLMOR_WARNINGS})
    vellmor_use_pch(${target}_tests tests)
    if(VELLMOR_UNITY_BATCH GREATER 0)
      set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${VELLMOR_UNITY_BATCH})
    endif()
    set_target_properties(${target}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # At the end of the package's CMakeLists, once vellmor_tests_waiting has named its tests.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vellmor_discover_tests [[${target}_tests]])")
  endif()

  if(VELLMOR_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fname ${fuzzer} NAME_WE)
      add_executable(fuzz_${fname} ${fuzzer})
      target_link_libraries(fuzz_${fname} PRIVATE ${target})
      target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
      target_compile_options(fuzz_${fname} PRIVATE ${VELLMOR_WARNINGS} ${VELLMOR_FUZZ_INSTRUMENT})
      vellmor_use_pch(fuzz_${fname} code)
      set_target_properties(fuzz_${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_dependencies(fuzzers fuzz_${fname})
    endforeach()
  endif()
endfunction()

# Tests per process (a suite's tests in batches of up to this many): every test process pays the
# sanitizers' start and exit (0.2-0.6 CPU-s), more than most tests take. 1: a process per test.
set(VELLMOR_TEST_BATCH 8 CACHE STRING "Tests of one suite run in one process")

# Registers a test program's tests with ctest, once it is built (cmake/test_batches.cmake). When
# ctest runs with a resource spec (scripts/test writes one), a test takes a "cpu" slot, one per
# job, or a "wait" slot if it is named in vellmor_tests_waiting; so the tests that mostly wait run
# beside those that work. Waiting tests, those of vellmor_tests_first and every test of a
# package that says vellmor_tests_alone get a process each.
function(vellmor_discover_tests tests)
  get_target_property(waiting ${tests} VELLMOR_WAITING_TESTS)
  get_target_property(alone ${tests} VELLMOR_ALONE_TESTS)
  get_target_property(all_alone ${tests} VELLMOR_TESTS_ALONE)
  foreach(list waiting alone)
    if(NOT ${list})
      set(${list} "")
    endif()
  endforeach()
  set(batch ${VELLMOR_TEST_BATCH})
  if(all_alone)
    set(batch 1)
  endif()
  set(props "ENVIRONMENT [==[VELLMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}]==]")
  get_target_property(uses_pg ${tests} VELLMOR_USES_PG)
  if(uses_pg)
    string(APPEND props " ENVIRONMENT_MODIFICATION [==[VELLMOR_PG_SHARED=set:${VELLMOR_PG_SHARED_DIR}/state]==]"
      " FIXTURES_REQUIRED vellmor_pg LABELS pg")
  endif()
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${tests}_settings.cmake)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${tests}_list.cmake)
  file(WRITE ${settings} "set(props [===[${props}]===])\nset(alone [===[${alone}]===])\nset(waiting [===[${waiting}]===])\n")
  # The script's hash in the command: a changed script lists every program's tests again.
  set(lister ${PROJECT_SOURCE_DIR}/cmake/test_batches.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lister})
  file(SHA1 ${lister} lister_hash)
  add_custom_command(TARGET ${tests} POST_BUILD BYPRODUCTS ${out}
    COMMAND ${CMAKE_COMMAND} -D exe=$<TARGET_FILE:${tests}> -D out=${out} -D batch=${batch} -D settings=${settings}
      -D lister_hash=${lister_hash} -P ${lister}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${tests}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${out}]==])\n  include([==[${out}]==])\nelse()\n"
    "  add_test(${tests}_NOT_BUILT ${tests}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vellmor_tests_alone(<package>): every test of the package runs in a process of its own (tests
# that each take seconds gain little from sharing one, and a batch of them could outlast
# ctest's time-out).
function(vellmor_tests_alone package)
  if(TARGET vellmor_${package}_tests)
    set_property(TARGET vellmor_${package}_tests PROPERTY VELLMOR_TESTS_ALONE ON)
  endif()
endfunction()

# vellmor_tests_use_pg(<package>): the package's tests use PgServer::shared(). Under ctest they
# then share one PostgreSQL for the whole run, which vellmor-pg-shared keeps (the fixture
# "vellmor_pg", set up by packages/platform/fixtures), each test process in databases of its own;
# they carry the label "pg" (ctest -L pg). Tests that stop, restart or configure a server start
# their own with PgServer::start().
set(VELLMOR_PG_SHARED_DIR ${CMAKE_BINARY_DIR}/pg-shared)
function(vellmor_tests_use_pg package)
  if(TARGET vellmor_${package}_tests)
    set_property(TARGET vellmor_${package}_tests PROPERTY VELLMOR_USES_PG ON)
    add_dependencies(vellmor_${package}_tests vellmor-pg-shared)
  endif()
endfunction()

# vellmor_program(NAME <program> PACKAGES <package>... [SOURCE <file>]): a program, its thin entry
# point (main.cpp beside the call, in apps/<program>/, unless SOURCE names another) over the
# packages it assembles. Tests that start it get its path through vellmor_tests_run.
function(vellmor_program)
  cmake_parse_arguments(P "" "NAME;SOURCE" "PACKAGES" ${ARGN})
  if(NOT P_SOURCE)
    set(P_SOURCE main.cpp)
  endif()
  add_executable(${P_NAME} ${P_SOURCE})
  foreach(package ${P_PACKAGES})
    target_link_libraries(${P_NAME} PRIVATE vellmor::${package})
  endforeach()
  target_compile_options(${P_NAME} PRIVATE ${VELLMOR_WARNINGS} ${VELLMOR_FUZZ_INSTRUMENT})
  vellmor_use_pch(${P_NAME} code)
  add_dependencies(programs ${P_NAME})
endfunction()

# vellmor_test_program(<package> <program> <source>): a helper program the package's tests start,
# linked with the package's library and built beside the tests.
function(vellmor_test_program package program source)
  if(NOT TARGET vellmor_${package}_tests)
    return()
  endif()
  add_executable(${program} ${source})
  target_link_libraries(${program} PRIVATE vellmor_${package})
  target_compile_options(${program} PRIVATE ${VELLMOR_WARNINGS})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# vellmor_tests_run(<package> <program>...): the package's tests start these programs.
function(vellmor_tests_run package)
  set(tests vellmor_${package}_tests)
  if(NOT TARGET ${tests})
    return()
  endif()
  foreach(program ${ARGN})
    string(TOUPPER "${program}" define)
    string(REPLACE "-" "_" define "${define}")
    add_dependencies(${tests} ${program})
    target_compile_definitions(${tests} PRIVATE ${define}_BIN="$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# vellmor_tests_first(<package> <seconds> <test> [<seconds> <test>]...): tests that run long,
# mostly waiting on a program's own timers, with about how long. ctest starts the costliest first,
# so that their waits overlap the rest of the run instead of ending it; once a tree has run,
# ctest's own measured times take over.
function(vellmor_tests_first package)
  if(NOT TARGET vellmor_${package}_tests)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/vellmor_${package}_tests_first.cmake)
  set(body "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs seconds name)
    string(APPEND body "set_tests_properties([==[${name}]==] PROPERTIES COST ${seconds})\n")
    # Under its own name, so that the cost applies to it.
    set_property(TARGET vellmor_${package}_tests APPEND PROPERTY VELLMOR_ALONE_TESTS ${name})
  endwhile()
  file(WRITE ${script} "${body}")
  # After the tests' own include files, which vellmor_package defers to the end of the directory.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES [[${script}]])")
endfunction()

# vellmor_tests_waiting(<package> <test>...): tests that spend most of their time waiting (a
# program's timers, a peer's pauses), not on the CPU. They take a "wait" slot instead of a "cpu"
# one, so scripts/test runs them beside the tests that work instead of letting them hold a job.
function(vellmor_tests_waiting package)
  if(TARGET vellmor_${package}_tests)
    set_property(TARGET vellmor_${package}_tests APPEND PROPERTY VELLMOR_WAITING_TESTS ${ARGN})
  endif()
endfunction()
