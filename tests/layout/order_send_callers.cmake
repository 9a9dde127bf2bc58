# Only the order road sends orders: every opening, close, partial close and
# stop change reaches the terminal through src/app/trading/engine/order_road.cpp,
# where the gate and the lost-answer rule stand. A call to order_send anywhere
# else in src/ (the terminal's own implementations under src/platform aside)
# would be an order past them.
#   cmake -DSRC=<repository>/src -P order_send_callers.cmake

if(NOT SRC)
  message(FATAL_ERROR "order_send_callers.cmake: SRC is needed")
endif()
set(_road ${SRC}/app/trading/engine/order_road.cpp)
if(NOT EXISTS ${_road})
  message(FATAL_ERROR "${_road} is missing: the order road moved without this check")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false ${SRC}/*.cpp ${SRC}/*.h)
list(SORT _files)
set(_faults 0)
foreach(_file ${_files})
  file(RELATIVE_PATH _shown ${SRC} ${_file})
  if(_shown MATCHES "^platform/" OR _file STREQUAL _road)
    continue()
  endif()
  file(STRINGS ${_file} _lines ENCODING UTF-8 REGEX "order_send[ \t]*\\(")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    # A comment that names the call is no call.
    if(_line MATCHES "^//")
      continue()
    endif()
    message(SEND_ERROR "src/${_shown}: sends an order past the order road: ${_line}")
    math(EXPR _faults "${_faults} + 1")
  endforeach()
endforeach()
if(_faults GREATER 0)
  message(FATAL_ERROR "${_faults} call(s) to order_send outside the order road")
endif()
message(STATUS "order_send is called by the order road alone")
