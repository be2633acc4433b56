# Helpers that give every module the same shape:
#   driver_library(NAME <name> ALIAS <ns::name> SOURCES ... DEPS ...)
#   driver_test(NAME <name> SOURCES ... DEPS ... [LABELS ...])
#   driver_fuzzer(NAME <name> SOURCES ... DEPS ... CORPUS <seed folder>)
# A test labelled `broker` needs the private test servers: it requires the
# driver_test_servers fixture (tests/support/CMakeLists.txt), which ctest
# starts before it and stops after the last such test.
# Our own code is built with -Wall -Wextra; the presets and CI add -Werror
# (DRIVER_WERROR=ON). A plain build leaves it off, so a compiler's new or
# false warning never breaks a user's or a packager's build. Third-party
# headers come from system include paths and do not trip it.

option(DRIVER_WERROR "Treat warnings in our own code as errors" OFF)
set(DRIVER_WARNINGS -Wall -Wextra)
if(DRIVER_WERROR)
  list(APPEND DRIVER_WARNINGS -Werror)
endif()
if(DRIVER_THREAD_SAFETY)
  list(APPEND DRIVER_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

function(driver_library)
  cmake_parse_arguments(ARG "INTERFACE" "NAME;ALIAS" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${ARG_NAME} PRIVATE ${DRIVER_WARNINGS})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${ARG_NAME})
  endif()
endfunction()

function(driver_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${DRIVER_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  # test_main (tests/support) finds the fixture's servers, then runs GoogleTest.
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} test_main GTest::gmock GTest::gtest Threads::Threads)
  # The PROPERTIES of gtest_discover_tests are split at every ";" and lose
  # empty values, which shifts the name/value pairs after them: each property
  # takes exactly one value (one label, one environment variable).
  set(properties "")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if("broker" IN_LIST ARG_LABELS)
    list(APPEND properties FIXTURES_REQUIRED driver_test_servers)
  endif()
  if(DRIVER_SANITIZE STREQUAL "thread")
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
  endif()
  if(properties)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A libFuzzer target, built only with DRIVER_SANITIZE=fuzzer (the fuzz
# preset): build/<preset>/fuzzers/<name>-fuzzer, linked with the module
# libraries it exercises, which that build instruments. Beside it,
# <name>.corpus names its committed seed folder for scripts/fuzz.sh.
function(driver_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT DRIVER_SANITIZE STREQUAL "fuzzer")
    return()
  endif()
  set(target ${ARG_NAME}-fuzzer)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${DRIVER_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers/${ARG_NAME}.corpus "${corpus}\n")
endfunction()
