# Configures the project with clang in a folder of its own and builds the
# fuzz targets and the libraries that take compiler-specific options, warnings
# as errors, so that an option or a construct only GCC takes fails here and
# not first for whoever builds the fuzz targets:
#   cmake -DSOURCE=<repository> -DWORK=<scratch build folder> -DCLANGXX=<clang++> [-DJOBS=N]
#         -P clang_build.cmake

foreach(_var SOURCE WORK CLANGXX)
  if(NOT ${_var})
    message(FATAL_ERROR "clang_build.cmake: ${_var} is needed")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()

set(_launcher)
find_program(_ccache ccache)
if(_ccache)
  set(_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${_ccache})
endif()

# Line tables and optimisation do not change what compiles: none of either,
# so that the check costs as little as it can.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DCMAKE_CXX_COMPILER=${CLANGXX} ${_launcher}
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCORVANTIS_FUZZ=ON -DCORVANTIS_WERROR=ON
          -DCORVANTIS_BUILD_TESTS=OFF -DCORVANTIS_BUILD_BENCH=OFF
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Configuring with ${CLANGXX} failed:\n${_out}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${WORK} -j ${JOBS}
          --target fuzz_gbdt_model fuzz_state_files corvantis_ta corvantis_ml
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Building with ${CLANGXX} failed:\n${_out}")
endif()
message(STATUS "The fuzz targets, corvantis_ta and corvantis_ml build with ${CLANGXX}")
