# Shared build settings and the one-library-per-folder helper.

# Every target of the tree builds with the same warnings; CI turns them into errors.
option(PELLMORA_WERROR "Treat compiler warnings as errors" OFF)
set(PELLMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC 12 warns of overlapping copies inside libstdc++'s string concatenation at -O2 where there
# are none (GCC bug 105651, fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PELLMORA_WARNINGS -Wno-restrict)
endif()
if(PELLMORA_WERROR)
  list(APPEND PELLMORA_WARNINGS -Werror)
endif()
add_compile_options(${PELLMORA_WARNINGS})

if(PELLMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PELLMORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Asio: coroutines, no deprecated names, no Boost.System linking needed. Each thread keeps 8
# freed coroutine frames and handlers of each kind for reuse (2 by default): a datagram's wait
# nests deeper than 2, and each miss was a heap allocation per wake-up.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
                        BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

# A test program's exit code when none of its tests failed but some skipped (testing/gtestmain);
# every GoogleTest program's test names it as SKIP_RETURN_CODE, so ctest reports it as skipped.
set(PELLMORA_SKIP_CODE 77)

# pellmora_add_test(NAME <test> COMMAND <command...> TIMEOUT <seconds> [SERIAL])
#
# The ctest test of a GoogleTest program: the source and build folders in its environment, and
# PELLMORA_SKIP_CODE reported as skipped. SERIAL runs it alone.
function(pellmora_add_test)
  cmake_parse_arguments(P "SERIAL" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${P_NAME} COMMAND ${P_COMMAND})
  set_tests_properties(${P_NAME} PROPERTIES
    ENVIRONMENT "PELLMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELLMORA_BINARY_DIR=${PROJECT_BINARY_DIR}"
    SKIP_RETURN_CODE ${PELLMORA_SKIP_CODE} TIMEOUT ${P_TIMEOUT} RUN_SERIAL ${P_SERIAL})
endfunction()

# pellmora_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds every *.cc of the calling folder (except *_test.cc and *_fuzz.cc) into one static library
# <target>; every *_test.cc into one test program <target>_test; every *_fuzz.cc into a libFuzzer
# program when PELLMORA_FUZZ is on (the target `fuzzers` builds them all).
function(pellmora_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  foreach(f IN LISTS all_cc)
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(srcs)
    add_library(${P_NAME} STATIC ${srcs})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  if(PELLMORA_TESTS AND tests)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gtest pellmora_gtest_main)
    # Each in a PID namespace of its own: a test's process lists (the game checks among them)
    # show its own processes, not another suite's game on the same machine.
    pellmora_add_test(NAME ${P_NAME} COMMAND pellmora_ownpids $<TARGET_FILE:${P_NAME}_test>
      TIMEOUT 900)
  endif()
  if(PELLMORA_FUZZ AND fuzzers)
    # Fuzzers get their own instrumented copy of the package's code, so they see coverage and
    # memory errors inside it while the library stays plain for every other program. Clang 14
    # cannot emit its function-type check for coroutines, hence -fno-sanitize=function.
    set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
    set(fuzz_code ${P_DEPS})
    if(srcs)
      add_library(${P_NAME}_fuzzing OBJECT ${srcs})
      target_include_directories(${P_NAME}_fuzzing PUBLIC ${PROJECT_SOURCE_DIR})
      target_link_libraries(${P_NAME}_fuzzing PUBLIC ${P_DEPS})
      target_compile_options(${P_NAME}_fuzzing PRIVATE ${fuzz_flags})
      # Definitions the folder sets on its library after this call (tool paths and the like).
      target_compile_definitions(${P_NAME}_fuzzing PRIVATE
        $<TARGET_PROPERTY:${P_NAME},COMPILE_DEFINITIONS>)
      set(fuzz_code ${P_NAME}_fuzzing)
    endif()
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_include_directories(${fname} PRIVATE ${PROJECT_SOURCE_DIR})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${fuzz_code})
      set_property(GLOBAL APPEND PROPERTY PELLMORA_FUZZERS ${fname})
    endforeach()
  endif()
endfunction()

# pellmora_embed(<target> <symbol> <file>)
#
# Adds the bytes of <file> to <target> through an assembler .incbin, between the C symbols
# <symbol>_begin and <symbol>_end (declare them extern "C" const unsigned char[]). The object is
# rebuilt when <file> changes; ccache does not cache sources holding .incbin.
function(pellmora_embed target symbol file)
  if(file MATCHES "[\"\\\\]")
    message(FATAL_ERROR "pellmora_embed: cannot embed a path holding a quote or backslash: ${file}")
  endif()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cc)
  file(CONFIGURE OUTPUT ${src} CONTENT [=[// Generated by pellmora_embed: the bytes of @file@.
asm(".pushsection .rodata.@symbol@,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl @symbol@_begin\n"
    ".type @symbol@_begin, @object\n"
    "@symbol@_begin:\n"
    ".incbin \"@file@\"\n"
    ".globl @symbol@_end\n"
    ".type @symbol@_end, @object\n"
    "@symbol@_end:\n"
    ".popsection\n");
]=] @ONLY)
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${src})
endfunction()
