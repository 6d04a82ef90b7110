# Build conventions shared by every module of the node.

# Warnings for our own code only; third-party headers come in as system includes.
add_library(kovra_warnings INTERFACE)
target_compile_options(kovra_warnings INTERFACE -Wall -Wextra)

if(KOVRA_SANITIZE)
  add_compile_options(-fsanitize=${KOVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KOVRA_SANITIZE})
endif()

# The allocator of the node's programs (the node and the benchmarks that measure it). A call
# allocates a few dozen small blocks on one loop and frees most of them on it: jemalloc's
# per-thread caches serve that without glibc's bin walks and consolidation. Sanitizers bring an
# allocator of their own, so their builds keep it.
add_library(kovra_allocator INTERFACE)
if(KOVRA_JEMALLOC AND NOT KOVRA_SANITIZE)
  find_library(KOVRA_JEMALLOC_LIBRARY jemalloc REQUIRED)
  # Linked even though no symbol of ours names it: its malloc takes the place of libc's. One
  # item, so that CMake cannot merge its push and pop with those of other libraries' flags.
  target_link_libraries(kovra_allocator
                        INTERFACE "-Wl,--push-state,--no-as-needed,${KOVRA_JEMALLOC_LIBRARY},--pop-state")
  # Its options, compiled into each program that links it.
  target_sources(kovra_allocator INTERFACE ${PROJECT_SOURCE_DIR}/src/util/allocator_options.cc)
endif()

# kovra_module(<name> SOURCES ... [DEPS ...] [TESTS ...])
#
# One static library per module, include paths rooted at src/. TESTS are the module's
# foo_test.cc files, built into one test executable `<name>_test` that CTest runs test by test.
function(kovra_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kovra_warnings)
  if(ARG_TESTS AND KOVRA_BUILD_TESTS)
    kovra_test(${name}_test SOURCES ${ARG_TESTS} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# kovra_test(<name> SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(kovra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kovra_testing GTest::gmock_main kovra_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()
