# Checks the includes of the sources and headers of one folder (FOLDER; paths
# in messages relative to ROOT) and touches STAMP when they pass:
#   cmake -DROOT=<repository> -DFOLDER=<folder> -DSTAMP=<file> -P check_includes.cmake
#
# A header is included by its path from src/ (a test helper of another
# folder by its path from tests/), so that a library's include roots decide
# what it may use. An include that climbs out of the folder ("../", also
# after a folder of the include roots) or starts at the disk's root would
# reach any header past those roots: it fails the build.

if(NOT FOLDER OR NOT STAMP)
  message(FATAL_ERROR "check_includes.cmake: FOLDER and STAMP are needed")
endif()
if(NOT ROOT)
  set(ROOT ${FOLDER})
endif()

file(GLOB _files LIST_DIRECTORIES false ${FOLDER}/*.cpp ${FOLDER}/*.h)
list(SORT _files)
set(_faults 0)
foreach(_file ${_files})
  file(RELATIVE_PATH _shown ${ROOT} ${_file})
  file(STRINGS ${_file} _lines ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]")
  foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(_path "${CMAKE_MATCH_2}")
    if(_path MATCHES "(^|/)\\.\\.(/|$)")
      set(_why "climbs out of its folder")
    elseif(_path MATCHES "^/")
      set(_why "starts at the disk's root")
    else()
      continue()
    endif()
    string(STRIP "${_line}" _line)
    message(SEND_ERROR "${_shown}: ${_line} ${_why}: include a header by its path from src/ "
                       "(a test helper of another folder by its path from tests/)")
    math(EXPR _faults "${_faults} + 1")
  endforeach()
endforeach()

if(_faults GREATER 0)
  file(REMOVE ${STAMP})
  message(FATAL_ERROR "${_faults} include(s) reach past the include roots")
endif()
file(TOUCH ${STAMP})
