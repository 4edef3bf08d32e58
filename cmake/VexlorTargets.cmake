# Kernel units named *_sse2.cpp, *_avx2.cpp or *_avx512.cpp are compiled for
# that instruction set (SSE2 is the x86-64 baseline everything else is built
# for); the kernels pick their level at run time, so the one binary runs on
# every x86-64 processor. Their 8-lane values never cross a call between units,
# so the warning about how a narrower level would pass them does not apply.
# Contraction stays off, last on their command line.
function(vexlor_instruction_set_flags sources)
  foreach(source ${sources})
    if(source MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-Wno-psabi;-ffp-contract=off")
    elseif(source MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES
        COMPILE_OPTIONS "-mavx2;-Wno-psabi;-ffp-contract=off")
    elseif(source MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx512f;-ffp-contract=off")
    endif()
  endforeach()
endfunction()

# Each area is one library built from every source under <dir>/src, so adding a
# file needs no CMake change. It is static unless BUILD_SHARED_LIBS is set: the
# sanitizer build sets it, so that sixty test executables do not each carry an
# instrumented copy of the core. An area without sources is an interface target
# until its first file lands.
function(vexlor_library target dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/src/*.cpp)
  if(sources)
    vexlor_instruction_set_flags("${sources}")
    add_library(${target} ${sources})
    target_include_directories(${target}
      PUBLIC ${PROJECT_SOURCE_DIR}/${dir}/include
      PRIVATE ${PROJECT_SOURCE_DIR}/${dir}/src)
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/${dir}/include)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest executable per *_test.cpp under <dir>/tests, named after the
# file, so each unit's tests build and run on their own.
function(vexlor_tests dir lib)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE
      ${PROJECT_SOURCE_DIR}/${dir}/src ${PROJECT_SOURCE_DIR}/${dir}/tests)
    target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      VEXLOR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
  endforeach()
endfunction()
