# Each line below, alone in a source or a header of a folder of its own, must
# pass or fail the include check as its case says.
#   cmake -DCHECK=cmake/check_includes.cmake -DWORK=<scratch folder> -P include_cases.cmake

set(_cases
  "fail|x.cpp|#include \"../../gui/shell/paper_broker.h\""
  "fail|x.h|#include \"../x.h\""
  # Through a folder of the include roots, a link to the source folder.
  "fail|x.cpp|#include \"app/trading/positions/../../gui/shell/paper_broker.h\""
  "fail|x.cpp|  #  include <../secret.h>"
  "fail|x.cpp|#include_next \"../x.h\""
  "fail|x.cpp|#include \"/work/src/app/gui/shell/paper_broker.h\""
  "fail|x.cpp|#include \"app/..\""
  "pass|x.cpp|#include \"app/trading/engine/engine.h\""
  "pass|x.cpp|#include \"captured_log.h\""
  "pass|x.h|#include \"ml/ml_test_models.h\""
  "pass|x.cpp|#include <nlohmann/json.hpp>"
  "pass|x.cpp|#include \"a..b/c...h\""
  "pass|x.cpp|// #include \"../x.h\" is how it was once written"
)

set(_wrong 0)
set(_n 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _expected)
  list(GET _parts 1 _name)
  list(GET _parts 2 _line)
  math(EXPR _n "${_n} + 1")
  set(_dir ${WORK}/case-${_n})
  file(REMOVE_RECURSE ${_dir})
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/${_name} "#pragma once\n${_line}\nint f();\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -DFOLDER=${_dir} -DSTAMP=${_dir}/stamp -P ${CHECK}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_rc EQUAL 0 AND EXISTS ${_dir}/stamp)
    set(_got pass)
  else()
    set(_got fail)
  endif()
  if(NOT _got STREQUAL _expected)
    message(SEND_ERROR "${_name}: ${_line}: expected ${_expected}, got ${_got}\n${_out}")
    math(EXPR _wrong "${_wrong} + 1")
  elseif(_got STREQUAL fail AND NOT _out MATCHES "case-${_n}/${_name}: .*path from src/")
    message(SEND_ERROR "${_name}: ${_line}: the message names neither the file nor the rule:\n${_out}")
    math(EXPR _wrong "${_wrong} + 1")
  endif()
endforeach()
if(_wrong GREATER 0)
  message(FATAL_ERROR "${_wrong} of ${_n} include cases wrong")
endif()
message(STATUS "${_n} include cases as expected")
