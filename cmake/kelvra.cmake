# Build settings shared by every folder.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string appends as overlapping copies at -O3 (a known
  # false positive of its -Wrestrict).
  add_compile_options(-Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()

if(KELVRA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(KELVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVRA_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  # Every library gets the coverage instrumentation that guides the fuzzer;
  # only the fuzz executables link the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(KELVRA_SANITIZE ON)
endif()

if(KELVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With the sanitizers' instrumentation GCC 12 reports optionals inside the
    # HTTP library as maybe-uninitialized at -O1 and above (false positives);
    # the plain builds keep the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# kelvra_test(NAME src.cc LIBS ...): one gtest executable per test file, registered with ctest.
# LABELS unit|integration lets CI pick the unit tests for the sanitizer build.
function(kelvra_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SRCS;LIBS" ${ARGN})
  # Tests against real servers are named *_itest.
  if(NOT T_LABEL AND name MATCHES "_itest$")
    set(T_LABEL integration)
  elseif(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SRCS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${T_LABEL})
  # The tests of code that runs on several threads at once: the
  # ThreadSanitizer run's (KELVRA_CONCURRENT_TESTS, set at the top).
  if(name IN_LIST KELVRA_CONCURRENT_TESTS)
    list(APPEND labels concurrent)
    set_property(GLOBAL APPEND PROPERTY KELVRA_CONCURRENT_TARGETS ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY KELVRA_UNIT_TESTS ${name})
  endif()
endfunction()

# `unit_tests` builds every unit test (the ASan build builds only these and
# the binary); `concurrent_tests` the tests labelled concurrent (the TSan
# build builds only these).
function(kelvra_finish_unit_target)
  get_property(units GLOBAL PROPERTY KELVRA_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(units)
    add_dependencies(unit_tests ${units})
  endif()
  get_property(concurrent GLOBAL PROPERTY KELVRA_CONCURRENT_TARGETS)
  add_custom_target(concurrent_tests)
  if(concurrent)
    add_dependencies(concurrent_tests ${concurrent})
  endif()
endfunction()

# kelvra_embed(target namespace dir): compiles every file under `dir` into
# `target`, reachable as `<namespace>::Files()` (a kelvra::EmbeddedFiles keyed
# by the path relative to `dir`). Editing, adding or removing a file
# regenerates the source.
function(kelvra_embed target ns dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(abs)
  foreach(f ${files})
    list(APPEND abs ${dir}/${f})
  endforeach()
  string(JOIN "|" joined ${files})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${dir} -DFILES=${joined} -DNS=${ns}
            -DHEADER=core/embedded.h -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding the files under ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
