# ThreadSanitizer's suppressions (scripts/tsan.supp) may only leave out
# reports inside outside libraries, each named in full: a suppression by
# function, file or thread name (race:, thread:, mutex:, ...) or a library
# named by a fragment could hide a race in the program's own code or the
# tests'.
#   cmake -DSUPP=scripts/tsan.supp -P tsan_suppressions.cmake

file(STRINGS ${SUPP} _lines)
set(_wrong 0)
set(_n 0)
foreach(_line IN LISTS _lines)
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  math(EXPR _n "${_n} + 1")
  if(NOT _line MATCHES "^called_from_lib:lib[A-Za-z0-9_+-]+[A-Za-z0-9_+.-]*\\.so[.0-9]*$")
    message(SEND_ERROR "${SUPP}: '${_line}' is not an outside library named in full (called_from_lib:libname.so)")
    math(EXPR _wrong "${_wrong} + 1")
  elseif(_line MATCHES "corvantis")
    message(SEND_ERROR "${SUPP}: '${_line}' names the program's own code")
    math(EXPR _wrong "${_wrong} + 1")
  endif()
endforeach()
if(_wrong GREATER 0)
  message(FATAL_ERROR "${_wrong} of ${_n} suppressions could hide a race in the program's own code")
endif()
message(STATUS "${_n} suppressions, each an outside library")
