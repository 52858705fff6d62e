# Shared settings for every target of the project.
add_library(tarnwick_base INTERFACE)
target_include_directories(tarnwick_base INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tarnwick_base INTERFACE -Wall -Wextra)
target_compile_definitions(tarnwick_base INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tarnwick_base INTERFACE Boost::headers fmt::fmt Threads::Threads)
if(TARNWICK_SANITIZE)
  # No vptr check: its runtime tests memory through a pipe, so while a test has used up every
  # descriptor it reports each virtual call as made on an invalid object.
  target_compile_options(tarnwick_base INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Tests that bound times or memory widen the bounds under the sanitizers.
  target_compile_definitions(tarnwick_base INTERFACE TARNWICK_SANITIZED)
  target_link_options(tarnwick_base INTERFACE -fsanitize=address,undefined)
endif()
if(TARNWICK_FUZZ)
  if(NOT TARNWICK_SANITIZE)
    message(FATAL_ERROR "The fuzz targets are built with AddressSanitizer (TARNWICK_SANITIZE)")
  endif()
  # Coverage for the fuzzer's guidance in every module; only the fuzz targets link its main.
  # Optimised a little, with line tables only: inputs per second count for more here than a
  # debugger's view, and this way the build takes half the time of an optimised one.
  target_compile_options(tarnwick_base INTERFACE -fsanitize=fuzzer-no-link -O1
                                                 -gline-tables-only)
  target_compile_definitions(tarnwick_base INTERFACE TARNWICK_FUZZING)
endif()
if(TARNWICK_SANITIZE_THREAD)
  if(TARNWICK_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  target_compile_options(tarnwick_base INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's reference counts (shared executors, among others) drop with a release decrement
  # followed by an acquire fence, and the sanitizer does not model fences: every last drop on
  # another thread than the one before would read as a race. Without std::atomic Asio counts
  # with acquire-release read-modify-writes, which it does see.
  target_compile_definitions(tarnwick_base INTERFACE TARNWICK_SANITIZED
                                                     BOOST_ASIO_DISABLE_STD_ATOMIC)
  target_link_options(tarnwick_base INTERFACE -fsanitize=thread)
endif()

# tarnwick_module(NAME [DEPS lib...]): a static library tw_<NAME> from the .cpp files of the
# calling folder. The modules together make up tarnwick_core.
function(tarnwick_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(tw_${name} STATIC ${sources})
    target_link_libraries(tw_${name} PUBLIC tarnwick_base ${ARG_DEPS})
  else()
    add_library(tw_${name} INTERFACE)
    target_link_libraries(tw_${name} INTERFACE tarnwick_base ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARNWICK_CORE_MODULES tw_${name})
endfunction()

# tarnwick_gtest(NAME SOURCES... LIBS...): one GoogleTest executable, its tests known to CTest.
function(tarnwick_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" LABELS "${ARG_LABELS}")
endfunction()
