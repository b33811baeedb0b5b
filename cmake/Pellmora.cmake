# Shared build settings and the one-library-per-folder helper.

set(PELLMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(PELLMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PELLMORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Asio: coroutines, no deprecated names, no Boost.System linking needed.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# pellmora_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds every *.cc of the calling folder (except *_test.cc and *_fuzz.cc) into one static library
# <target>; every *_test.cc into one test program <target>_test; every *_fuzz.cc into a libFuzzer
# program when PELLMORA_FUZZ is on.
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
    target_compile_options(${P_NAME} PRIVATE ${PELLMORA_WARNINGS})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  if(PELLMORA_TESTS AND tests)
    add_executable(${P_NAME}_test ${tests})
    target_compile_options(${P_NAME}_test PRIVATE ${PELLMORA_WARNINGS})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test)
    set_tests_properties(${P_NAME} PROPERTIES
      ENVIRONMENT "PELLMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELLMORA_BINARY_DIR=${PROJECT_BINARY_DIR}"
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
    endforeach()
  endif()
endfunction()
