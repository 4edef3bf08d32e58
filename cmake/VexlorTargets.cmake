# Kernel units named *_sse2.cpp, *_avx2.cpp or *_avx512.cpp are compiled for
# that instruction set (SSE2 is the x86-64 baseline everything else is built
# for); the kernels pick their level at run time, so the one binary runs on
# every x86-64 processor. Their 8-lane values never cross a call between units,
# so the warning about how a narrower level would pass them does not apply.
# Contraction stays off, last on their command line.
#
# Elsewhere only the baseline unit is built: the generic 8-lane code is all the
# table there has (on aarch64 the compiler maps it onto NEON).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VEXLOR_X86_64 ON)
else()
  set(VEXLOR_X86_64 OFF)
endif()

# GCC for Windows keeps the stack 16-byte aligned yet spills 32- and 64-byte
# vectors with aligned moves; the assembler's unaligned moves avoid the fault.
set(VEXLOR_WIDE_OPTIONS "")
if(WIN32)
  set(VEXLOR_WIDE_OPTIONS ";-Wa,-muse-unaligned-vector-move")
endif()

function(vexlor_instruction_set_flags sources_var)
  set(kept "")
  foreach(source ${${sources_var}})
    if(source MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-Wno-psabi;-ffp-contract=off")
    elseif(source MATCHES "_avx2\\.cpp$")
      if(NOT VEXLOR_X86_64)
        continue()
      endif()
      set_source_files_properties(${source} PROPERTIES
        COMPILE_OPTIONS "-mavx2;-Wno-psabi${VEXLOR_WIDE_OPTIONS};-ffp-contract=off")
    elseif(source MATCHES "_avx512\\.cpp$")
      if(NOT VEXLOR_X86_64)
        continue()
      endif()
      set_source_files_properties(${source} PROPERTIES
        COMPILE_OPTIONS "-mavx512f${VEXLOR_WIDE_OPTIONS};-ffp-contract=off")
    endif()
    list(APPEND kept ${source})
  endforeach()
  set(${sources_var} "${kept}" PARENT_SCOPE)
endfunction()

# Each area is one library built from every source under <dir>/src, so adding a
# file needs no CMake change. It is static unless BUILD_SHARED_LIBS is set: the
# sanitizer build sets it, so that sixty test executables do not each carry an
# instrumented copy of the core. An area without sources is an interface target
# until its first file lands.
function(vexlor_library target dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/src/*.cpp)
  if(sources)
    vexlor_instruction_set_flags(sources)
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
    if(CMAKE_CROSSCOMPILING)
      # Listing each executable's tests under an emulator at build time costs
      # more than it gives: one test per executable, run by the emulator.
      add_test(NAME ${name} COMMAND ${name})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
    endif()
  endforeach()
endfunction()
