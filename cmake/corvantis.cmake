# Helpers shared by every folder.
#
#   corvantis_library(NAME [FOLDERS dir ...] DEPS a b ...)
#     One static library per source folder: every *.cpp of the folder (not of
#     its sub-folders), or of the named FOLDERS of the calling folder. Headers
#     are included as "folder/file.h" from src/, but a library sees only the
#     headers of its own folders and of the libraries it links: each library
#     publishes its folders under an include root of its own in the build tree
#     (build/include/NAME/<path from src>, a link to the source folder). DEPS
#     are therefore the allowed arrows: including a header of a library that
#     is not linked fails to compile.
#
#     A library builds only once the includes of its folders have passed
#     corvantis_check_includes: an include that climbs out of its folder
#     ("../") would reach a header past the include roots.
#
#   corvantis_tests(LIBS a b ... [MAIN target] [LABELS l ...])
#     Every test_*.cpp of the calling folder becomes its own test executable
#     linked with the named libraries and GoogleTest's main, or with MAIN, a
#     library that brings its own main (the GUI tests start a QApplication).
#     LABELS name the tests for ctest -L ("gui", "engine": the loops that
#     look for flaky tests run on them). Tests see tests/ as an include root
#     too: a helper of another folder is included by its path from there
#     ("support/local_http_server.h").
#
#   corvantis_benchmark(NAME LIBS a b ...)
#     bench_NAME.cpp of the calling folder becomes a Google Benchmark program.
#
#   corvantis_check_includes(TARGET folder ...)
#     TARGET builds only after the includes of the *.cpp and *.h of each
#     folder passed cmake/check_includes.cmake (no "../", no path from the
#     disk's root). Each folder is checked once, again whenever one of its
#     files changes; a plain build checks every folder that a target named.

set(CORVANTIS_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)
set(CORVANTIS_FIXTURES ${PROJECT_SOURCE_DIR}/tests/fixtures)
set(CORVANTIS_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

function(corvantis_check_includes target)
  foreach(_dir ${ARGN})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
    string(MAKE_C_IDENTIFIER "includes_${_rel}" _check)
    if(NOT TARGET ${_check})
      file(GLOB _files CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.h)
      set(_stamp ${CMAKE_BINARY_DIR}/include-checks/${_check}.stamp)
      add_custom_command(OUTPUT ${_stamp}
        COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${_dir} -DSTAMP=${_stamp}
                -P ${CORVANTIS_INCLUDE_CHECK}
        DEPENDS ${_files} ${CORVANTIS_INCLUDE_CHECK}
        COMMENT "Checking the includes of ${_rel}/"
        VERBATIM)
      add_custom_target(${_check} ALL DEPENDS ${_stamp})
    endif()
    add_dependencies(${target} ${_check})
  endforeach()
endfunction()

function(corvantis_pch target)
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp> <spdlog/spdlog.h> <string> <vector> <map> <memory> <optional>)
endfunction()

# Publishes the headers of the folders DIRS for library NAME: the include root
# build/include/NAME holds one link per folder, at the folder's path from src/.
# The root goes to OUT.
function(corvantis_publish_headers name out)
  set(_root ${CMAKE_BINARY_DIR}/include/${name})
  foreach(_dir ${ARGN})
    if(NOT IS_DIRECTORY ${_dir})
      message(FATAL_ERROR "${name}: no folder ${_dir}")
    endif()
    # A folder is published whole: a sub-folder's headers would be visible
    # to everything that links this library.
    file(GLOB_RECURSE _headers LIST_DIRECTORIES false RELATIVE ${_dir} ${_dir}/*.h)
    foreach(_h ${_headers})
      if(_h MATCHES "/")
        message(FATAL_ERROR "${name}: ${_dir}/${_h} lies in a sub-folder; give that folder its own library")
      endif()
    endforeach()
    file(RELATIVE_PATH _rel ${CORVANTIS_SRC_ROOT} ${_dir})
    if(_rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "${name}: ${_dir} is not under src/")
    endif()
    set(_link ${_root}/${_rel})
    if(IS_SYMLINK ${_link})
      file(REMOVE ${_link})
    endif()
    get_filename_component(_parent ${_link} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${_dir} ${_link} SYMBOLIC)
  endforeach()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

function(corvantis_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;FOLDERS" ${ARGN})
  set(_dirs)
  if(ARG_FOLDERS)
    foreach(_f ${ARG_FOLDERS})
      list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_f})
    endforeach()
  else()
    set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(_srcs)
  foreach(_dir ${_dirs})
    file(GLOB _dir_srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
    list(APPEND _srcs ${_dir_srcs})
  endforeach()
  corvantis_publish_headers(${name} _include ${_dirs})
  if(NOT _srcs)
    # A folder whose sources are still to come: headers only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_include})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Threads::Threads)
    corvantis_check_includes(${name} ${_dirs})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${_include})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Threads::Threads)
  target_compile_definitions(${name} PUBLIC $<$<BOOL:${CORVANTIS_INSTALLED}>:CORVANTIS_INSTALLED=1>)
  # The checkout's own path reaches one file only: a define on every file
  # would make each checkout's objects differ, and the compiler cache would
  # share nothing between two clones.
  foreach(_src ${_srcs})
    if(_src MATCHES "/src/app/common/paths\\.cpp$")
      set_source_files_properties(${_src} PROPERTIES COMPILE_DEFINITIONS "CORVANTIS_SOURCE_ROOT=\"${PROJECT_SOURCE_DIR}\"")
    endif()
  endforeach()
  corvantis_pch(${name})
  corvantis_check_includes(${name} ${_dirs})
endfunction()

function(corvantis_tests)
  cmake_parse_arguments(ARG "" "MAIN" "LIBS;LABELS" ${ARGN})
  if(ARG_MAIN)
    set(_main ${ARG_MAIN})
  else()
    set(_main GTest::gtest_main)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(_t ${_tests})
    get_filename_component(_base ${_t} NAME_WE)
    set(_exe ${_prefix}_${_base})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} corvantis_test_support corvantis_test_paths GTest::gtest GTest::gmock ${_main})
    corvantis_check_includes(${_exe} ${CMAKE_CURRENT_SOURCE_DIR})
    # The fixtures' and scratch folders come from one compiled file, not from
    # defines that would differ between two checkouts.
    target_compile_options(${_exe} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/test_paths.h)
    if(ARG_LABELS)
      gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "CORVANTIS_TEST=1" LABELS "${ARG_LABELS}")
    else()
      gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "CORVANTIS_TEST=1")
    endif()
  endforeach()
endfunction()

function(corvantis_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/bench_${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(bench_${name} PRIVATE CORVANTIS_FIXTURES="${CORVANTIS_FIXTURES}")
  corvantis_check_includes(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
