# Shared build rules: warnings, sanitizers, and one-line library definitions.

# Warnings stop the build in development and CI; a distribution's build,
# with its own compiler and flags, turns that off (-DQUORIN_WERROR=OFF).
option(QUORIN_WERROR "Treat warnings as errors" ON)
set(QUORIN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(QUORIN_WERROR)
  list(APPEND QUORIN_WARNINGS -Werror)
endif()

# Immediate binding everywhere: a program whose settings library (or any other
# shared library) lacks a function it imports is refused at start by the
# loader, with its message and a non-zero exit, instead of dying at the first
# call of the missing function.
add_link_options(LINKER:-z,now)

if(QUORIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORIN_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's handler fences; TSan sees the scheduler's own mutex instead.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORIN_SANITIZE must be empty, address or thread")
endif()

# Fuzzing: the whole tree gets libFuzzer's coverage and ASan/UBSan, so the
# targets in tests/fuzz see inside the code they drive.
if(QUORIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORIN_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The g++ build holds the warning gate; clang's extra warnings do not stop fuzzing.
  list(APPEND QUORIN_WARNINGS -Wno-error)
endif()

# quorin_library(NAME [LIBS ...]): a static library made of every .cpp in the
# current folder except main.cpp, with our warnings.
function(quorin_library name)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${QUORIN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${Q_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_LIBS})
  endif()
endfunction()

# quorin_program(NAME SOURCES ... LIBS ...)
function(quorin_program name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Q_LIBS})
endfunction()

# quorin_test(NAME LABELS a;b LIBS ... [SOURCES ...]): one GoogleTest program,
# by default every .cpp of the current folder; each test case shows in ctest.
function(quorin_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "LABELS;LIBS;SOURCES" ${ARGN})
  if(NOT Q_SOURCES)
    file(GLOB Q_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(label ${Q_LABELS})
    set_property(GLOBAL APPEND PROPERTY QUORIN_LABEL_TESTS_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${Q_TIMEOUT})
  # Labels and environment are set after discovery by a script of our own:
  # lists handed through gtest_discover_tests lose all but their first item.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props}"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${Q_LABELS}\"\n"
    "    ENVIRONMENT \"QUORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORIN_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# Targets tests_<label> (tests_unit, tests_threads, ...) build just the test
# programs of one label; the sanitizer stages of scripts/test use them. Made
# once every folder has declared its tests.
function(quorin_label_targets)
  foreach(label unit db smtp e2e threads)
    get_property(names GLOBAL PROPERTY QUORIN_LABEL_TESTS_${label})
    if(names)
      add_custom_target(tests_${label} DEPENDS ${names})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quorin_label_targets)
